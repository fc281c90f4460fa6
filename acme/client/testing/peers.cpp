#include "acme/client/testing/peers.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "internal/libcurl/http.h"
#include "internal/proc/run.h"

extern char** environ;

namespace acmecert::testing {

namespace {

bool tryPort(int port, bool bind) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  bool ok = (bind ? ::bind(fd, sa, sizeof a) : ::connect(fd, sa, sizeof a)) == 0;
  ::close(fd);
  return ok;
}

bool tryUDP(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

constexpr const char* kNamedConf = R"(options {{
  directory "{dir}";
  listen-on port {port} {{ 127.0.0.1; }};
  listen-on-v6 {{ none; }};
  pid-file "{dir}/named.pid";
  session-keyfile "{dir}/session.key";
  managed-keys-directory "{dir}";
  recursion no;
  dnssec-validation no;
}};
controls {{ }};
{zones})";

constexpr const char* kZone = R"($TTL 60
@ IN SOA ns.{zone}. admin.{zone}. 1 60 60 60 60
@ IN NS ns.{zone}.
ns IN A 127.0.0.1
* IN A 127.0.0.1
)";

constexpr const char* kNginxConf = R"(worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location /.well-known/acme-challenge/ {{ default_type text/plain; }}
  }}
}}
)";

}  // namespace

int FreePort() {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20001, 60999);
  for (int i = 0; i < 200; ++i) {
    int port = pick(rng);
    if (tryPort(port, true) && tryUDP(port)) return port;
  }
  return 0;
}

base::Result<fsutil::Fd> ListenLoopback(int& port) {
  port = FreePort();
  if (port == 0) return base::Error::New("no free port above 20000 on 127.0.0.1");
  fsutil::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::FromErrno(errno, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return base::Error::FromErrno(errno, "bind");
  if (::listen(fd.get(), 16) != 0) return base::Error::FromErrno(errno, "listen");
  return fd;
}

base::Result<std::string> Run(const std::vector<std::string>& argv) {
  auto out = proc::Run({.argv = argv, .timeout = std::chrono::seconds(60)});
  if (!out) return out.error();
  if (out->exit_code != 0) return base::Errorf("{} exited {}: {}", argv[0], out->exit_code, out->output);
  return out->output;
}

base::Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env,
                                                      const std::string& log, int port) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int err = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return base::Error::FromErrno(err, "start " + args[0]);
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      p->pid_ = -1;
      return base::Errorf("{} exited at start: {}", args[0], readFile(log));
    }
    if (tryPort(port, false)) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Errorf("{} did not listen on port {}: {}", args[0], port, readFile(log));
}

void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 250; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

Process::~Process() { Stop(); }

base::Result<NamedKey> MakeTSIGKey(const std::string& algorithm, const std::string& name) {
  auto out = Run({"/usr/sbin/tsig-keygen", "-a", algorithm, name});
  if (!out) return out.error();
  return NamedKey{name, *out};
}

std::string KeySecret(const NamedKey& k) {
  auto at = k.keyFile.find("secret \"");
  if (at == std::string::npos) return "";
  at += 8;
  return k.keyFile.substr(at, k.keyFile.find('"', at) - at);
}

base::Result<std::unique_ptr<Named>> Named::Start(const std::string& dir, const std::string& zone) {
  return Start(dir, std::vector<std::string>{zone}, {});
}

