/*
 * Checks token comparison, the choice between file and inline sources, and the labels taken from a
 * header. Each test walks a table of cases, with the input itself or a case name printed on
 * failure. The source cases go through NewValidatorFromConfig, which reaches both other factories,
 * and use real files in a temporary directory.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

#include "testsupport/tempdir.h"

namespace auth {
namespace {

TEST(Validator, Comparison) {
  auto v = NewValidatorFromString("  s3cret-token\n");
  ASSERT_TRUE(v.ok());
  struct Case {
    std::string presented;
    bool want;
  };
  // The configured value had blanks and a newline around it, so both sides are trimmed here.
  // U+3000 is a space outside ASCII. "S3cret-token" has the right length, so it gets past the
  // length check and fails on its bytes.
  const Case cases[] = {
      {"s3cret-token", true},   {" \ts3cret-token \u3000", true}, {"s3cret-toke", false},
      {"s3cret-tokenX", false}, {"S3cret-token", false},          {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ((*v)->Valid(c.presented), c.want) << c.presented;
  EXPECT_FALSE(Valid(nullptr, "s3cret-token"));
}

TEST(Validator, Sources) {
  testsupport::TempDir dir;
  dir.Write("lines", "\n\n  tok-one  \r\nsecond line\n");
  dir.Write("blank", " \n\t\n");
  // The file name ends in a blank: trimming the path would look for "spaced", which does not
  // exist.
  dir.Write("spaced ", "tok-spaced\n");

  struct Case {
    std::string name;
    std::string token;
    std::string file;
    std::string err;    // empty: built
    std::string valid;  // a token it accepts
  };
  const Case cases[] = {
      {"first_line_after_blank_lines", "", dir.Sub("lines"), "", "tok-one"},
      {"file_wins_over_inline", "inline", dir.Sub("lines"), "", "tok-one"},
      {"path_is_not_trimmed", "", dir.Sub("spaced "), "", "tok-spaced"},
      {"blank_path_falls_back", "inline", "   ", "", "inline"},
      {"blank_file", "", dir.Sub("blank"),
       "auth: empty token: auth.tokenFile " + dir.Sub("blank") +
           " holds no token; write the token on its first line",
       ""},
      {"missing_file", "", dir.Sub("none"),
       "auth.tokenFile " + dir.Sub("none") +
           " does not exist; point auth.tokenFile at a regular file of at most 65536 bytes that holds the "
           "bearer "
           "token on its first line and that this agent's user can read",
       ""},
      {"empty_inline", " \t", "", "auth: empty token", ""},
  };
  for (const auto& c : cases) {
    auto v = NewValidatorFromConfig(c.token, c.file);
    if (!c.err.empty()) {
      // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed
      // result.
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_EQ(v.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().Text();
    EXPECT_TRUE((*v)->Valid(c.valid)) << c.name;
    // One byte more must fail, which also shows that nothing after the first line's token was
    // kept.
    EXPECT_FALSE((*v)->Valid(c.valid + "x")) << c.name;
  }
}

TEST(TokenLabels, IdAndFingerprint) {
  struct Case {
    std::string header;
    std::string id;
  };
  // The id stops at the first dot, so "rest.more" is left out whole. A missing dot, an empty id
  // and an unknown prefix each give an empty id.
  const Case cases[] = {
      {"Bearer quorvane_ab12.rest.more", "quorvane_ab12"},
      {"Bearer tkv_x9.rest", "tkv_x9"},
      {"bearer tkv_x9.rest", "tkv_x9"},
      {" BEARER  tkv_x9.rest ", "tkv_x9"},
      {"tkv_x9.rest", "tkv_x9"},
      {"quorvane_nodot", ""},
      {"quorvane_.rest", ""},
      {"Bearer plain-token", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenID(c.header), c.id) << c.header;

  // SHA-256("abc") begins ba7816bf8f01. One token has one fingerprint,
  // however its scheme is written.
  for (const char* header :
       {"abc", "Bearer abc", "bearer abc", " Bearer abc", "BEARER \tabc ", "bEaReR abc"}) {
    EXPECT_EQ(TokenFingerprint(header), "ba7816bf8f01") << header;
  }
  // "Bearerabc" is hashed whole as a bare token, so its fingerprint differs from that of "abc".
  EXPECT_NE(TokenFingerprint("Bearerabc"), "ba7816bf8f01") << "no scheme without its blank";
  EXPECT_EQ(TokenFingerprint(""), "");
  EXPECT_EQ(TokenFingerprint(" \t"), "");
}

}  // namespace
}  // namespace auth
