#include "acme/server/testing/front.h"

#include <chrono>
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

#include "internal/proc/run.h"

extern char** environ;

namespace acmeserver::testing {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kOpenSSL = "/usr/bin/openssl";

// Binds (or connects) a fresh socket to 127.0.0.1 at port; whether it could.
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

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr const char* kConfig = R"(worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 512; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  client_body_buffer_size 256k;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  upstream acme {{
    server {upstream};
    keepalive 32;
  }}
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {dir}/front.crt;
    ssl_certificate_key {dir}/front.key;
    location /acme/ {{
      proxy_pass http://acme/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_read_timeout 90s;
    }}
  }}
}}
)";

}  // namespace

int FreePort() {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20001, 60999);
  for (int i = 0; i < 200; ++i) {
    int port = pick(rng);
    if (tryPort(port, true)) return port;
  }
  return 0;
}

base::Result<std::unique_ptr<Front>> Front::Start(const std::string& upstream, const std::string& dir) {
  auto made =
      proc::Run({.argv = {kOpenSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", dir + "/front.key", "-out", dir + "/front.crt", "-days", "2",
                          "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                 .timeout = std::chrono::seconds(30)});
  if (!made) return made.error();
  if (made->exit_code != 0) return base::Errorf("openssl req: {}", made->output);

  std::unique_ptr<Front> f(new Front());
  f->ca_ = dir + "/front.crt";
  // Another process may take the port between the probe and nginx's bind;
  // a few tries with other ports get past that.
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = FreePort();
    if (port == 0) return base::Error::New("no free port above 20000 on 127.0.0.1");
    std::ofstream(dir + "/nginx.conf")
        << fmt::format(kConfig, fmt::arg("dir", dir), fmt::arg("upstream", upstream), fmt::arg("port", port));
    std::vector<std::string> args{
        kNginx, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log", "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (int err = posix_spawn(&pid, kNginx, nullptr, nullptr, argv.data(), environ); err != 0) {
      return base::Error::FromErrno(err, "start nginx");
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (tryPort(port, false)) {
        f->pid_ = pid;
        f->port_ = port;
        return f;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    why = readFile(dir + "/error.log");
  }
  return base::Errorf("nginx did not start: {}", why);
}

Front::~Front() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 250; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

}  // namespace acmeserver::testing
