/*
 * Runs a small HTTPS server in a Python child process, for tests that need a source to fetch from.
 * The constructor writes the script, has openssl make an authority and a server certificate, and
 * then starts the child, which prints the port it was given. The temporary directory is what the
 * two processes share: Serve puts files in it for the server to read, and Requests reads the log
 * the server writes there. The destructor stops the child and waits for it.
 */
#include "host/artifact/testing/source.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/proc/run.h"
#include "testsupport/programs.h"

// POSIX leaves this declaration to the program. It is passed on so that the child runs with the
// test's own environment.
extern char** environ;

namespace artifact::testing {

namespace {

// Port 0 lets the system choose a free port, which is printed once the certificate is loaded and
// the socket listens. A request is logged before it is answered, so a test that has its answer
// finds the line. Content-Length tells the client where a body ends, as HTTP/1.1 keeps the
// connection open.
constexpr std::string_view kServer = R"PY(
import http.server, os, ssl, sys
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + " " + self.headers.get("Cache-Control", "-") + "\n")
        path = self.path.partition("?")[0]
        port = self.server.server_address[1]
        if path == "/html":
            self.reply(200, b"<html><body>Not Found</body></html>")
        elif path == "/empty":
            self.reply(200)
        elif path == "/to-http":
            self.reply(302, headers=[("Location", "http://127.0.0.1:%d/nested-demo.sh" % port)])
        elif path == "/to-https":
            self.reply(301, headers=[("Location", "/nested-demo.sh?from=redirect")])
        elif path == "/huge":
            self.reply(200, b"#!" + b"x" * (64 * 1024 * 1024 - 1))
        else:
            f = os.path.join(root, "files", path.lstrip("/"))
            if os.path.isfile(f):
                with open(f, "rb") as fh:
                    self.reply(200, fh.read())
            else:
                self.reply(404, b"no such file")
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(root, "server.pem"), os.path.join(root, "server.key"))
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

}  // namespace

Source::Source() {
  dir_.Write("server.py", kServer);
  dir_.Write("ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
  dir_.Mkdir("files");
  const std::string openssl = testsupport::Program("openssl");
  // The order matters: the last step signs server.csr with the authority's key, and both come from
  // the steps before it. The relative names resolve in dir_, where each step runs.
  const std::vector<std::vector<std::string>> steps = {
      {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=artifact test authority"},
      {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
      {openssl, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
       "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"},
  };
  for (const auto& argv : steps) {
    auto out = proc::Run({.argv = argv, .dir = dir_.path(), .timeout = std::chrono::seconds(30)});
    // After a failure here the server is not started, and the test is already marked as failed.
    if (!out.ok() || out->exit_code != 0) {
      ADD_FAILURE() << "openssl: " << (out.ok() ? out->output : out.error().Text());
      return;
    }
  }
  start();
}

Source::~Source() {
  // The guard matters because kill with 0 or a negative id signals whole groups of processes.
  // Waiting afterwards reaps the child.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Source::URL(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

// Can be called again while the server runs: it opens the file anew for each request, so the next
// fetch gets the new content.
void Source::Serve(std::string_view name, std::string_view content) const {
  dir_.Write("files/" + std::string(name), content);
}

// A log that does not exist yet reads as an empty string.
std::string Source::Requests() const {
  std::ifstream in(dir_.Sub("requests.log"));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Source::start() {
  int fds[2];
  // Close-on-exec keeps both ends out of the child, except for the copy that adddup2 places on its
  // standard output. With the parent's write end closed too, the read below sees the end of the
  // pipe if the child dies.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  const std::string py = testsupport::Program("python3");
  const std::string script = dir_.Sub("server.py");
  const std::string root = dir_.path();
  char* argv[] = {const_cast<char*>(py.c_str()), const_cast<char*>(script.c_str()),
                  const_cast<char*>(root.c_str()), nullptr};
  int rc = ::posix_spawn(&pid_, py.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  ASSERT_EQ(rc, 0) << "cannot start " << py;
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  // The port may arrive in pieces, so reading goes on until the newline. The 15 seconds apply to
  // each wait, not to the whole loop.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 15000) == 1) {
    char buf[64];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // atoi gives 0 for an empty line or one without a number, which the assertion below turns into a
  // failure.
  port_ = std::atoi(line.c_str());
  ASSERT_GT(port_, 0) << "the HTTPS source did not start";
}

}  // namespace artifact::testing
