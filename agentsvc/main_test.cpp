/*
 * Checks the fixed instruction text by length and by its ends, and the order, limit and end of a
 * SignalQueue.
 */
#include <gtest/gtest.h>

#include "agentsvc/settings.h"
#include "agentsvc/signals.h"

namespace agentsvc {
namespace {

TEST(ServiceInstructions, HostText) {
  std::string text = serviceInstructions("host");
  // 418 bytes (416 characters, one em dash) and the closing sentence.
  EXPECT_EQ(text.size(), 468u);
  EXPECT_EQ(text.substr(0, 51), "Always start with agent.ping (auth + which system).");
  EXPECT_EQ(text.substr(418), "Use domain *.list tools before mutating resources.");
  // Index 417 is the last of the first 418 bytes; the closing sentence adds 50, which makes 468.
  EXPECT_EQ(text[417], ' ');
}

TEST(SignalQueue, DropsWhatItHasNoRoomForAndEndsOnDone) {
  SignalQueue q(2);
  q.Offer(2);
  q.Offer(15);
  q.Offer(15);  // dropped
  EXPECT_EQ(q.Take(), 2);
  EXPECT_EQ(q.Take(), 15);
  q.Done();
  EXPECT_EQ(q.Take(), 0);
}

}  // namespace
}  // namespace agentsvc
