// What the server's TLS offers, probed from outside with the clients this
// project meets: TLS 1.2 only with ECDHE key exchange and AEAD ciphers
// (every other suite refused and logged), TLS 1.3 as OpenSSL has it, no
// session that could be resumed, and the clients the fleet uses (openssl,
// curl, node's TLS under the MCP SDK, nginx as a proxy, a master presenting
// its certificate) still connecting when held to TLS 1.2.
#include <unistd.h>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/proc/run.h"
#include "testsupport/http.h"
#include "testsupport/logcapture.h"
#include "testsupport/mcpserver.h"
#include "testsupport/nginx.h"
#include "testsupport/opensslpki.h"
#include "testsupport/peer.h"
#include "testsupport/programs.h"

namespace mcp {
namespace {

using testsupport::TestServer;
using namespace std::chrono_literals;

// A server pair with an RSA key and one with a P-256 key, and a master,
// made by the openssl command once for the whole binary.
struct PKI : testsupport::OpenSSLPKI {
  PKI() {
    Root("agent", "Agent CA");
    Root("masters", "Fleet Masters CA");
    Issue({.name = "rsa",
           .issuer = "agent",
           .subject = "/CN=agent-rsa",
           .serial = 2,
           .eku = "serverAuth",
           .key = "rsa:2048",
           .serverName127 = true});
    Issue({.name = "ec",
           .issuer = "agent",
           .subject = "/CN=agent-ec",
           .serial = 3,
           .eku = "serverAuth",
           .serverName127 = true});
    Issue({.name = "m1", .issuer = "masters", .subject = "/OU=master/CN=m1", .serial = 0x1001});
  }
};

const PKI& pki() {
  static PKI* p = new PKI;
  return *p;
}

std::unique_ptr<TestServer> serving(const std::string& pair) {
  auto ts = std::make_unique<TestServer>([&](auto& s, auto& p) {
    s.http.tlsCertFile = pki().chain(pair);
    s.http.tlsKeyFile = pki().key(pair);
    p.fleet = std::make_shared<testsupport::AuthorityGate>(pki().dir().Read("masters.crt"));
  });
  EXPECT_FALSE(ts->listenError()) << ts->listenError().Text();
  return ts;
}

struct Ran {
  int code = -1;
  std::string out;
};

Ran run(std::vector<std::string> argv) {
  auto r = proc::Run(
      proc::Command{std::move(argv), {"PATH=/usr/bin:/bin", "HOME=/nonexistent"}, "", 30s, 1 << 16});
  if (!r.ok()) return {-1, r.error().Text()};
  return {r->exit_code, r->output};
}

// openssl s_client to addr with args; its exit code and output.
Ran sClient(const std::string& addr, std::vector<std::string> args) {
  std::vector<std::string> argv{testsupport::Program("openssl"), "s_client", "-connect", addr, "-brief"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

struct Suite {
  std::string name;
  std::string pair;    // the server's key: "rsa" or "ec"
  std::string cipher;  // as openssl names it
  bool offered;
};

class TLS12 : public ::testing::TestWithParam<Suite> {};

TEST_P(TLS12, OnlyForwardSecretAEADSuites) {
  const Suite& c = GetParam();
  auto ts = serving(c.pair);
  testsupport::LogCapture log;
  Ran r = sClient(ts->addr(), {"-tls1_2", "-cipher", c.cipher});
  if (c.offered) {
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("Ciphersuite: " + c.cipher), std::string::npos) << r.out;
    return;
  }
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_TRUE(log.WaitFor("mcp: refused the TLS handshake of 127.0.0.1:")) << r.out;
  EXPECT_TRUE(log.Has(": no shared cipher")) << testing::PrintToString(log.Messages());
}

INSTANTIATE_TEST_SUITE_P(Suites, TLS12,
                         ::testing::Values(
                             // Key exchange by RSA: no forward secrecy.
                             Suite{"rsaKeyExchangeGCM", "rsa", "AES128-GCM-SHA256", false},
                             Suite{"rsaKeyExchangeCBC", "rsa", "AES256-SHA", false},
                             // CBC with SHA-1 or SHA-2 MACs, even with ECDHE.
                             Suite{"ecdheRSACBCSHA1", "rsa", "ECDHE-RSA-AES128-SHA", false},
                             Suite{"ecdheRSACBCSHA384", "rsa", "ECDHE-RSA-AES256-SHA384", false},
                             Suite{"ecdheECDSACBCSHA1", "ec", "ECDHE-ECDSA-AES256-SHA", false},
                             // Finite-field Diffie-Hellman is not offered either.
                             Suite{"dheRSAGCM", "rsa", "DHE-RSA-AES128-GCM-SHA256", false},
                             Suite{"ecdheRSAAES128GCM", "rsa", "ECDHE-RSA-AES128-GCM-SHA256", true},
                             Suite{"ecdheRSAAES256GCM", "rsa", "ECDHE-RSA-AES256-GCM-SHA384", true},
                             Suite{"ecdheRSAChaCha", "rsa", "ECDHE-RSA-CHACHA20-POLY1305", true},
                             Suite{"ecdheECDSAAES128GCM", "ec", "ECDHE-ECDSA-AES128-GCM-SHA256", true},
                             Suite{"ecdheECDSAAES256GCM", "ec", "ECDHE-ECDSA-AES256-GCM-SHA384", true},
                             Suite{"ecdheECDSAChaCha", "ec", "ECDHE-ECDSA-CHACHA20-POLY1305", true}),
                         [](const auto& info) { return info.param.name; });

// A TLS client of OpenSSL's own at version v: whether a session came back
// that could be resumed, and whether offering it on a second connection
// resumed it.
struct Resumption {
  bool resumable = false;
  bool resumed = false;
};

int dial(const std::string& addr) {
  int fd = testsupport::DialTCP(addr);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

Resumption tryResuming(const std::string& addr, int version) {
  Resumption out;
  ossl::SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT);
  ossl::SSLSessionPtr kept;
  for (int round = 0; round < 2; ++round) {
    int fd = dial(addr);
    if (fd < 0) return out;
    ossl::SSLPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (kept) SSL_set_session(ssl.get(), kept.get());
    if (SSL_connect(ssl.get()) == 1) {
      if (round == 1) out.resumed = SSL_session_reused(ssl.get()) == 1;
      // A whole answer: in TLS 1.3 any ticket comes before it.
      const std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      SSL_write(ssl.get(), req.data(), static_cast<int>(req.size()));
      char buf[4096];
      while (SSL_read(ssl.get(), buf, sizeof buf) > 0) {
      }
      if (round == 0) {
        kept.reset(SSL_get1_session(ssl.get()));
        out.resumable = kept && SSL_SESSION_is_resumable(kept.get()) == 1;
      }
    }
    ssl.reset();
    ::close(fd);
  }
  ERR_clear_error();
  return out;
}

TEST(TLS, NoSessionIsOfferedForResuming) {
  auto ts = serving("ec");
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    Resumption r = tryResuming(ts->addr(), version);
    EXPECT_FALSE(r.resumable);
    EXPECT_FALSE(r.resumed);
  }
  // The openssl command sees no ticket either.
  Ran r = run({testsupport::Program("openssl"), "s_client", "-connect", ts->addr(), "-tls1_2"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out.find("TLS session ticket lifetime hint"), std::string::npos) << r.out;
}

TEST(TLS, TheClientsOfTheFleetConnectWithTLS12) {
  for (const std::string pair : {"rsa", "ec"}) {
    SCOPED_TRACE(pair);
    auto ts = serving(pair);
    const std::string url = "https://" + ts->addr() + "/healthz";

    Ran r = sClient(ts->addr(), {"-tls1_2"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("Protocol version: TLSv1.2"), std::string::npos) << r.out;
    r = sClient(ts->addr(), {});
    EXPECT_NE(r.out.find("Protocol version: TLSv1.3"), std::string::npos) << r.out;
    // A master presenting its certificate.
    r = sClient(ts->addr(), {"-tls1_2", "-cert", pki().crt("m1"), "-key", pki().key("m1")});
    EXPECT_EQ(r.code, 0) << r.out;

    r = run({testsupport::CurlPath(), "-sk", "--max-time", "10", "--tlsv1.2", "--tls-max", "1.2", url});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, R"({"status":"ok"})");

    // node's own TLS, which the MCP SDK's clients use.
    const std::string script =
        "const https = require('https');"
        "https.get(process.argv[1], {rejectUnauthorized: false, maxVersion: 'TLSv1.2'}, (res) => {"
        "  console.log(res.statusCode, res.socket.getProtocol(), res.socket.getCipher().name);"
        "  res.resume();"
        "}).on('error', (e) => { console.log('error', e.message); process.exit(1); });";
    r = run({testsupport::Program("node"), "-e", script, url});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.rfind("200 TLSv1.2 ECDHE-", 0), 0u) << r.out;
  }
}

TEST(TLS, NginxProxiesWithTLS12) {
  auto ts = serving("rsa");
  testsupport::TempDir dir;
  int port = testsupport::FreePort();
  ASSERT_NE(port, 0);
  const std::string proxy = "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                            ";\n    location / {\n      proxy_pass https://" + ts->addr() +
                            ";\n      proxy_ssl_protocols TLSv1.2;\n      proxy_ssl_certificate " +
                            pki().crt("m1") + ";\n      proxy_ssl_certificate_key " + pki().key("m1") +
                            ";\n    }\n  }\n";
  testsupport::Nginx nginx(dir.path(), pki().crt("ec"), pki().key("ec"), proxy);
  std::string out;
  ASSERT_TRUE(nginx.Start(&out)) << out;
  Ran r = run({testsupport::CurlPath(), "-s", "--max-time", "10",
               "http://127.0.0.1:" + std::to_string(port) + "/healthz"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, R"({"status":"ok"})") << dir.Read("error.log");
}

}  // namespace
}  // namespace mcp
