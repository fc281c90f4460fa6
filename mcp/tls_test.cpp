// The server's own TLS: a certificate and key from PEM files, a real TLS
// client, and the start-up errors of a bad pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/testutil/testutil.h"
#include "mcp/paths.h"
#include "mcp/testhttp.h"
#include "mcp/testpki.h"
#include "mcp/tlspair.h"

namespace mcp {
namespace {

using testing_http::TestServer;

struct PEMs {
  std::string cert, key;
};

// A self-signed P-256 certificate for localhost.
PEMs selfSigned(const std::string& cn) {
  ossl::EVPPKeyPtr key(EVP_EC_gen("P-256"));
  ossl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  ossl::BIOPtr certOut(BIO_new(BIO_s_mem()));
  ossl::BIOPtr keyOut(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certOut.get(), cert.get());
  PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  PEMs out;
  long n = BIO_get_mem_data(certOut.get(), &p);
  out.cert.assign(p, static_cast<size_t>(n));
  n = BIO_get_mem_data(keyOut.get(), &p);
  out.key.assign(p, static_cast<size_t>(n));
  return out;
}

// One HTTPS request; the whole answer as text.
std::string fetchTLS(const std::string& addr, const std::string& request) {
  auto hp = *netaddr::SplitHostPort(addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.port)));
  ::inet_pton(AF_INET, hp.host.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "";
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  std::string out;
  if (SSL_connect(ssl.get()) == 1) {
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(TLS, ServesHTTPSWithTheConfiguredPair) {
  testutil::TempDir dir;
  PEMs pems = selfSigned("localhost");
  dir.Write("cert.pem", pems.cert);
  dir.Write("key.pem", pems.key, 0600);
  TestServer ts([&](Server& s) {
    s.TLSCertFile = dir.Sub("cert.pem");
    s.TLSKeyFile = dir.Sub("key.pem");
  });
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();
  std::string answer = fetchTLS(ts.addr(), "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("\r\n\r\n{\"status\":\"ok\"}"), std::string::npos) << answer;
  std::string refused = fetchTLS(ts.addr(), "GET /mcp/sse HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 401");
}

TEST(TLS, BadPairsStopTheStart) {
  testutil::TempDir dir;
  PEMs a = selfSigned("a");
  PEMs b = selfSigned("b");
  dir.Write("a.crt", a.cert);
  dir.Write("b.key", b.key, 0600);
  dir.Write("big.crt", std::string(262145, 'x'));
  struct Case {
    std::string cert, key, want;
  };
  for (const Case& c : std::vector<Case>{
           {dir.Sub("a.crt"), dir.Sub("missing.key"), "mcp: tls key: open " + dir.Sub("missing.key")},
           {dir.Sub("big.crt"), dir.Sub("b.key"),
            "mcp: tls certificate: " + dir.Sub("big.crt") + " is larger than 262144 bytes"},
           {dir.Sub("a.crt"), dir.Sub("b.key"), "mcp: tls key pair: private key does not match public key"},
       }) {
    auto s = NewServer("0.0.0.0:0", "", nullptr, nullptr);
    s->TLSCertFile = c.cert;
    s->TLSKeyFile = c.key;
    auto err = s->ListenAndServe();
    EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want);
  }
}

// The common name of the certificate `openssl s_client` is served.
std::string servedName(const std::string& addr, const std::string& dir) {
  std::string out = testing_pki::OpenSSL(dir, {"s_client", "-connect", addr});
  size_t at = out.find("subject=");
  if (at == std::string::npos) return "";
  std::string subject = out.substr(at, out.find('\n', at) - at);
  size_t cn = subject.find("CN");
  return cn == std::string::npos ? "" : subject.substr(subject.find_first_not_of(" =", cn + 2));
}

TEST(TLS, ReplacedPairIsServedWithoutRestart) {
  testutil::TempDir dir;
  for (const char* name : {"a", "b"}) testing_pki::ServerPair(dir.path(), name, std::string("agent-") + name);
  auto install = [&](const std::string& cert, const std::string& key) {
    // As a renewal writes them: each file replaced whole.
    dir.Write("new.crt", dir.Read(cert));
    dir.Write("new.key", dir.Read(key), 0600);
    std::filesystem::rename(dir.Sub("new.crt"), dir.Sub("cert.pem"));
    std::filesystem::rename(dir.Sub("new.key"), dir.Sub("key.pem"));
  };
  install("a.crt", "a.key");
  std::mutex mu;
  std::vector<std::string> logged;
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    logged.push_back(testing_pki::LogMessage(l));
  });
  TestServer ts([&](Server& s) {
    s.TLSCertFile = dir.Sub("cert.pem");
    s.TLSKeyFile = dir.Sub("key.pem");
  });
  ASSERT_FALSE(ts.listenError()) << ts.listenError().Text();
  EXPECT_EQ(servedName(ts.addr(), dir.path()), "agent-a");

  install("b.crt", "b.key");
  std::string name;
  for (int i = 0; i < 30 && name != "agent-b"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    name = servedName(ts.addr(), dir.path());
  }
  EXPECT_EQ(name, "agent-b");

  // A mismatched pair keeps the last good certificate in service.
  install("a.crt", "b.key");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(servedName(ts.addr(), dir.path()), "agent-b");
  ts.Stop();
  base::SetLogSink({});
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "mcp: keeping the last good certificate: the new pair does not load: private key does not match "
                      "public key"),
            logged.end());
}

}  // namespace
}  // namespace mcp
