#include "internal/fdbudget/wait.h"

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

namespace fdbudget {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Form { kBlocking, kOnLoop };

// Waits for a fetch's place in b until deadline, in the form given;
// giveBack, when set, runs 50 ms into the wait (a holder lets its place go).
base::Result<Token> waitForPlace(Form form, Budget& b, Clock::time_point deadline,
                                 const std::function<void()>& giveBack) {
  boost::asio::io_context ctx;
  boost::asio::steady_timer later(ctx), retry(ctx);
  if (giveBack) {
    later.expires_after(50ms);
    later.async_wait([&](boost::system::error_code ec) {
      if (!ec) giveBack();
    });
  }
  if (form == Form::kBlocking) {
    std::thread holder([&] { ctx.run(); });
    auto got = TakeWaiting(b, Use::kFetch, deadline);
    holder.join();
    return got;
  }
  std::optional<base::Result<Token>> got;
  AwaitPlace(retry, PlaceWait(b, Use::kFetch, deadline), [&](base::Result<Token> r) { got = std::move(r); });
  ctx.run();
  if (!got) return base::Error::New("the wait never ended");
  return std::move(*got);
}

struct Case {
  std::string name;
  Form form;
  bool givenBack;
};

class Wait : public testing::TestWithParam<Case> {};

// With every fetch's place held, the wait takes one given back within its
// deadline; none given back, it ends at its deadline, not before, with the
// sentence that names the time it was given and keeps ErrSpent.
TEST_P(Wait, TakesAPlaceGivenBackOrEndsAtItsDeadline) {
  const Case& c = GetParam();
  Budget b(1024);
  std::vector<Token> held;
  for (Token t = b.Take(Use::kFetch); t; t = b.Take(Use::kFetch)) held.push_back(std::move(t));
  const size_t all = held.size();
  ASSERT_GT(all, 0u);

  const auto began = Clock::now();
  const auto deadline = began + (c.givenBack ? 30s : 300ms);
  auto got = waitForPlace(c.form, b, deadline,
                          c.givenBack ? std::function<void()>([&] { held.pop_back(); }) : nullptr);
  if (c.givenBack) {
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got);
    EXPECT_EQ(b.Held(Use::kFetch), all);
    return;
  }
  ASSERT_FALSE(got);
  // The time given is what was left of the 300 ms when the wait began,
  // however late a loaded machine began it: none at all, at worst.
  std::smatch within;
  const std::string text = got.error().Text();
  ASSERT_TRUE(std::regex_match(text, within,
                               std::regex("no descriptor came free within (0s|([0-9]+)ms): the process's "
                                          "descriptor budget is spent on other connections")))
      << text;
  if (within[2].matched) EXPECT_LE(std::stoi(within[2].str()), 300) << text;
  EXPECT_TRUE(got.error().Is(ErrSpent));
  EXPECT_GE(Clock::now(), deadline - kRetry) << "the wait ended before its deadline";
  EXPECT_EQ(b.Held(Use::kFetch), all);
}

INSTANTIATE_TEST_SUITE_P(Forms, Wait,
                         testing::Values(Case{"BlockingGivenBack", Form::kBlocking, true},
                                         Case{"BlockingSpent", Form::kBlocking, false},
                                         Case{"OnLoopGivenBack", Form::kOnLoop, true},
                                         Case{"OnLoopSpent", Form::kOnLoop, false}),
                         [](const auto& info) { return info.param.name; });

// A wait made when its deadline had passed asks once and says it was
// given no time, never a negative one.
TEST(TakeWaiting, MadePastItsDeadlineWasGivenNoTime) {
  Budget b(1024);
  std::vector<Token> held;
  for (Token t = b.Take(Use::kFetch); t; t = b.Take(Use::kFetch)) held.push_back(std::move(t));
  auto got = TakeWaiting(b, Use::kFetch, Clock::now() - 1s);
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().Text(),
      "no descriptor came free within 0s: the process's descriptor budget is spent on other connections");
}

// A wait on its own thread ends at once with the error of a caller that
// stopped it (a context cancelled), not at its deadline.
TEST(TakeWaiting, EndsWhenItsCallerStopsIt) {
  Budget b(1024);
  std::vector<Token> held;
  for (Token t = b.Take(Use::kFetch); t; t = b.Take(Use::kFetch)) held.push_back(std::move(t));
  const base::Error stop = base::Error::New("cancelled");
  auto got = TakeWaiting(b, Use::kFetch, Clock::now() + 10min, [&] { return stop; });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(stop)) << got.error().Text();
}

}  // namespace
}  // namespace fdbudget
