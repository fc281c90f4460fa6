// TLS handshake benchmark of the tool server (not a test; run it by hand):
//
//   build/bench/bench_tls_handshakes [--seconds 3] [--clients 4]
//
// It serves HTTPS in this process with the fleet masters' authority, and
// has each client open connection after connection, presenting a master's
// certificate that names a revocation list, and ask GET /healthz once on
// each (TLS 1.3 finishes the client certificate's verification only after
// the client's side of the handshake, so one answer shows it was accepted).
// It runs twice: without a revocation-list folder, and with one holding the
// authority's list, and prints full handshakes per second for both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "internal/base/log.h"
#include "internal/ossl/ossl.h"
#include "mcp/paths.h"
#include "mcp/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using SSLPtr = std::unique_ptr<SSL, ossl::Deleter<SSL, SSL_free>>;
using SSLCtxPtr = std::unique_ptr<SSL_CTX, ossl::Deleter<SSL_CTX, SSL_CTX_free>>;

struct Cert {
  ossl::X509Ptr cert;
  ossl::EVPPKeyPtr key;
};

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ossl::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  X509_add_ext(cert, ext.get(), -1);
}

Cert issue(const std::vector<std::pair<const char*, const char*>>& subject, const Cert* issuer, long serial,
           const std::vector<std::pair<int, const char*>>& exts) {
  Cert c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, c.key.get());
  for (const auto& [field, value] : subject) {
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), field, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  }
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  for (const auto& [nid, value] : exts) addExt(x, signer, nid, value);
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
  return c;
}

void writePEM(const std::string& path, const Cert& c) {
  ossl::BIOPtr out(BIO_new_file(path.c_str(), "w"));
  PEM_write_bio_X509(out.get(), c.cert.get());
}

void writeKey(const std::string& path, const Cert& c) {
  ossl::BIOPtr out(BIO_new_file(path.c_str(), "w"));
  PEM_write_bio_PrivateKey(out.get(), c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
}

void writeCRL(const std::string& path, const Cert& ca) {
  ossl::X509CRLPtr crl(X509_CRL_new());
  X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.cert.get()));
  ossl::ASN1TimePtr t(X509_gmtime_adj(nullptr, -60));
  X509_CRL_set1_lastUpdate(crl.get(), t.get());
  X509_gmtime_adj(t.get(), 86400);
  X509_CRL_set1_nextUpdate(crl.get(), t.get());
  X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256());
  ossl::BIOPtr out(BIO_new_file(path.c_str(), "w"));
  PEM_write_bio_X509_CRL(out.get(), crl.get());
}

// Full handshakes, each with one GET /healthz, until the deadline.
long client(const std::string& addr, SSL_CTX* ctx, Clock::time_point until, std::atomic<long>& failures) {
  auto hp = *netaddr::SplitHostPort(addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.port)));
  ::inet_pton(AF_INET, hp.host.c_str(), &sa.sin_addr);
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  long done = 0;
  while (Clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      SSLPtr ssl(SSL_new(ctx));
      SSL_set_fd(ssl.get(), fd);
      char buf[512];
      ok = SSL_connect(ssl.get()) == 1 && SSL_write(ssl.get(), req.data(), static_cast<int>(req.size())) > 0 &&
           SSL_read(ssl.get(), buf, sizeof buf) > 12 && std::memcmp(buf, "HTTP/1.1 200", 12) == 0;
    }
    ERR_clear_error();
    ::close(fd);
    if (ok) {
      ++done;
    } else {
      ++failures;
    }
  }
  return done;
}

double run(const std::string& dir, bool withLists, int seconds, int clients) {
  auto srv = mcp::NewServer("127.0.0.1:0", "", *auth::NewValidatorFromString("bench-token-0"), nullptr);
  srv->TLSCertFile = dir + "/server.crt";
  srv->TLSKeyFile = dir + "/server.key";
  srv->FleetMasterCAFile = dir + "/masters.crt";
  if (withLists) srv->ClientCRLDir = dir + "/lists";
  base::Error result;
  std::thread serving([&] { result = srv->ListenAndServe(); });
  for (int i = 0; i < 5000 && srv->BoundAddr().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    threads.emplace_back([&] { total += client(addr, ctx, until, failures); });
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
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
  }
  base::SetLogSink([](std::string_view) {});
  char tmpl[] = "/tmp/qv-bench-tls.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/lists");

  Cert ca = issue({{"CN", "Fleet Masters CA"}}, nullptr, 1,
                  {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  Cert m1 = issue({{"OU", "master"}, {"CN", "m1"}}, &ca, 2,
                  {{NID_basic_constraints, "CA:FALSE"},
                   {NID_ext_key_usage, "clientAuth"},
                   {NID_crl_distribution_points, "URI:http://crl.fleet.example/masters.crl"}});
  Cert server = issue({{"CN", "agent"}}, nullptr, 3, {{NID_subject_alt_name, "IP:127.0.0.1"}});
  writePEM(dir + "/masters.crt", ca);
  writePEM(dir + "/m1.crt", m1);
  writeKey(dir + "/m1.key", m1);
  writePEM(dir + "/server.crt", server);
  writeKey(dir + "/server.key", server);
  writeCRL(dir + "/lists/masters.crl", ca);

  double without = run(dir, false, seconds, clients);
  double with = run(dir, true, seconds, clients);
  std::printf("TLS handshakes per second (P-256, client certificate, %d clients, %d s each):\n", clients, seconds);
  std::printf("  without revocation checks: %.0f\n", without);
  std::printf("  with revocation checks:    %.0f (%.1f%%)\n", with, (with / without - 1) * 100);
  std::filesystem::remove_all(dir);
  return 0;
}
