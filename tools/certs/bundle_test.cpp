// cert.authority_bundle through its registered handler: the archive read by
// tar and checked with sha256sum, its headers, and the plan's findings.
#include <cstdio>
#include <functional>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/fsutil/files.h"
#include "pki/authority.h"
#include "pki/files.h"
#include "testsupport/nonfiles.h"
#include "tools/certs/crl.h"
#include "tools/certs/distrust.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::argsText;
using testing::Fixture;
using testing::str;

// Starts each test with an authority in place and an empty journal, so that a line found later
// comes from the call under test.
class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = f.call("cert.authority_ensure", "{}");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    f.journal.clear();
  }
  // Lists are published under the issuer ID of the intermediate, which is read from the authority
  // because it differs from run to run.
  std::string listPath() {
    auto a = pki::Open(f.cd.authorityDir);
    EXPECT_TRUE(a.ok());
    return f.cd.publicDir + "/crl/" + pki::IssuerID(a->Intermediate) + ".crl";
  }
  Fixture f;
};

TEST_F(Bundle, APlainTarOfPublicFilesWithChecksums) {
  auto r = f.call("cert.authority_bundle", "{}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(f.journal.empty());
  EXPECT_EQ(r->at("warnings").as_array().size(), 0u);
  const std::string name = str(r->at("filename"));
  EXPECT_TRUE(name.starts_with("quorvane-authority-box-") && name.ends_with(".tar")) << name;
  // The date depends on the day of the run, so only the length is compared: eight digits, whatever
  // they are.
  EXPECT_EQ(name.size(), std::string("quorvane-authority-box-20260101.tar").size()) << name;
  auto tar = base::DecodeBase64(str(r->at("base64")));
  ASSERT_TRUE(tar.ok());
  ASSERT_FALSE(fsutil::WriteFileAtomic(f.work() + "/b.tar", *tar, 0644));

  // Every header is plain USTAR: no extended header of any kind.
  for (size_t at = 0; at + 512 <= tar->size();) {
    std::string_view h(tar->data() + at, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) break;
    // Magic and version sit at offset 257. The literal is split because "\000" would be read as
    // one octal escape, and the length is given because the text holds a zero byte.
    EXPECT_EQ(h.substr(257, 8), std::string_view("ustar\0"
                                                 "00",
                                                 8))
        << "header at " << at;
    // '0' is a regular file and '5' a directory; an extended header would show another type, such
    // as 'x'.
    EXPECT_TRUE(h[156] == '0' || h[156] == '5') << "type " << h[156] << " at " << at;
    // The size is eleven octal digits at offset 124, and the data is padded to full 512-byte
    // blocks: 700 bytes take 1024, so the next header is 1536 further on.
    const size_t size = std::stoul(std::string(h.substr(124, 11)), nullptr, 8);
    at += 512 + (size + 511) / 512 * 512;
  }
  const std::string listing = f.sh("tar -tvf b.tar");
  const auto& files = r->at("files").as_array();
  ASSERT_GE(files.size(), 8u);
  EXPECT_EQ(files[0].at("path"), "README.txt");
  EXPECT_EQ(files[1].at("path"), "root/quorvane-root.crt");
  // Index 5 follows the README and four root formats.
  EXPECT_EQ(files[5].at("what"), "the intermediate that signs today");
  EXPECT_EQ(str(files.back().at("path")).substr(0, 4), "crl/");
  for (const auto& line : {"drwxr-xr-x root/wheel ", "-rw-r--r-- root/wheel "}) {
    EXPECT_NE(listing.find(line), std::string::npos) << listing;
  }
  EXPECT_EQ(listing.find("README.txt/"), std::string::npos);
  EXPECT_NE(listing.find(" root/\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" intermediates/\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" crl/\n"), std::string::npos) << listing;

  f.sh("mkdir x && cd x && tar -xf ../b.tar && grep -E '^[0-9a-f]{64}  ' README.txt | sha256sum -c --quiet");
  // One less than the files in the reply, as the README has no line for itself.
  EXPECT_EQ(f.sh("cd x && grep -cE '^[0-9a-f]{64}  ' README.txt"), std::to_string(files.size() - 1) + "\n");
  EXPECT_EQ(f.sh("cd x && grep -rl 'PRIVATE KEY' . || true"), "");
  // openssl verify checks the first certificate of the file, here an intermediate, as the root
  // comes last.
  EXPECT_EQ(f.sh("cd x && openssl verify -CAfile root/quorvane-root.crt chain.pem"), "chain.pem: OK\n");
  EXPECT_EQ(str(files[0].at("sha256")), sha256Hex(*fsutil::ReadFile(f.work() + "/x/README.txt")));
}

// The cases share one fixture and build on each other, so their order matters: the clock stays ten
// days ahead after the first, "bad" puts a file back where "missing" removed it, and "off" comes
// last because listPath needs publicDir.
TEST_F(Bundle, ListsMissingBadOrOffAreWarnings) {
  // The pipe's writing end stays open until the loop is over, so a reader that waited would see no
  // end of file; -1 means it was never opened.
  int writer = -1;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string id;
    bool carried;  // whether the list is still in the bundle
  };
  const std::vector<Case> cases{
      {"stale", [&] { f.cd.now = [] { return base::Time::Now().Add(std::chrono::hours(24 * 10)); }; },
       "list-stale", true},
      {"missing", [&] { std::remove(listPath().c_str()); }, "list-missing", false},
      {"bad", [&] { ASSERT_FALSE(fsutil::WriteFileAtomic(listPath(), "junk", 0644)); }, "list-bad", false},
      // A named pipe whose writer never writes: refused as what it is,
      // never waited on.
      {"pipe",
       [&] {
         std::remove(listPath().c_str());
         writer = testsupport::FifoWithWriter(listPath());
       },
       "list-missing", false},
      {"off", [&] { f.cd.publicDir.clear(); }, "no-lists", false},
  };
  for (const auto& c : cases) {
    c.arrange();
    // A new Certs is built from f.cd on each pass, after arrange has changed it.
    auto r = authorityBundle(certcore::Certs(f.d, f.cd), nullptr);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    ASSERT_EQ(r->Warnings.size(), 1u) << c.name;
    EXPECT_EQ(r->Warnings[0].ID, c.id) << c.name << ": " << r->Warnings[0].Message;
    // Lists are added last, so when none is carried the last file is chain.pem.
    EXPECT_EQ(r->Files.back().Path.substr(0, 4) == "crl/", c.carried) << c.name;
  }
  if (writer >= 0) ::close(writer);
}

