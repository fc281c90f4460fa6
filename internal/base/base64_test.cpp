/*
 * Checks base64 decoding against a table of texts, then encoding by round trip. Each table row
 * runs as its own test and expects either exact bytes or the exact error text, so the reported
 * offset is pinned along with the refusal. A round trip alone would pass if encoder and decoder
 * shared a mistake; the fixed strings here rule that out.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct Case {
  const char* name;
  Base64Form form;
  std::string text;
  std::string want;  // the bytes, or the error's text when bad
  bool bad = false;
};

class DecodeBase64Test : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeBase64Test, DecodesOrNamesTheByte) {
  const Case& c = GetParam();
  auto got = DecodeBase64(c.text, c.form);
  if (c.bad) {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Text(), c.want);
  } else {
    // ASSERT stops the test here on failure, since dereferencing a Result that holds an error
    // throws.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// A text cut short is reported at its length, 6 for "Zm9vYg", but a lone last character at its own
// index, 4 for "Zm9vY". The row names become part of the test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, DecodeBase64Test,
    ::testing::Values(
        Case{"std_whole", kBase64Std, "Zm9vYmFy", "foobar"},
        Case{"std_one_fill", kBase64Std, "Zm9vYmE=", "fooba"},
        Case{"std_two_fill", kBase64Std, "Zm9vYg==", "foob"}, Case{"std_empty", kBase64Std, "", ""},
        Case{"std_fill_required", kBase64Std, "Zm9vYg", "illegal base64 data at input byte 6", true},
        Case{"std_lone_char", kBase64Std, "Zm9vY", "illegal base64 data at input byte 4", true},
        Case{"std_data_after_fill", kBase64Std, "Zg==Zg==", "illegal base64 data at input byte 4", true},
        Case{"std_fill_too_early", kBase64Std, "Z===", "illegal base64 data at input byte 1", true},
        Case{"std_url_alphabet", kBase64Std, "-_-_", "illegal base64 data at input byte 0", true},
        Case{"std_space_refused", kBase64Std, "Zm9v Yg==", "illegal base64 data at input byte 4", true},
        Case{"text_lines", kBase64Text, "Zm9v\r\nYmFy\n  Zg==\n", "foobarf"},
        Case{"text_space_after_fill", kBase64Text, "Zg==\n\t ", "f"},
        Case{"text_data_after_fill", kBase64Text, "Zg==\nZg==", "illegal base64 data at input byte 5", true},
        Case{"url_unpadded", kBase64URL, "-_8", "\xfb\xff"},
        Case{"url_fill_refused", kBase64URL, "Zg==", "illegal base64url data at input byte 2", true},
        Case{"url_std_alphabet", kBase64URL, "+/", "illegal base64url data at input byte 0", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeBase64Test, RoundTripsEveryLengthInEachForm) {
  std::string bytes;
  for (int n = 0; n < 40; ++n) {
    for (Base64Form form : {kBase64Std, kBase64URL}) {
      std::string text = EncodeBase64(bytes, form);
      // Without fill, 1 byte gives 2 characters, 2 give 3 and 3 give 4, so the length divides by
      // four only when n divides by three.
      EXPECT_EQ(text.size() % 4 == 0, form.padded || n % 3 == 0) << n;
      auto back = DecodeBase64(text, form);
      ASSERT_TRUE(back.ok()) << n << " " << text;
      EXPECT_EQ(*back, bytes);
    }
    bytes += static_cast<char>(0xff - n * 7);
  }
  EXPECT_EQ(EncodeBase64("\xfb\xff"), "+/8=");
  EXPECT_EQ(EncodeBase64("\xfb\xff", kBase64URL), "-_8");
}

}  // namespace
}  // namespace base
