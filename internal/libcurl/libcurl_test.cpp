/*
 * Loads the real library, checks that a second Load gives the same table, and sets up and frees a
 * handle without making a transfer.
 */
#include "internal/libcurl/libcurl.h"

#include <gtest/gtest.h>

namespace libcurl {
namespace {

TEST(Load, ResolvesOnceAndWorks) {
  auto api = Load();
  ASSERT_TRUE(api.ok()) << api.error().Text();
  EXPECT_EQ(*Load(), *api);  // the same table every time
  CURL* h = (*api)->easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ((*api)->easy_setopt(h, CURLOPT_URL, "https://example.invalid/"), CURLE_OK);
  EXPECT_STREQ((*api)->easy_strerror(CURLE_OK), "No error");
  (*api)->easy_cleanup(h);
}

}  // namespace
}  // namespace libcurl
