// The program as its operators meet it: modes, exit codes and the start-up
// refusals, run as a separate process.
#include <chrono>
#include <fcntl.h>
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
#include "testsupport/peer.h"
#include "testsupport/pending.h"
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

// Starts the agent with the host's id file (/etc/hostid in its root, which
// only the machine's administrator can put there) a FIFO with a writer that
// never writes, so that the identity step of the start holds on it, and
// sends the given number of SIGTERMs while it holds (its signal handling is
// in place by then), each once the one before was taken. Returns how the
// process ended, whether within ten seconds, and its log.
struct Held {
  bool ended = false;
  int status = 0;
  std::string log;
};

Held signalWhileStartIsHeld(int signals) {
  Held out;
  testsupport::FakeRoot root;
  root.Dir("/etc");
  std::string fifo = root.Sub("etc/hostid");
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  root.Write("agent.json", R"({"fqdn":"a.test","auth":{"token":"t0ken"},"mcp":{"listen":"127.0.0.1:0"}})");
  std::string log = root.Sub("agent.log");
  std::vector<std::string> args = {agenttest::Binary(), "-config", root.Sub("agent.json")};
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QUORVANE_HOST_ROOT=" + root.path()};
  auto spawned = testsupport::Spawn(args, env, testsupport::SpawnIO{log, false});
  if (!spawned.ok()) {
    ADD_FAILURE() << spawned.error().Text();
    return out;
  }
  const pid_t pid = *spawned;
  // Opening the FIFO for writing succeeds once the agent has it open for
  // reading: the start then holds on it.
  int w = -1;
  for (int i = 0; i < 600 && w < 0; ++i) {
    w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(w, 0) << "the agent never opened its host id file";
  for (int i = 0; i < signals; ++i) {
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(signalTaken(pid, SIGTERM));
  }
  // The hold lasts while the writer is open: ending within ten seconds is
  // the signal's doing.
  for (int i = 0; i < 200 && !out.ended; ++i) {
    out.ended = ::waitpid(pid, &out.status, WNOHANG) == pid;
    if (!out.ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (w >= 0) ::close(w);
  if (!out.ended) ::waitpid(pid, &out.status, 0);
  std::ifstream f(log);
  std::stringstream ss;
  ss << f.rdbuf();
  out.log = ss.str();
  return out;
}

TEST(Serve, ASignalEndsAStartHeldInAStep) {
  // One signal: the held step does not stop within a second, so the
  // process ends by the signal.
  Held once = signalWhileStartIsHeld(1);
  EXPECT_TRUE(once.ended) << once.log;
  EXPECT_TRUE(WIFSIGNALED(once.status) && WTERMSIG(once.status) == SIGTERM) << once.status << "\n"
                                                                            << once.log;
  EXPECT_NE(
      once.log.find("agentsvc: signal during start-up; the step \"build the host identity\" did not stop "
                    "within a second, terminating"),
      std::string::npos)
      << once.log;
  // Two end it at once, by the signal, while the step still holds.
  Held twice = signalWhileStartIsHeld(2);
  EXPECT_TRUE(twice.ended) << twice.log;
  EXPECT_TRUE(WIFSIGNALED(twice.status) && WTERMSIG(twice.status) == SIGTERM) << twice.status << "\n"
                                                                              << twice.log;
  EXPECT_NE(twice.log.find("agentsvc: second signal, terminating immediately"), std::string::npos)
      << twice.log;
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
