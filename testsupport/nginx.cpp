#include "testsupport/nginx.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "internal/fsutil/fd.h"
#include "internal/fsutil/files.h"
#include "internal/proc/run.h"

extern char** environ;

namespace testsupport {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port above 20000 that nobody holds right now.
int freePort() {
  std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> pick(20001, 32000);
  for (int i = 0; i < 200; ++i) {
    int port = pick(gen);
    fsutil::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    if (s && ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return port;
  }
  return 0;
}

bool accepts(int port) {
  fsutil::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  return s && ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool run(const std::vector<std::string>& argv, std::string* out) {
  auto r = proc::Run({.argv = argv, .timeout = std::chrono::seconds(60)});
  if (!r.ok()) {
    *out = r.error().Text();
    return false;
  }
  *out = r->output;
  return r->exit_code == 0;
}

}  // namespace

Nginx::Nginx(std::string prefix, const std::string& cert, const std::string& key, const std::string& extra)
    : prefix_(std::move(prefix)), conf_(prefix_ + "/nginx.conf"), port_(freePort()) {
  std::string temp;
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    temp += "  " + std::string(t) + "_temp_path " + prefix_ + "/" + t + ";\n";
  const std::string conf = "pid " + prefix_ + "/nginx.pid;\n" + "error_log " + prefix_ +
                           "/error.log;\n"
                           "events { worker_connections 16; }\n"
                           "http {\n"
                           "  access_log off;\n" +
                           temp + extra + "  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                           " ssl;\n    ssl_certificate " + cert + ";\n    ssl_certificate_key " + key +
                           ";\n    location / { return 204; }\n  }\n}\n";
  (void)fsutil::WriteFileAtomic(conf_, conf, 0644);
}

Nginx::~Nginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool Nginx::Test(std::string* out) const {
  if (port_ == 0) {
    *out = "no free port";
    return false;
  }
  return run({kNginx, "-t", "-p", prefix_, "-c", conf_}, out);
}

bool Nginx::Start(std::string* out) {
  const std::string log = prefix_ + "/stderr.log";
  std::vector<std::string> args = {kNginx, "-p", prefix_, "-c", conf_, "-g", "daemon off;"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int spawned = posix_spawn(&pid_, kNginx, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    pid_ = 0;
    *out = "nginx did not start";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port_)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto stderrText = fsutil::ReadFile(log);
  auto errorLog = fsutil::ReadFile(prefix_ + "/error.log");
  *out = "nginx does not listen: " + (stderrText.ok() ? *stderrText : "") + (errorLog.ok() ? *errorLog : "");
  return false;
}

bool Nginx::Verify(const std::string& caFile, const std::string& serverName, std::string* out) const {
  bool ok =
      run({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-servername",
           serverName, "-CAfile", caFile, "-verify_return_error", "-verify_hostname", serverName},
          out);
  return ok && out->find("Verify return code: 0 (ok)") != std::string::npos;
}

std::string Nginx::Served(std::string* out) const {
  const std::string script = "/usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                             " </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout -fingerprint -sha256";
  if (!run({"/bin/sh", "-c", script}, out)) return {};
  const std::string_view kPrefix = "sha256 Fingerprint=";
  const size_t at = out->find(kPrefix);
  if (at == std::string::npos) return {};
  std::string fp = out->substr(at + kPrefix.size());
  while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
  return fp;
}

std::string Nginx::ServiceCases() const {
  const std::string pid = "\"$(cat " + pidFile() + ")\"";
  return "nginx:onestatus) exec kill -0 " + pid + " ;;\n" + "nginx:oneconfigtest) exec " + kNginx +
         " -t -p " + prefix_ + " -c " + conf_ + " ;;\n" + "nginx:onereload) exec kill -HUP " + pid + " ;;\n";
}

}  // namespace testsupport
