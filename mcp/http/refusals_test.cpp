// The log of failed handshakes: one line per peer and reason for each
// episode, an episode over after a quiet minute, and one line for a flood of
// new failures past the ones remembered.
#include "mcp/http/refusals.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace mcphttp {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  std::vector<std::string> lines;
  RefusalLog log{[this] { return now; }, [this](const std::string& l) { lines.push_back(l); }};
};

TEST(RefusalLog, OneLinePerPeerAndReasonForEachEpisode) {
  Fixture f;
  f.log.Note("127.0.0.1:40001", "client certificate \"m2\" (serial 7): revoked", false);
  // The same host from another port, again and again within the minute.
  for (int i = 0; i < 10; ++i) {
    f.now += 50s;
    f.log.Note("127.0.0.1:40002", "client certificate \"m2\" (serial 7): revoked", false);
  }
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(
      f.lines[0],
      "mcp: refused the TLS handshake of 127.0.0.1:40001: client certificate \"m2\" (serial 7): revoked");

  // Another reason, another host, the client's own alert: each its line.
  f.log.Note("127.0.0.1:40003", "no shared cipher", false);
  f.log.Note("[::1]:40004", "client certificate \"m2\" (serial 7): revoked", false);
  f.log.Note("127.0.0.1:40005", "no shared cipher", true);
  ASSERT_EQ(f.lines.size(), 4u);
  EXPECT_EQ(f.lines[1], "mcp: refused the TLS handshake of 127.0.0.1:40003: no shared cipher");
  EXPECT_EQ(f.lines[2],
            "mcp: refused the TLS handshake of [::1]:40004: client certificate \"m2\" (serial 7): revoked");
  EXPECT_EQ(f.lines[3],
            "mcp: the TLS handshake of 127.0.0.1:40005 was ended by the client: no shared cipher");

  // A minute without it ends the episode; the next one is logged again.
  f.now += kRefusalQuiet - 1s;
  f.log.Note("127.0.0.1:40006", "no shared cipher", false);
  EXPECT_EQ(f.lines.size(), 4u);
  f.now += kRefusalQuiet;
  f.log.Note("127.0.0.1:40007", "no shared cipher", false);
  ASSERT_EQ(f.lines.size(), 5u);
  EXPECT_EQ(f.lines[4], "mcp: refused the TLS handshake of 127.0.0.1:40007: no shared cipher");
}

TEST(RefusalLog, AFloodOfNewFailuresIsOneLine) {
  Fixture f;
  for (size_t i = 0; i < kMaxRefusalKinds; ++i)
    f.log.Note(fmt::format("10.0.{}.{}:1", i / 256, i % 256), "x", false);
  EXPECT_EQ(f.lines.size(), kMaxRefusalKinds);
  for (int i = 0; i < 100; ++i) f.log.Note(fmt::format("10.1.0.{}:1", i), "x", false);
  ASSERT_EQ(f.lines.size(), kMaxRefusalKinds + 1);
  EXPECT_EQ(
      f.lines.back(),
      "mcp: TLS handshakes failed in more than 256 different ways (peer and reason) within 60 seconds; the "
      "new ones are not logged until the old ones stop");
  // Once the old ones have been quiet for a minute, new ones are logged.
  f.now += kRefusalQuiet;
  f.log.Note("10.2.0.1:1", "x", false);
  ASSERT_EQ(f.lines.size(), kMaxRefusalKinds + 2);
  EXPECT_EQ(f.lines.back(), "mcp: refused the TLS handshake of 10.2.0.1:1: x");
}

}  // namespace
}  // namespace mcphttp
