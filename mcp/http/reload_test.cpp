// The serving certificate looked at again during handshakes, with a clock
// the test moves: what is read, what is parsed, what is logged, and that a
// pair that does not load never replaces the one in use.
#include "mcp/http/reload.h"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/ossl/x509.h"
#include "testsupport/logcapture.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace mcphttp {
namespace {

using namespace std::chrono_literals;

const std::string kCertRemedy =
    "point mcp.tlsCert (or QUORVANE_TLS_CERT) at a regular file of at most 262144 bytes that holds the PEM "
    "certificate, followed by its chain, and that this agent's user can read";
const std::string kKeyRemedy =
    "point mcp.tlsKey (or QUORVANE_TLS_KEY) at a regular file of at most 262144 bytes that holds the PEM "
    "private key and that this agent's user can read";

struct Fixture {
  testsupport::TempDir dir;
  std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
  std::vector<std::string> logged;
  std::shared_ptr<CertReloader> r;

  Fixture() {
    testsupport::ServerCert("agent-a").Write(dir.Sub("a.crt"), dir.Sub("a.key"));
    testsupport::ServerCert("agent-b").Write(dir.Sub("b.crt"), dir.Sub("b.key"));
    Use("a.crt", "a.key");
    base::SetLogSink([this](std::string_view l) { logged.push_back(testsupport::LogMessage(l)); });
    auto made = CertReloader::New(dir.Sub("cert.pem"), dir.Sub("key.pem"), [this] { return t; });
    EXPECT_TRUE(made.ok()) << made.error().Text();
    if (made.ok()) r = *made;
  }
  ~Fixture() { base::SetLogSink({}); }

