/*
 * Tests the bundle edits as plain functions on strings, with no store or files. Each table entry
 * is parsed by bundleBlocks and passed to cutBlocks, and the result is compared byte for byte. The
 * last checks cover edits that find nothing to do.
 */
#include <gtest/gtest.h>

#include "host/truststore/ops.h"
#include "host/truststore/testing/certs.h"

namespace truststore {
namespace {

using testing::CA;
using testing::Make;

// Cutting a certificate takes exactly its blocks, from "-----BEGIN " to the
// end of the END line, and keeps every other byte.
TEST(CutBlocks, TakesExactlyTheCertificatesBlocks) {
  auto mine = Make(CA("Mine"));
  auto other = Make(CA("Other"));
  // Turns each line break into CR LF, to show that blocks are found and cut whole with either
  // ending.
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // Drops the final line break, so the block ends where the bundle does.
  std::string noBreak = mine.pem.substr(0, mine.pem.size() - 1);
  std::string malformed = "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name, bundle, want;
  };
  std::vector<Case> cases = {
      {"comments_stay", "# Mine\n" + mine.pem + "\n# Other\n" + other.pem, "# Mine\n\n# Other\n" + other.pem},
      {"every_copy", mine.pem + other.pem + mine.pem, other.pem},
      {"crlf", crlf("# a\n" + mine.pem + other.pem), crlf("# a\n" + other.pem)},
      {"last_without_break", other.pem + noBreak, other.pem},
      {"malformed_block_before_stays", malformed + mine.pem, malformed},
      {"other_types_pass", "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" + mine.pem,
       "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n"},
  };
  for (const auto& c : cases) {
    auto got = cutBlocks(mine.cert.DER())(c.bundle, bundleBlocks(c.bundle));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // No value means no change, so editBundle does not write the file. In the second check the line
  // endings differ, yet the DER is equal and counts as present.
  EXPECT_FALSE(cutBlocks(mine.cert.DER())(other.pem, bundleBlocks(other.pem)).has_value());
  EXPECT_FALSE(appendBlock(mine.cert, mine.pem)(crlf(mine.pem), bundleBlocks(crlf(mine.pem))).has_value());
}

}  // namespace
}  // namespace truststore
