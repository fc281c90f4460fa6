// The peer record of a certificate, with the openssl command as the judge of
// its fingerprint.
#include "mcp/http/peer.h"

#include <gtest/gtest.h>

#include "testsupport/http.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace mcphttp {
namespace {

// No issuer is passed to Issue, and the record is expected to name the certificate's own subject
// as issuer. The alternative names go in mixed by kind, so the record's order has to come from
// PeerFromCert.
TEST(Peer, RecordOfACertificate) {
  testsupport::TempDir dir;
  testsupport::Cert made =
      testsupport::Issue({.subject = {{"O", "Fleet"}, {"CN", "peer-one"}},
                          .serial = 4242,
                          .sans = {"email:ops@fleet.example", "DNS:b.fleet.example", "IP:10.0.0.1",
                                   "URI:spiffe://fleet/m1", "DNS:a.fleet.example"}});
  made.Write(dir.Sub("p.crt"));
  auto cert = testsupport::ReadCert(dir.Sub("p.crt"));
  ASSERT_TRUE(cert);
  Peer p = PeerFromCert(cert.get());
  EXPECT_EQ(p.CommonName, "peer-one");
  EXPECT_EQ(p.Serial, "4242");
  EXPECT_EQ(p.Issuer, "peer-one");
  // Within one kind the certificate's order stays: b before a, not sorted.
  EXPECT_EQ(p.SANs, (std::vector<std::string>{"b.fleet.example", "a.fleet.example", "spiffe://fleet/m1",
                                              "ops@fleet.example"}));
  // The same digest the openssl command shows, in lower-case hex.
  std::string shown =
      testsupport::OpenSSL(dir.path(), {"x509", "-in", "p.crt", "-noout", "-fingerprint", "-sha256"});
  std::string want;
  // Reading starts past the '=' because the label before it also holds hex characters. Colons and
  // the line end drop out, so "AB:0C" becomes "ab0c".
  for (char c : shown.substr(shown.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) want += static_cast<char>(std::tolower(c));
  }
  EXPECT_EQ(p.Fingerprint, want);
  EXPECT_EQ(PeerString(&p), "peer-one (" + want.substr(0, 12) + ")");
  // Without a name the whole fingerprint is returned, not its first 12 digits.
  p.CommonName.clear();
  EXPECT_EQ(PeerString(&p), want);
  EXPECT_EQ(PeerString(nullptr), "anonymous");
}

}  // namespace
}  // namespace mcphttp
