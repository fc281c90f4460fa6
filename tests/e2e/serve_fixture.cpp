// A tool server for the end-to-end test and the load benchmark: one test
// tool, e2e.echo (its arguments back under "echo"), on a free loopback port,
// admitting the token given as the first argument (or QV_E2E_TOKEN). Prints
// "listening <host:port>" once it serves, and serves until SIGINT or SIGTERM.
// With QV_E2E_AUDIT_TRAIL set, every call is written to that audit trail;
// with QV_E2E_TLS_CERT and QV_E2E_TLS_KEY set, it serves HTTPS with that pair.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <thread>

#include "audit/audit.h"
#include "auth/auth.h"
#include "internal/base/log.h"
#include "mcp/server.h"

int main(int argc, char** argv) {
  const char* env = std::getenv("QV_E2E_TOKEN");
  std::string token = argc > 1 ? argv[1] : (env ? env : "");
  std::string addr = argc > 2 ? argv[2] : "127.0.0.1:0";
  if (token.empty()) {
    std::fprintf(stderr, "usage: serve_fixture <token> [host:port]\n");
    return 2;
  }
  // Only the waiting thread below takes the two signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto validator = auth::NewValidatorFromString(token);
  if (!validator) {
    std::fprintf(stderr, "%s\n", validator.error().Text().c_str());
    return 1;
  }
  auto tools = mcp::NewRegistry();
  tools->Register("e2e.echo", "Returns its arguments under echo.", nullptr,
                  [](std::string_view args) -> base::Result<mcp::Reply> {
                    return mcp::Reply(std::map<std::string, jsonio::Verbatim>{{"echo", {std::string(args)}}});
                  });
  mcp::ServerSettings settings;
  settings.http.addr = addr;
  mcp::ServerParts parts;
  parts.tools = tools;
  parts.validator = *validator;
  if (const char* quiet = std::getenv("QV_E2E_QUIET"); quiet && *quiet)
    base::SetLogSink([](std::string_view) {});
  if (const char* trail = std::getenv("QV_E2E_AUDIT_TRAIL"); trail && *trail) {
    auto sink = audit::Open(trail);
    if (!sink) {
      std::fprintf(stderr, "serve_fixture: %s\n", sink.error().Text().c_str());
      return 1;
    }
    parts.audit = *sink;
  }
  if (const char* cert = std::getenv("QV_E2E_TLS_CERT"); cert && *cert) settings.http.tlsCertFile = cert;
  if (const char* key = std::getenv("QV_E2E_TLS_KEY"); key && *key) settings.http.tlsKeyFile = key;
  auto srv = mcp::NewServer(std::move(settings), std::move(parts));

  base::Error result;
  std::thread serving([&] { result = srv->ListenAndServe(); });
  for (int i = 0; i < 5000 && srv->BoundAddr().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (srv->BoundAddr().empty()) {
    serving.join();
    std::fprintf(stderr, "serve_fixture: %s\n", result.Text().c_str());
    return 1;
  }
  std::printf("listening %s\n", srv->BoundAddr().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (void)srv->Shutdown();
  serving.join();
  return 0;
}
