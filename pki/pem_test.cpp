#include "pki/pem.h"

#include <chrono>

#include <gtest/gtest.h>

#include "pki/material.h"

namespace pki {
namespace {

struct Case {
  std::string name;
  std::string text;
  std::vector<std::string> types;  // the blocks found, in order
  std::string firstBytes;          // the first block's contents
};

class Walk : public ::testing::TestWithParam<Case> {};

TEST_P(Walk, FindsTheWellFormedBlocks) {
  const auto& c = GetParam();
  std::vector<std::string> types;
  std::string first;
  std::string_view rest = c.text;
  for (;;) {
    std::string_view next;
    auto b = NextPEMBlock(rest, &next);
    if (!b) break;
    if (types.empty()) first = b->bytes;
    types.push_back(b->type);
    rest = next;
  }
  EXPECT_EQ(types, c.types);
  EXPECT_EQ(first, c.firstBytes);
}

INSTANTIATE_TEST_SUITE_P(
    PEM, Walk,
    ::testing::Values(
        Case{"plain", "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {"A"}, "hello"},
        Case{"crlf_and_text_around",
             "intro\r\n-----BEGIN A-----\r\naGVs\r\nbG8=\r\n-----END A-----\r\ntrailer",
             {"A"},
             "hello"},
        Case{"end_mismatch_skipped",
             "-----BEGIN A-----\naGVsbG8=\n-----END B-----\n-----BEGIN C-----\nYQ==\n-----END C-----\n",
             {"C"},
             "a"},
        Case{"bad_base64_skipped",
             "-----BEGIN A-----\na$VsbG8=\n-----END A-----\n-----BEGIN C-----\nYQ==\n-----END C-----\n",
             {"C"},
             "a"},
        Case{"begin_inside_a_line_ignored", "x -----BEGIN A-----\nYQ==\n-----END A-----\n", {}, ""},
        Case{"headers",
             "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: X\n\nYQ==\n-----END A-----\n",
             {"A"},
             "a"},
        Case{"two_blocks",
             "-----BEGIN A-----\nYQ==\n-----END A-----\n-----BEGIN B-----\nYg==\n-----END B-----\n",
             {"A", "B"},
             "a"},
        Case{"empty_block", "-----BEGIN A-----\n-----END A-----\n", {"A"}, ""}),
    [](const auto& info) { return info.param.name; });

TEST(PEM, HeadersAndEncoding) {
  std::string_view rest;
  auto b = NextPEMBlock("-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\nYQ==\n-----END A-----\n", &rest);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->HasHeader("Proc-Type"));
  EXPECT_FALSE(b->HasHeader("DEK-Info"));

  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i * 7);
  std::string pem = EncodePEM("CERTIFICATE", bytes);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(pem.find('\n', 28) - 28, 64u);  // full lines of 64 characters
  auto back = NextPEMBlock(pem, &rest);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, bytes);
  EXPECT_TRUE(rest.empty());
}

// Texts of a mebibyte (the most Decode reads) made of BEGIN lines that
// never close, or close only at the very end, or carry headers. Each
// candidate once searched on to the next END line, so such a text cost its
// length squared: twelve seconds or more a walk. The walk is linear now,
// tens of milliseconds; five seconds leave a loaded or sanitized run room
// and still stand well below the squared cost.
TEST(PEM, BeginLinesThatNeverCloseCostTheirLengthOnce) {
  auto fill = [](std::string_view line) {
    std::string out;
    while (out.size() + line.size() < kMaxMaterialBytes - 64) out += line;
    return out;
  };
  const std::string good = "-----BEGIN A-----\nYQ==\n-----END A-----\n";
  struct Hostile {
    std::string name, text;
    size_t blocks;
  };
  for (const auto& h : std::vector<Hostile>{
           {"no_end", fill("-----BEGIN A-----\n"), 0},
           {"one_end_at_the_end", fill("-----BEGIN A-----\n") + "@@\n-----END A-----\n", 0},
           {"headers", fill("-----BEGIN A-----\nk: v\n"), 0},
           {"a_block_after", fill("-----BEGIN A-----\n") + good, 1},
       }) {
    const auto start = std::chrono::steady_clock::now();
    size_t blocks = 0;
    std::string_view rest = h.text;
    for (;;) {
      std::string_view next;
      auto b = NextPEMBlock(rest, &next);
      if (!b) break;
      ++blocks;
      rest = next;
    }
    EXPECT_EQ(blocks, h.blocks) << h.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << h.name;
  }
}

}  // namespace
}  // namespace pki
