#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    data += static_cast<char>(i * 37);
    auto back = DecodeBase64(EncodeBase64(data));
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, data);
  }
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
}

struct Case {
  std::string name, in, want, err;
};

class Decode : public ::testing::TestWithParam<Case> {};

TEST_P(Decode, Reads) {
  const Case& c = GetParam();
  auto got = DecodeBase64(c.in);
  if (c.err.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    ::testing::Values(Case{"empty", "", "", ""}, Case{"line_breaks", "Zm9v\r\nYmFy\n", "foobar", ""},
                      Case{"padded", "Zm8=", "fo", ""},
                      Case{"blank_inside", "Zm9v YmFy", "", "illegal base64 data at input byte 4"},
                      Case{"blank_around", " Zm9v", "", "illegal base64 data at input byte 0"},
                      Case{"missing_padding", "Zm8", "", "illegal base64 data at input byte 3"},
                      Case{"url_alphabet", "Zm-v", "", "illegal base64 data at input byte 2"},
                      Case{"data_after_padding", "Zm8=Zm8=", "", "illegal base64 data at input byte 4"},
                      Case{"stray_bits", "Zm9=", "", "illegal base64 data at input byte 3"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace base
