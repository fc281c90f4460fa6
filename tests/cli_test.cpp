// The program as its operators meet it: modes, exit codes and the start-up
// refusals, run as a separate process.
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/proc/run.h"
#include "tests/agentproc.h"
#include "testsupport/fakeroot.h"
#include "testsupport/nginx.h"
#include "testsupport/nonfiles.h"
#include "testsupport/peer.h"
#include "testsupport/pending.h"
#include "testsupport/pki.h"
#include "testsupport/programs.h"

namespace {

struct Ran {
  int code;
  std::string out;
};

Ran agent(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), agenttest::Binary());
  env.push_back("PATH=/usr/bin:/bin");
  auto r = proc::Run(proc::Command{args, env, "", std::chrono::seconds(30), 1 << 20});
  EXPECT_TRUE(r.ok()) << r.error().Text();
  if (!r.ok()) return {-1, ""};
  return {r->exit_code, r->output};
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

TEST(Modes, Version) {
  EXPECT_EQ(agent({"-version"}).out, "0.2.20261019.2\n");
  Ran both = agent({"--version", "-check"});
  EXPECT_EQ(both.code, 0);
  EXPECT_EQ(both.out, "0.2.20261019.2\n");
}

TEST(Modes, CommandLineErrors) {
  Ran bad = agent({"-nosuch"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.out.find("flag provided but not defined: -nosuch"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("-authority-trust"), std::string::npos) << bad.out;

  Ran help = agent({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("path to JSON config"), std::string::npos);

  // Parsing stops at the first argument that is not a flag.
  EXPECT_EQ(agent({"-version", "stray", "-nosuch"}).code, 0);
}

TEST(Modes, CheckReadsNoConfiguration) {
  // A configuration that serve mode would refuse: -check must not read it.
  testsupport::TempDir dir;
  dir.Write("bad.json", "{");
  Ran check = agent({"-check", "-config", dir.Sub("bad.json")});
  EXPECT_EQ(check.out.find("JSON"), std::string::npos) << check.out;
  // Linux has no package library, so package ownership and the package
  // inventory have no adapter: the report is whole and the status says so.
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(check.out.find("services: "), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("usage history: "), std::string::npos) << check.out;
}

TEST(Modes, AuthorityJobsLoadTheConfigurationFirst) {
  testsupport::TempDir dir;
  dir.Write("bad.json", "{");
  Ran bad = agent({"-authority-ensure", "-config", dir.Sub("bad.json")});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("unexpected end of JSON input"), std::string::npos) << bad.out;

  // The daily job is tried first; without a host root it has no place.
  Ran renew = agent({"-authority-renew", "-authority-ensure"});
  EXPECT_EQ(renew.code, 1);
  EXPECT_TRUE(renew.out.starts_with("quorvane-host: certificate renewal: ")) << renew.out;
}

TEST(Modes, AuthorityJobsOnAFreshMachine) {
  testsupport::FakeRoot root;
  root.Dir("/etc/ssl/certs");
  root.Dir("/etc/ssl/untrusted");
  root.Write("agent.json", R"({"hostname":"box","fqdn":"box.example.internal"})");
  const std::vector<std::string> env = {"QUORVANE_HOST_ROOT=" + root.path()};
  Ran first = agent({"-authority-ensure", "-config", root.Sub("agent.json")}, env);
  EXPECT_EQ(first.code, 0) << first.out;
  EXPECT_TRUE(first.out.starts_with("certificate authority created: Quorvane box.example.internal Root "))
      << first.out;
  EXPECT_NE(first.out.find("\n  trusted on this machine: added\n  quorvane-web: issued ("), std::string::npos)
      << first.out;

  root.Write("agent.json", R"({"hostname":"box2","fqdn":"box.example.internal"})");
  Ran daily = agent({"-authority-renew", "-config", root.Sub("agent.json")}, env);
  EXPECT_EQ(daily.code, 0) << daily.out;
  EXPECT_NE(daily.out.find("\n  quorvane-web: renewed (it does not name box2), until "), std::string::npos)
      << daily.out;
}

// A directory flush that fails is never passed over: the first-boot job,
// run with every flush of the certificate directory failing (strace makes
// fsync there answer EIO), keeps the authority it made, goes on, and ends
// non-zero with a sentence naming the directory whose change may not
// survive a crash.
TEST(Modes, AFailedDirectoryFlushFailsTheJob) {
  const std::string strace = testsupport::Program("strace");
  ASSERT_FALSE(strace.empty());
  testsupport::FakeRoot root;
  root.Dir("/etc/ssl/certs");
  root.Dir("/etc/ssl/untrusted");
  root.Write("agent.json", R"({"hostname":"box","fqdn":"box.example.internal"})");
  const std::string pki = root.Sub("var/db/quorvane/pki");
  auto r = proc::Run(proc::Command{
      {strace, "-f", "-qq", "-o", "/dev/null", "-P", pki, "-e", "trace=fsync", "-e", "inject=fsync:error=EIO",
       agenttest::Binary(), "-authority-ensure", "-config", root.Sub("agent.json")},
      // A sanitizing build's leak check cannot run under a tracer: it would
      // end the traced job with its own fatal error instead of the job's.
      {"QUORVANE_HOST_ROOT=" + root.path(), "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"},
      "",
      std::chrono::seconds(60),
      1 << 20});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  if (r->output.starts_with("strace: ")) GTEST_SKIP() << "strace cannot trace here: " << r->output;
  EXPECT_NE(r->exit_code, 0) << r->output;
  EXPECT_NE(r->output.find("\n  warning: the change was made, but the directory " + pki +
                           " could not be flushed to disk: input/output error; it may not survive a crash\n"),
            std::string::npos)
      << r->output;
  EXPECT_NE(r->output.find("\n  quorvane-web: issued ("), std::string::npos) << r->output;

  // The same job without the fault runs through.
  Ran again =
      agent({"-authority-ensure", "-config", root.Sub("agent.json")}, {"QUORVANE_HOST_ROOT=" + root.path()});
  EXPECT_EQ(again.code, 0) << again.out;
}

// The daily job after a host-name change, as an operator meets it: a real
// nginx (driven by the fake root's stand-in service(8)) reloads and serves
// the renewed certificate, and the host agent is restarted.
TEST(Modes, DailyRenewalReloadsNginxAndRestartsTheAgent) {
  testsupport::FakeRoot root;
  root.Dir("/etc/ssl/certs");
  root.Dir("/etc/ssl/untrusted");
  root.Write("agent.json", R"({"hostname":"box"})");
  const std::vector<std::string> env = {"QUORVANE_HOST_ROOT=" + root.path()};
  Ran first = agent({"-authority-ensure", "-config", root.Sub("agent.json")}, env);
  ASSERT_EQ(first.code, 0) << first.out;

  const std::string certs = root.Sub("var/db/quorvane/pki/certificates");
  root.Dir("/usr/local/etc/nginx");
  testsupport::Nginx nginx(root.Sub("usr/local/etc/nginx"), certs + "/quorvane-web/fullchain.pem",
                           certs + "/quorvane-web/key.pem");
  root.File("/usr/local/etc/quorvane/host/config.json",
            R"({"tls_cert": ")" + certs + "/quorvane-agents/fullchain.pem\"}\n");
  root.Script("/usr/local/etc/rc.d/nginx", "");
  root.Script("/usr/local/etc/rc.d/quorvane_host", "");
  const std::string verbs = root.Sub("verbs");
  root.Script("/usr/sbin/service", "echo \"$1 $2\" >> " + verbs +
                                       "\n"
                                       "case \"$1:$2\" in\n" +
                                       nginx.ServiceCases() +
                                       "quorvane_host:onestatus|quorvane_host:onerestart) exit 0 ;;\n"
                                       "*) echo \"no stand-in for $1 $2\"; exit 1 ;;\n"
                                       "esac");
  std::string out;
  ASSERT_TRUE(nginx.Start(&out)) << out;
  const std::string rootCrt = root.Sub("var/db/quorvane/pki/authority/root.crt");
  ASSERT_TRUE(nginx.Verify(rootCrt, "box", &out)) << out;

  root.Write("agent.json", R"({"hostname":"box2"})");
  Ran daily = agent({"-authority-renew", "-config", root.Sub("agent.json")}, env);
  EXPECT_EQ(daily.code, 0) << daily.out;
  EXPECT_NE(
      daily.out.find("\n  nginx: loaded the renewed certificate [reloaded] (configuration tested and nginx "
                     "reloaded)\n"),
      std::string::npos)
      << daily.out;
  EXPECT_NE(daily.out.find("\n  quorvane_host: loaded the renewed certificate [reloaded] (restarted)\n"),
            std::string::npos)
      << daily.out;
  std::ifstream in(verbs);
  std::stringstream ran;
  ran << in.rdbuf();
  EXPECT_NE(ran.str().find("quorvane_host onerestart\n"), std::string::npos) << ran.str();
  // nginx reloads in the background: s_client sees the new certificate (the
  // only one naming box2) once it has.
  bool renewed = false;
  for (int i = 0; i < 100 && !renewed; ++i) {
    renewed = nginx.Verify(rootCrt, "box2", &out);
    if (!renewed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(renewed) << out;
}

TEST(Serve, NeedsAToken) {
  Ran r = agent({});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("auth.token / auth.tokenFile / QUORVANE_AGENT_TOKEN required"), std::string::npos)
      << r.out;
}

TEST(Serve, StartUpRefusals) {
  testsupport::FakeRoot root;
  root.Write("relative.json", R"({"mcp":{"auditTrail":"relative/x"}})");
  root.Write("pair.json", R"({"mcp":{"tlsCert":"/x.crt","tlsKey":"/x.key"}})");
  const std::vector<std::string> base = {"QUORVANE_HOST_ROOT=" + root.path(), "QUORVANE_AGENT_TOKEN=t0ken"};
  struct Case {
    std::string name;
    std::string config;
    std::vector<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"half_a_tls_pair",
       "pair.json",
       {"QUORVANE_TLS_KEY=/k.pem"},
       "QUORVANE_TLS_CERT and QUORVANE_TLS_KEY must be set together; only one was given, and half a TLS "
       "configuration is not TLS"},
      {"relative_audit_trail",
       "relative.json",
       {},
       R"(mcp.auditTrail "relative/x" is neither an absolute path nor a way of saying off)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = base;
    env.insert(env.end(), c.env.begin(), c.env.end());
    Ran r = agent({"-config", root.Sub(c.config)}, env);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.name << ": " << r.out;
  }
}

// Whether the process took sig off its pending set within ten seconds.
bool signalTaken(pid_t pid, int sig) {
  for (int i = 0; i < 1000; ++i) {
    auto pending = testsupport::SignalPending(pid, sig);
    if (!pending.ok()) {
      ADD_FAILURE() << pending.error().Text();
      return false;
    }
    if (!*pending) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The agent's log as written so far.
std::string readLog(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Whether the process holds a descriptor of path, by /proc/<pid>/fd.
bool holdsOpen(pid_t pid, const std::string& path) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec) == path) return true;
  }
  return false;
}

// The process that traces pid, by /proc/<pid>/status; 0 for none.
pid_t tracerOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(10)));
  }
  return 0;
}

