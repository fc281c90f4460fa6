/*
 * Checks which Accept headers are allowed and which version is chosen.
 */
#include "mcp/protocol.h"

#include <gtest/gtest.h>

namespace mcp {
namespace {

TEST(Protocol, AcceptedMediaTypes) {
  EXPECT_TRUE(AcceptOK(""));
  EXPECT_TRUE(AcceptOK("application/json, text/event-stream"));
  EXPECT_TRUE(AcceptOK("text/event-stream"));
  EXPECT_TRUE(AcceptOK("*/*"));
  EXPECT_FALSE(AcceptOK("text/html"));
}

TEST(Protocol, Negotiation) {
  EXPECT_EQ(Negotiate("2024-11-05"), "2024-11-05");
  EXPECT_EQ(Negotiate("2025-03-26"), "2025-03-26");
  EXPECT_EQ(Negotiate("1999-01-01"), "2025-06-18");
  // An empty version is unsupported like any unknown one.
  EXPECT_EQ(Negotiate(""), "2025-06-18");
  // One day past the newest: versions are matched, not ordered by date.
  EXPECT_FALSE(ProtocolSupported("2025-06-19"));
}

}  // namespace
}  // namespace mcp
