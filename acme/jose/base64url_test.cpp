/*
 * Pins the encoding in both directions and the exact byte each refusal reports.
 */
#include "acme/jose/base64url.h"

#include <gtest/gtest.h>

namespace jose {
namespace {

// The inputs cover each remainder modulo three. The bytes fb ff bf split into 62, 63, 62, 63, the
// two characters that differ from standard base64.
TEST(Base64URL, RoundTrips) {
  struct Case {
    std::string bytes, text;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"f", "Zg"},
           {"fo", "Zm8"},
           {"foo", "Zm9v"},
           {"foob", "Zm9vYg"},
           {std::string("\xfb\xff\xbf", 3), "-_-_"},
           {std::string("\0\0", 2), "AAA"},
       }) {
    EXPECT_EQ(Base64URL(c.bytes), c.text);
    auto back = DecodeBase64URL(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().Text();
    EXPECT_EQ(*back, c.bytes);
  }
}

// Lone trailing characters, as in "Zm9vY", are legal in themselves but too few to make a byte, so
// the last position is reported.
TEST(Base64URL, RefusesWhatIsNotUnpaddedURLSafe) {
  struct Case {
    std::string text, err;
  };
  for (const Case& c : std::vector<Case>{
           {"Zg==", "illegal base64url data at input byte 2"},
           {"Zm8=", "illegal base64url data at input byte 3"},
           {"+/+/", "illegal base64url data at input byte 0"},
           {"Zm9v Yg", "illegal base64url data at input byte 4"},
           {"Zm9vY", "illegal base64url data at input byte 4"},
           {"Z", "illegal base64url data at input byte 0"},
       }) {
    auto got = DecodeBase64URL(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text(), c.err) << c.text;
  }
}

}  // namespace
}  // namespace jose