// How a start held in one of its steps ended.
struct Held {
  bool skipped = false;  // strace cannot trace here
  bool lineSeen = false;  // the wanted line was logged while the step held
  int status = 0;
  std::string log;
};

// A file the start reads, held by strace for two minutes at every read as
// a disk that stopped answering would, and the step of the start that
// reads it.
struct HeldFile {
  std::string name;
  std::string file;  // its name in the root
  std::string step;
};

// Starts the agent serving TLS, with client revocation lists, with strace
// holding every read of held.file, and sends the given number of SIGTERMs
// once the agent holds that file open (each once the one before was taken;
// its signal handling is in place long before). Waits up to ten seconds for
// want in its log while the read still holds, then lets the tracer go so
// that what the agent did to itself takes effect. Returns how the process
// ended and its log.
Held signalWhileAReadHolds(const HeldFile& held, int signals, const std::string& want) {
  Held out;
  const std::string strace = testsupport::Program("strace");
  EXPECT_FALSE(strace.empty());
  if (strace.empty()) return out;
  testsupport::FakeRoot root;
  testsupport::ServerCert("agent").Write(root.Sub("cert.pem"), root.Sub("key.pem"));
  const testsupport::Cert masters = testsupport::Authority("masters");
  masters.Write(root.Sub("masters.pem"));
  root.Dir("/crl");
  root.Write("crl/masters.crl", testsupport::MakeCRL(masters));
  root.Write("agent.json", R"({"fqdn":"a.test","auth":{"token":"t0ken"},"mcp":{"listen":"127.0.0.1:0",)"
                           R"("tlsCert":")" + root.Sub("cert.pem") + R"(","tlsKey":")" + root.Sub("key.pem") +
                               R"(","fleetMasterCAFile":")" + root.Sub("masters.pem") +
                               R"(","clientCRLDir":")" + root.Sub("crl") + R"("}})");
  const std::string path = root.Sub(held.file);
  const std::string log = root.Sub("agent.log");
  // -D: the tracer runs apart, and the process started here becomes the
  // agent, whose status this test then waits for; -f: whichever thread
  // reads the file is held.
  std::vector<std::string> args = {strace, "-D", "-f", "-qq", "-o", "/dev/null", "-P", path, "-e", "trace=read",
                                   "-e", "inject=read:delay_enter=120s", agenttest::Binary(), "-config",
                                   root.Sub("agent.json")};
  // A sanitizing build's leak check cannot run under a tracer.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QUORVANE_HOST_ROOT=" + root.path(),
                                  "ASAN_OPTIONS=detect_leaks=0"};
  auto spawned = testsupport::Spawn(args, env, testsupport::SpawnIO{log, false});
  if (!spawned.ok()) {
    ADD_FAILURE() << spawned.error().Text();
    return out;
  }
  const pid_t pid = *spawned;
  bool ended = false;
  bool holding = false;
  for (int i = 0; i < 1200 && !holding && !ended; ++i) {
    holding = holdsOpen(pid, path) && tracerOf(pid) != 0;
    ended = ::waitpid(pid, &out.status, WNOHANG) == pid;
    if (!holding && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  out.log = readLog(log);
  if (ended) {
    out.skipped = out.log.starts_with("strace: ");
    if (!out.skipped) ADD_FAILURE() << "the agent ended before it read " << path << ":\n" << out.log;
    return out;
  }
  EXPECT_TRUE(holding) << "the agent never opened " << path << ":\n" << out.log;
  const pid_t tracer = tracerOf(pid);
  for (int i = 0; i < signals; ++i) {
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(signalTaken(pid, SIGTERM));
  }
  for (int i = 0; i < 200 && !out.lineSeen; ++i) {
    out.lineSeen = readLog(log).find(want) != std::string::npos;
    if (!out.lineSeen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The read still holds: only the tracer's end lets it go. An agent that
  // still runs ten seconds later is ended, and fails the status check.
  if (tracer > 0) ::kill(tracer, SIGKILL);
  ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = ::waitpid(pid, &out.status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &out.status, 0);
  }
  out.log = readLog(log);
  return out;
}

void PrintTo(const HeldFile& held, std::ostream* os) { *os << held.name; }

class HeldStart : public testing::TestWithParam<HeldFile> {};

// One signal: the held step does not stop within a second, so the process
// ends by the signal, saying which step held it.
TEST_P(HeldStart, OneSignalEndsItWithinASecond) {
  Held once = signalWhileAReadHolds(GetParam(), 1,
                                    "agentsvc: signal during start-up; the step \"" + GetParam().step +
                                        "\" did not stop within a second, terminating");
  if (once.skipped) GTEST_SKIP() << "strace cannot trace here: " << once.log;
  EXPECT_TRUE(once.lineSeen) << once.log;
  EXPECT_TRUE(WIFSIGNALED(once.status) && WTERMSIG(once.status) == SIGTERM) << once.status << "\n" << once.log;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HeldStart,
    testing::Values(HeldFile{"tls_certificate", "cert.pem", "read the TLS certificate and key"},
                    HeldFile{"revocation_list", "crl/masters.crl",
                             "read the masters' authority and the client revocation lists"}),
    [](const auto& info) { return info.param.name; });

// Two end it at once, by the signal, while the step still holds.
TEST(Serve, TwoSignalsEndAHeldStartAtOnce) {
  Held twice = signalWhileAReadHolds({"tls_certificate", "cert.pem", "read the TLS certificate and key"}, 2,
                                     "agentsvc: second signal, terminating immediately");
  if (twice.skipped) GTEST_SKIP() << "strace cannot trace here: " << twice.log;
  EXPECT_TRUE(twice.lineSeen) << twice.log;
  EXPECT_TRUE(WIFSIGNALED(twice.status) && WTERMSIG(twice.status) == SIGTERM) << twice.status << "\n"
                                                                              << twice.log;
}

// A named pipe with a writer that never writes, put where the host id file
// is (which only the machine's administrator can do), held the start until
// a signal came. It is passed over now, with the sentence a named file
// gets, and the agent serves.
TEST(Serve, AHostIDFileThatIsAPipeHoldsNoStart) {
  testsupport::FakeRoot root;
  root.Dir("/etc");
  const std::string fifo = root.Sub("etc/hostid");
  const int writer = testsupport::FifoWithWriter(fifo);
  agenttest::Agent a(root.path(), "{}");
  ::close(writer);
  ASSERT_TRUE(a.listening()) << a.Log();
  EXPECT_NE(a.Log().find("agent: the host id file " + fifo + " is a named pipe, not a regular file; "),
            std::string::npos)
      << a.Log();
  EXPECT_EQ(a.Stop(), 0);
}

TEST(Serve, DefaultsWriteNothingOutsideAHostRoot) {
  // Without QUORVANE_HOST_ROOT the FreeBSD default paths are not this Linux
  // machine's to write: starting with every default must leave them alone.
  const std::vector<std::string> paths = {"/var/db/quorvane", "/var/log/quorvane",
                                          "/usr/local/libexec/quorvane-demo"};
  for (const auto& p : paths) {
    if (exists(p)) GTEST_SKIP() << p << " exists before the test";
  }
  agent({"-check"});
  agent({}, {"QUORVANE_AGENT_TOKEN=t0ken"});
  for (const auto& p : paths) EXPECT_FALSE(exists(p)) << p;
}

TEST(Serve, AnOutOfRangeSettingStopsStartUp) {
  struct Case {
    std::string file;
    std::string says;
  };
  const std::vector<Case> cases = {
      // Converted whether or not a list folder is configured.
      {R"({"mcp":{"clientCRLGraceSec":2592001}})",
       "mcp.clientCRLGraceSec: 2592001 is out of range; set it to 0 (the default, one day) or a number of "
       "seconds up to 2592000 (30 days): a longer grace would let a revoked certificate back in for that "
       "long"},
      {R"({"mcp":{"sessionTtlSec":-1}})",
       "mcp.sessionTtlSec: -1 is out of range; set it to 0 (the default, 30 minutes) or the number of "
       "seconds an idle session lives; no value keeps sessions forever"},
  };
  for (const Case& c : cases) {
    testsupport::FakeRoot root;
    root.Write("agent.json", c.file);
    Ran r = agent({"-config", root.Sub("agent.json")},
                  {"QUORVANE_HOST_ROOT=" + root.path(), "QUORVANE_AGENT_TOKEN=t0ken"});
    EXPECT_EQ(r.code, 1) << c.file;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

}  // namespace
