#include "internal/ossl/digest.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ossl {
namespace {

// The published SHA-256 test vectors: the empty input and "abc".
constexpr std::string_view kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(SHA256, PublishedVectorsInEveryForm) {
  EXPECT_EQ(SHA256Hex(""), kEmpty);
  EXPECT_EQ(SHA256Hex("abc"), kABC);
  EXPECT_EQ(SHA256Sum("abc").size(), 32u);
  EXPECT_EQ(base::Hex(SHA256Sum("abc")), kABC);
  std::string upper = SHA256Hex("abc", base::HexCase::kUpper, ':');
  EXPECT_EQ(upper.size(), 95u);
  EXPECT_EQ(upper.substr(0, 12), "BA:78:16:BF:");
  EXPECT_EQ(upper.substr(upper.size() - 2), "AD");
}

TEST(SHA256, PiecesGiveTheDigestOfTheWhole) {
  SHA256Stream s;
  s.Update("a");
  s.Update("");
  s.Update("bc");
  EXPECT_EQ(s.Hex(), kABC);
  SHA256Stream none;
  EXPECT_EQ(none.Hex(), kEmpty);
  // A second Hex has nothing left to finish and says so with an empty text
  // rather than a digest of something else.
  EXPECT_EQ(none.Hex(), "");
}

// RFC 4231's test cases 1 and 2, each asked again from many threads at once
// of one keyed state, which every Sum copies and none may change.
TEST(HMACSHA256, PublishedVectorsFromManyThreads) {
  const struct {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const auto& c : cases) {
    const HMACSHA256 mac(c.key);
    EXPECT_EQ(base::Hex(mac.Sum(c.data)), c.mac);
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (auto& g : got) {
      threads.emplace_back([&mac, &c, &g] {
        for (int i = 0; i < 200; ++i) g = base::Hex(mac.Sum(c.data));
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, c.mac);
  }
}

}  // namespace
}  // namespace ossl