base::Result<std::unique_ptr<Named>> Named::Start(const std::string& dir,
                                                  const std::vector<std::string>& zones,
                                                  const std::vector<NamedKey>& keys) {
  std::unique_ptr<Named> n(new Named());
  n->port_ = FreePort();
  if (n->port_ == 0) return base::Error::New("no free port above 20000 on 127.0.0.1");
  std::string policy;
  std::string conf;
  for (const auto& k : keys) {
    conf += k.keyFile;
    if (k.grant) policy += fmt::format("grant \"{}\" zonesub TXT; ", k.name);
  }
  for (const auto& zone : zones) {
    conf += fmt::format("zone \"{}\" {{ type primary; file \"{}/{}.db\";{} }};\n", zone, dir, zone,
                        policy.empty() ? "" : " update-policy { " + policy + "};");
    writeFile(dir + "/" + zone + ".db", fmt::format(kZone, fmt::arg("zone", zone)));
  }
  writeFile(dir + "/named.conf", fmt::format(kNamedConf, fmt::arg("dir", dir), fmt::arg("port", n->port_),
                                             fmt::arg("zones", conf)));
  auto p = Process::Start({"/usr/sbin/named", "-g", "-4", "-c", dir + "/named.conf"}, {}, dir + "/named.log",
                          n->port_);
  if (!p) return p.error();
  n->p_ = std::move(*p);
  // named listens before its zones are loaded: wait until each answers.
  for (const auto& zone : zones) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto soa = Run({"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(n->port_), "+short", "+tcp",
                      "+tries=1", "+time=1", "SOA", zone});
      if (soa && !soa->empty()) break;
      if (std::chrono::steady_clock::now() > deadline)
        return base::Errorf("named did not load zone {}: {}", zone, readFile(dir + "/named.log"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return n;
}

base::Result<std::vector<std::string>> Named::TXT(const std::string& name) const {
  auto out = Run({"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(port_), "+short", "+tcp", "TXT", name});
  if (!out) return out.error();
  std::vector<std::string> values;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) values.push_back(line);
  }
  std::sort(values.begin(), values.end());
  return values;
}

base::Result<std::unique_ptr<WebRoot>> WebRoot::Start(const std::string& dir, const std::string& root) {
  std::unique_ptr<WebRoot> w(new WebRoot());
  w->port_ = FreePort();
  if (w->port_ == 0) return base::Error::New("no free port above 20000 on 127.0.0.1");
  writeFile(dir + "/nginx.conf", fmt::format(kNginxConf, fmt::arg("dir", dir), fmt::arg("port", w->port_),
                                             fmt::arg("root", root)));
  w->dir_ = dir;
  if (auto err = w->Restart()) return err;
  return w;
}

base::Error WebRoot::Restart() {
  if (p_) p_->Stop();
  auto p = Process::Start({"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e",
                           dir_ + "/error.log", "-g", "daemon off;"},
                          {}, dir_ + "/nginx.out", port_);
  if (!p) return p.error();
  p_ = std::move(*p);
  return {};
}

base::Result<std::unique_ptr<Pebble>> Pebble::Start(const std::string& dir, const PebbleOptions& o) {
  std::unique_ptr<Pebble> pb(new Pebble());
  pb->ca_ = dir + "/pebble.crt";
  auto made = Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-nodes", "-keyout", dir + "/pebble.key", "-out", pb->ca_, "-days", "2", "-subj",
                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  if (!made) return made.error();
  pb->port_ = FreePort();
  pb->mgmt_ = FreePort();
  int tls = FreePort();
  if (pb->port_ == 0 || pb->mgmt_ == 0 || tls == 0)
    return base::Error::New("no free port above 20000 on 127.0.0.1");
  std::string keys;
  for (const auto& [kid, key] : o.eab)
    keys += fmt::format("{}\"{}\": \"{}\"", keys.empty() ? "" : ", ", kid, key);
  writeFile(dir + "/pebble.json",
            fmt::format(
                R"({{"pebble": {{"listenAddress": "127.0.0.1:{}", "managementListenAddress": "127.0.0.1:{}",
 "certificate": "{}", "privateKey": "{}", "httpPort": {}, "tlsPort": {}, "ocspResponderURL": "",
 "externalAccountBindingRequired": {}, "externalAccountMACKeys": {{{}}}{}}}}})",
                pb->port_, pb->mgmt_, pb->ca_, dir + "/pebble.key", o.httpPort, tls,
                o.eab.empty() ? "false" : "true", keys,
                o.validitySeconds > 0 ? fmt::format(", \"certificateValidityPeriod\": {}", o.validitySeconds)
                                      : std::string()));
  auto p = Process::Start({"/usr/bin/pebble", "-config", dir + "/pebble.json", "-dnsserver",
                           "127.0.0.1:" + std::to_string(o.dnsPort)},
                          {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=" + std::to_string(o.authzReuse)},
                          dir + "/pebble.log", pb->port_);
  if (!p) return p.error();
  pb->p_ = std::move(*p);
  return pb;
}

base::Result<std::string> Pebble::RootPEM() const {
  libcurl::Options o;
  o.caFile = ca_;
  libcurl::Session s(o);
  auto r = s.Do(deadline::Context(), {.url = "https://127.0.0.1:" + std::to_string(mgmt_) + "/roots/0"});
  if (!r) return r.error();
  if (r->status != 200) return base::Errorf("pebble's root: HTTP {}", r->status);
  return r->body;
}

}  // namespace acmecert::testing
