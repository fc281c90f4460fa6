#include "acme/server/testing/front.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/fsutil/files.h"
#include "internal/proc/run.h"
#include "testsupport/programs.h"

namespace acmeserver::testing {

namespace {

// Passed through fmt::format, so each brace meant for nginx is doubled. The temporary paths lie in
// dir because nginx's built-in ones may not be writable for the user running the test. Connections
// to the upstream are reused only with HTTP/1.1 and no "close" in the Connection header, hence the
// two proxy lines.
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

// dir must exist, since openssl creates files but not directories.
base::Result<std::unique_ptr<Front>> Front::Start(const std::string& upstream, const std::string& dir) {
  auto made = proc::Run({.argv = {testsupport::Program("openssl"), "req", "-x509", "-newkey", "ec",
                                  "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                                  dir + "/front.key", "-out", dir + "/front.crt", "-days", "2", "-subj",
                                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                         .timeout = std::chrono::seconds(30)});
  if (!made) return made.error();
  if (made->exit_code != 0) return base::Fail("openssl req: {}", made->output);

  std::unique_ptr<Front> f(new Front());
  // The certificate is self-signed, so the same file is what clients verify it against.
  f->ca_ = dir + "/front.crt";
  // Another process may take the port between the probe and nginx's bind;
  // a few tries with other ports get past that.
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = FreePort();
    if (port == 0) return base::Error::New("no free port above 20000 on 127.0.0.1");
    if (auto err =
            fsutil::WriteFileAtomic(dir + "/nginx.conf",
                                    fmt::format(kConfig, fmt::arg("dir", dir), fmt::arg("upstream", upstream),
                                                fmt::arg("port", port)),
                                    0644)) {
      return err;
    }
    auto p = testsupport::Process::Start(
        {.argv = {testsupport::Program("nginx"), "-p", dir, "-c", dir + "/nginx.conf", "-e",
                  dir + "/error.log", "-g", "daemon off;"},
         .log = dir + "/nginx.out",
         .port = port,
         .ready = std::chrono::seconds(10)});
    if (p) {
      f->nginx_ = std::move(*p);
      f->port_ = port;
      return f;
    }
    // Only the last try's reason is kept, with nginx's own log added.
    auto log = fsutil::ReadFile(dir + "/error.log");
    why = p.error().Text() + (log.ok() ? *log : "");
  }
  return base::Fail("nginx did not start: {}", why);
}

Front::~Front() = default;

}  // namespace acmeserver::testing
