// TLS handshake benchmark of the tool server (not a test; run it by hand):
//
//   build/bench/bench_tls_handshakes [--seconds 3] [--clients 4] [--requests 0]
//
// It serves HTTPS in this process with the fleet masters' authority, and
// has each client open connection after connection, presenting a master's
// certificate that names a revocation list, and ask GET /healthz once on
// each (TLS 1.3 finishes the client certificate's verification only after
// the client's side of the handshake, so one answer shows it was accepted).
// It runs twice: without a revocation-list folder, and with one holding the
// authority's list, and prints full handshakes per second for both.
//
// With --requests N, each connection instead carries N requests one after
// another, each a JSON-RPC ping on the message endpoint with the bearer
// token and the master's fleet claim, so every one passes admission (the
// revocation verdict) and has its master read from the certificate; it
// prints requests per second, handshakes included.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "auth/auth.h"
#include "fleet/gate.h"
#include "internal/base/log.h"
#include "internal/netaddr/netaddr.h"
#include "internal/ossl/ossl.h"
#include "mcp/server.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using ossl::SSLCtxPtr;
using ossl::SSLPtr;

// One answer off a kept connection: its head and a body of its
// Content-Length; whether it was a 200.
bool readAnswer(SSL* ssl) {
  std::string in;
  char buf[4096];
  size_t head = std::string::npos;
  while ((head = in.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  size_t length = 0;
  if (size_t at = in.find("Content-Length: "); at != std::string::npos && at < head) {
    length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
  }
  while (in.size() < head + 4 + length) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  return in.compare(0, 12, "HTTP/1.1 200") == 0;
}

// Full handshakes until the deadline, each with one GET /healthz, or with
// requests calls of a master on the message endpoint; what was done: the
// handshakes, or the calls.
long client(const std::string& addr, SSL_CTX* ctx, Clock::time_point until, std::atomic<long>& failures,
            int requests) {
  auto hp = *netaddr::SplitHostPort(addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.port)));
  ::inet_pton(AF_INET, hp.host.c_str(), &sa.sin_addr);
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string call =
      "POST /mcp/message HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bench-token-0\r\n"
      "Content-Type: application/json\r\nQuorvane-Fleet-Term: 1\r\nQuorvane-Fleet-Master: m1\r\n"
      "Content-Length: " +
      std::to_string(ping.size()) + "\r\n\r\n" + ping;
  long done = 0;
  while (Clock::now() < until) {
    // A failed handshake leaves its reasons queued; each connection starts
    // and ends with an empty queue.
    ossl::ClearErrorOnReturn clear;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      SSLPtr ssl(SSL_new(ctx));
      SSL_set_fd(ssl.get(), fd);
      char buf[512];
      ok = SSL_connect(ssl.get()) == 1;
      if (requests == 0) {
        ok = ok && SSL_write(ssl.get(), req.data(), static_cast<int>(req.size())) > 0 &&
             SSL_read(ssl.get(), buf, sizeof buf) > 12 && std::memcmp(buf, "HTTP/1.1 200", 12) == 0;
      }
      for (int i = 0; ok && i < requests; ++i) {
        ok = SSL_write(ssl.get(), call.data(), static_cast<int>(call.size())) > 0 && readAnswer(ssl.get());
        if (ok) ++done;
      }
    }
    ::close(fd);
    if (ok) {
      if (requests == 0) ++done;
    } else {
      ++failures;
    }
  }
  return done;
}

double run(const std::string& dir, bool withLists, int seconds, int clients, int requests) {
  mcp::ServerSettings settings;
  settings.http.addr = "127.0.0.1:0";
  settings.http.tlsCertFile = dir + "/server.crt";
  settings.http.tlsKeyFile = dir + "/server.key";
  if (withLists) settings.http.clientCRLDir = dir + "/lists";
  mcp::ServerParts parts;
  parts.validator = *auth::NewValidatorFromString("bench-token-0");
  parts.fleet = std::make_shared<fleet::Gate>(nullptr, fleet::GateSettings{dir + "/masters.crt", false});
  auto srv = mcp::NewServer(std::move(settings), std::move(parts));
  base::Error result;
  std::thread serving([&] { result = srv->ListenAndServe(); });
  for (int i = 0; i < 5000 && srv->BoundAddr().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string addr = srv->BoundAddr();
  if (addr.empty()) {
    serving.join();
    std::fprintf(stderr, "bench: %s\n", result.Text().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the TLS settings are in place

  SSLCtxPtr owned(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = owned.get();
  SSL_CTX_use_certificate_file(ctx, (dir + "/m1.crt").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, (dir + "/m1.key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  std::atomic<long> total{0}, failures{0};
  auto start = Clock::now();
  auto until = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] { total += client(addr, ctx, until, failures, requests); });
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  (void)srv->Shutdown();
  serving.join();
  if (failures > 0) std::fprintf(stderr, "bench: %ld handshakes failed\n", failures.load());
  return static_cast<double>(total.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  int clients = 4;
  int requests = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    if (a == "--requests") requests = std::max(0, std::atoi(argv[i + 1]));
  }
  base::SetLogSink([](std::string_view) {});
  testsupport::TempDir tmp;
  const std::string& dir = tmp.path();
  tmp.Mkdir("lists");

  testsupport::Cert ca = testsupport::Authority("Fleet Masters CA");
  testsupport::Cert m1 = testsupport::Issue({.subject = {{"OU", "master"}, {"CN", "m1"}},
                                             .serial = 2,
                                             .eku = "clientAuth",
                                             .crlDP = "http://crl.fleet.example/masters.crl"},
                                            &ca);
  ca.Write(dir + "/masters.crt");
  m1.Write(dir + "/m1.crt", dir + "/m1.key");
  testsupport::ServerCert("agent").Write(dir + "/server.crt", dir + "/server.key");
  tmp.Write("lists/masters.crl", testsupport::ToPEM("X509 CRL", testsupport::MakeCRL(ca)));

  double without = run(dir, false, seconds, clients, requests);
  double with = run(dir, true, seconds, clients, requests);
  if (requests > 0) {
    std::printf(
        "Master's calls per second (P-256, client certificate, %d calls a connection, %d clients, %d s "
        "each):\n",
        requests, clients, seconds);
  } else {
    std::printf("TLS handshakes per second (P-256, client certificate, %d clients, %d s each):\n", clients,
                seconds);
  }
  std::printf("  without revocation checks: %.0f\n", without);
  std::printf("  with revocation checks:    %.0f (%.1f%%)\n", with, (with / without - 1) * 100);
  return 0;
}