// The refused call leaves one journal line. The preflight of the same tool and the call with an
// argument it does not take add none, hence still one at the end.
TEST(BundleRefused, NoAuthorityAndArguments) {
  Fixture f;
  auto r = f.call("cert.authority_bundle", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "refused: this installation has no certificate authority yet");
  ASSERT_EQ(f.journal.size(), 1u);
  EXPECT_NE(f.journal[0].find("tool=cert.authority_bundle target=\"authority\""), std::string::npos);
  auto p = f.call("cert.preflight", R"({"action":"cert.authority_bundle"})");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(str(p->at("blockers").at(0).at("id")), "no-authority");
  EXPECT_FALSE(f.call("cert.authority_bundle", R"({"dry_run":true})").ok());
  EXPECT_EQ(f.journal.size(), 1u);
}

TEST(BundleForms, SafeHostAndTheSizeLimit) {
  EXPECT_EQ(safeHost("my_box one.example-1"), "myboxone.example-1");
  EXPECT_EQ(safeHost("_ _"), "");
  // 16777216 bytes of data, a 512-byte header and 1024 closing bytes make 16778752: the data alone
  // would fit, the archive does not.
  auto big = writeTar({{"a", "", std::string(kMaxBundleBytes, 'x')}}, base::Time::FromUnix(0));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().Text().starts_with("the bundle would be 1677")) << big.error().Text();
  EXPECT_TRUE(big.error().Text().ends_with(" bytes, more than 16777216")) << big.error().Text();
}

}  // namespace
}  // namespace tools::certs
