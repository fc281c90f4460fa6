/*
 * Writes an nginx configuration into the prefix, runs nginx on it as a child and looks at it from
 * outside with openssl. The constructor picks the port and writes the file that the check and the
 * start both read. Verify and Served connect to that port, so they need a started server, and the
 * service cases read the pid file nginx writes.
 */
#include "testsupport/nginx.h"

#include <chrono>
#include <vector>

#include "internal/fsutil/files.h"
#include "internal/proc/run.h"
#include "testsupport/programs.h"

namespace testsupport {

namespace {

// False covers both a command that could not run and a nonzero exit; *out is replaced with the
// error text or the output.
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

// conf_ is built from prefix_, not from the moved parameter, so prefix_ must stay declared before
// it.
Nginx::Nginx(std::string prefix, const std::string& cert, const std::string& key, const std::string& extra)
    : prefix_(std::move(prefix)), conf_(prefix_ + "/nginx.conf"), port_(FreePort()) {
  std::string temp;
  // Each turns into a line such as "proxy_temp_path <prefix>/proxy;", which keeps nginx from using
  // its built-in temporary directories.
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

Nginx::~Nginx() = default;

bool Nginx::Test(std::string* out) const {
  if (port_ == 0) {
    *out = "no free port";
    return false;
  }
  return run({Program("nginx"), "-t", "-p", prefix_, "-c", conf_}, out);
}

bool Nginx::Start(std::string* out) {
  // With "daemon off;" the process started here stays the master; otherwise nginx would fork and
  // this child would exit.
  auto p = Process::Start({.argv = {Program("nginx"), "-p", prefix_, "-c", conf_, "-g", "daemon off;"},
                           .log = prefix_ + "/stderr.log",
                           .port = port_,
                           .ready = std::chrono::seconds(30)});
  if (!p) {
    auto errorLog = fsutil::ReadFile(prefix_ + "/error.log");
    *out = "nginx does not listen: " + p.error().Text() + (errorLog.ok() ? *errorLog : "");
    return false;
  }
  running_ = std::move(*p);
  return true;
}

bool Nginx::Verify(const std::string& caFile, const std::string& serverName, std::string* out) const {
  bool ok = run(
      {testsupport::Program("openssl"), "s_client", "-connect", "127.0.0.1:" + std::to_string(port_),
       "-servername", serverName, "-CAfile", caFile, "-verify_return_error", "-verify_hostname", serverName},
      out);
  // The exit code alone is not enough: the output must also report a clean verification, which
  // -verify_hostname extends to the name.
  return ok && out->find("Verify return code: 0 (ok)") != std::string::npos;
}

std::string Nginx::Served(std::string* out) const {
  const std::string openssl = testsupport::Program("openssl");
  if (openssl.empty()) return {};
  // The empty input makes s_client leave after the handshake. The pipe's status is that of x509,
  // which fails when no certificate reaches it.
  const std::string script = openssl + " s_client -connect 127.0.0.1:" + std::to_string(port_) +
                             " </dev/null 2>/dev/null | " + openssl + " x509 -noout -fingerprint -sha256";
  if (!run({"/bin/sh", "-c", script}, out)) return {};
  const std::string_view kPrefix = "sha256 Fingerprint=";
  const size_t at = out->find(kPrefix);
  if (at == std::string::npos) return {};
  // From "sha256 Fingerprint=AB:CD" and a line feed this keeps "AB:CD".
  std::string fp = out->substr(at + kPrefix.size());
  while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
  return fp;
}

// Branches for a shell case statement. The pid is read when a branch runs, not when this text is
// made, and exec makes the command's status the script's own. kill -0 only asks whether the
// process exists.
std::string Nginx::ServiceCases() const {
  const std::string pid = "\"$(cat " + pidFile() + ")\"";
  return "nginx:onestatus) exec kill -0 " + pid + " ;;\n" + "nginx:oneconfigtest) exec " + Program("nginx") +
         " -t -p " + prefix_ + " -c " + conf_ + " ;;\n" + "nginx:onereload) exec kill -HUP " + pid + " ;;\n";
}

}  // namespace testsupport
