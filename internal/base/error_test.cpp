/*
 * Pins down how errors keep their identity, errno and payload through layers of wrapping, and how
 * Result holds either a value or an error. Identity is the shared node behind an Error, not its
 * text, so copies of a sentinel match it and equal words do not. Wrapping happens only for
 * arguments passed through Cause.
 */
#include "internal/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

const Error kUnavailable = Error::New("services are not available");

struct Refusal {
  std::string id;
  std::string reason;
};

TEST(Error, AbsentIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_EQ(e.Errno(), 0);
}

TEST(Error, SentinelSurvivesSeveralWraps) {
  Error once = Fail("{}: none of {} exists", Cause(kUnavailable), "/etc/rc.d");
  Error twice = Fail("host.service_list: {}", Cause(once));
  EXPECT_EQ(twice.Text(), "host.service_list: services are not available: none of /etc/rc.d exists");
  EXPECT_TRUE(twice.Is(kUnavailable));
  EXPECT_TRUE(twice.Is(once));
  // Wrapping points one way: the outer error reaches its causes, while a cause knows nothing of
  // what wraps it.
  EXPECT_FALSE(kUnavailable.Is(twice));
  // The same words made anew are a different error.
  EXPECT_FALSE(twice.Is(Error::New("services are not available")));
}

TEST(Error, PlainArgumentIsNotWrapped) {
  // The text is still printed in place, but without Cause no node is kept for Is to reach.
  Error e = Fail("could not tell: {}", kUnavailable);
  EXPECT_FALSE(e.Is(kUnavailable));
}

TEST(Error, ErrnoAndPayloadThroughWraps) {
  Error io = Error::FromErrno(ENOENT, "open /x");
  EXPECT_EQ(io.Text(), "open /x: no such file or directory");
  Error wrapped = Fail("token file: {}", Cause(io));
  // The wrapping node's own errno is 0, so the search goes on into its causes.
  EXPECT_EQ(wrapped.Errno(), ENOENT);

  Error refusal =
      Error::WithPayload(Refusal{"self", "the agent's own service"}, "refused: the agent's own service");
  Error outer = Fail("plan: {}", Cause(refusal));
  ASSERT_NE(outer.As<Refusal>(), nullptr);
  EXPECT_EQ(outer.As<Refusal>()->id, "self");
  EXPECT_EQ(wrapped.As<Refusal>(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = Error::New("no");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "no");
}

}  // namespace
}  // namespace base