  void Use(const std::string& cert, const std::string& key) {
    if (!cert.empty()) dir.Write("cert.pem", dir.Read(cert));
    if (!key.empty()) dir.Write("key.pem", dir.Read(key), 0600);
  }
  // The common name served after the clock moved on by d.
  std::string Served(std::chrono::nanoseconds d = 1s) {
    t += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    return ossl::NameValue(X509_get_subject_name(r->Get()->leaf.get()), NID_commonName);
  }
};

TEST(CertReloader, LooksAtMostOnceASecond) {
  Fixture f;
  ASSERT_TRUE(f.r);
  EXPECT_EQ(f.Served(), "agent-a");  // unchanged files: read, not parsed, nothing logged
  f.Use("b.crt", "b.key");
  EXPECT_EQ(f.Served(500ms), "agent-a");
  EXPECT_EQ(f.Served(499ms), "agent-a");
  EXPECT_EQ(f.Served(1ms), "agent-b");
  EXPECT_TRUE(f.logged.empty()) << f.logged.front();
}

TEST(CertReloader, ABadPairKeepsTheLastGoodOne) {
  Fixture f;
  ASSERT_TRUE(f.r);
  const std::string bad =
      "mcp: keeping the last good certificate: the new pair does not load: private key does not "
      "match public key";
  // The new certificate is written before its key.
  f.Use("b.crt", "");
  EXPECT_EQ(f.Served(), "agent-a");
  ASSERT_EQ(f.logged, std::vector<std::string>{bad});
  EXPECT_EQ(f.Served(), "agent-a");  // the same contents are not parsed again
  EXPECT_EQ(f.logged.size(), 1u);
  f.Use("", "b.key");
  EXPECT_EQ(f.Served(), "agent-b");
  // Writing back contents that failed before is not parsed, nor logged.
  f.Use("b.crt", "a.key");
  EXPECT_EQ(f.Served(), "agent-b");
  EXPECT_EQ(f.logged.size(), 1u);

  // A file that cannot be read is logged once while it stays so, and again
  // when the reason changes or when it comes back after a good look.
  const std::string missing =
      "mcp: keeping the last good certificate: mcp: tls certificate: the TLS certificate " +
      f.dir.Sub("cert.pem") + " does not exist; " + kCertRemedy;
  const std::string oversized =
      "mcp: keeping the last good certificate: mcp: tls certificate: the TLS "
      "certificate " +
      f.dir.Sub("cert.pem") + " is larger than 262144 bytes; " + kCertRemedy;
  std::filesystem::remove(f.dir.Sub("cert.pem"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.Served(), "agent-b");
  ASSERT_EQ(f.logged.size(), 2u);
  EXPECT_EQ(f.logged[1], missing);
  f.dir.Write("cert.pem", std::string(262145, 'x'));
  EXPECT_EQ(f.Served(), "agent-b");
  EXPECT_EQ(f.Served(), "agent-b");
  ASSERT_EQ(f.logged.size(), 3u);
  EXPECT_EQ(f.logged[2], oversized);
  f.Use("b.crt", "");
  EXPECT_EQ(f.Served(), "agent-b");
  std::filesystem::remove(f.dir.Sub("cert.pem"));
  EXPECT_EQ(f.Served(), "agent-b");
  EXPECT_EQ(f.Served(), "agent-b");
  ASSERT_EQ(f.logged.size(), 4u);
  EXPECT_EQ(f.logged[3], missing);
}

TEST(CertReloader, MissingKeyAtStart) {
  testsupport::TempDir dir;
  testsupport::ServerCert("agent-a").Write(dir.Sub("a.crt"), dir.Sub("a.key"));
  auto r = CertReloader::New(dir.Sub("a.crt"), dir.Sub("missing.key"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "mcp: tls key: the TLS key " + dir.Sub("missing.key") + " does not exist; " + kKeyRemedy);
}

// A key its group or others may read is served (deployments may share it
// with a group) and warned about once for each mode it is seen in; a key
// that is no regular file is refused before a byte is read.
TEST(CertReloader, ASharedKeyIsServedAndWarnedAbout) {
  Fixture f;
  ASSERT_TRUE(f.r);
  const std::string key = f.dir.Sub("key.pem");
  auto warning = [&](const char* mode) {
    return "mcp: WARNING the TLS key " + key + " may be read by its group or others (mode " + mode +
           "); it should be 0600";
  };
  f.Use("b.crt", "b.key");
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  EXPECT_EQ(f.Served(), "agent-b");
  EXPECT_EQ(f.Served(), "agent-b");
  ASSERT_EQ(f.logged, std::vector<std::string>{warning("0640")});
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  EXPECT_EQ(f.Served(), "agent-b");
  ASSERT_EQ(f.logged.size(), 2u);
  EXPECT_EQ(f.logged[1], warning("0644"));
  // Owner's alone again, then shared again: warned again.
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_EQ(f.Served(), "agent-b");
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  EXPECT_EQ(f.Served(), "agent-b");
  ASSERT_EQ(f.logged.size(), 3u);
  EXPECT_EQ(f.logged[2], warning("0640"));

  testsupport::TempDir dir;
  testsupport::ServerCert("agent-a").Write(dir.Sub("a.crt"), dir.Sub("a.key"));
  ASSERT_EQ(::chmod(dir.Sub("a.key").c_str(), 0644), 0);
  auto shared = CertReloader::New(dir.Sub("a.crt"), dir.Sub("a.key"));
  ASSERT_TRUE(shared.ok()) << shared.error().Text();
  ASSERT_EQ(f.logged.size(), 4u);
  EXPECT_EQ(f.logged[3], "mcp: WARNING the TLS key " + dir.Sub("a.key") +
                             " may be read by its group or others (mode 0644); it should be 0600");
  ASSERT_EQ(::mkfifo(dir.Sub("fifo.key").c_str(), 0600), 0);
  auto fifo = CertReloader::New(dir.Sub("a.crt"), dir.Sub("fifo.key"));
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().Text(), "mcp: tls key: the TLS key " + dir.Sub("fifo.key") +
                                     " is a named pipe, not a regular file; " + kKeyRemedy);
}

}  // namespace
}  // namespace mcphttp
