// Waiting for a place in the budget. An outbound connection that finds no
// place free (a name lookup, a dynamic update, a validation fetch) asks
// again every kRetry until its deadline, either on its own thread
// (TakeWaiting) or as a step on an event loop (AwaitPlace), and then fails
// with one sentence: "no descriptor came free within <the time it was
// given>: <ErrSpent>", so that callers can still ask Is(ErrSpent).
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "internal/base/error.h"
#include "internal/fdbudget/budget.h"

namespace fdbudget {

// How often a wait for a place asks again: short beside any deadline a
// caller sets, long beside taking a token.
inline constexpr std::chrono::milliseconds kRetry{20};

// One wait for a place for u, until a deadline; the time it was given is
// the time left when it was made.
class PlaceWait {
 public:
  PlaceWait(Budget& b, Use u, std::chrono::steady_clock::time_point deadline);

  // A place, or an empty token when none is free.
  Token Take() const { return b_->Take(u_); }
  // The error that ends the wait once no time is left for another ask;
  // none while there is.
  base::Error Late() const;

 private:
  Budget* b_;
  Use u_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds within_;
};

// Waits on the calling thread. stopped, when given, is asked after each
// ask that found no place, and its error ends the wait (a context that
// was cancelled).
base::Result<Token> TakeWaiting(Budget& b, Use u, std::chrono::steady_clock::time_point deadline,
                                const std::function<base::Error()>& stopped = {});

// The same wait as steps on timer's event loop (a boost::asio timer, or any
// with expires_after and async_wait): then(base::Result<Token>) is called
// once, at once when a place is free, else from the timer's handler. A wait
// whose timer is cancelled ends without calling then; a caller that reuses
// the timer for other steps must tell a late handler's result from a
// current one itself.
template <class Timer, class Then>
void AwaitPlace(Timer& timer, PlaceWait wait, Then then) {
  if (Token t = wait.Take()) return then(base::Result<Token>(std::move(t)));
  if (base::Error late = wait.Late()) return then(base::Result<Token>(std::move(late)));
  timer.expires_after(kRetry);
  timer.async_wait([&timer, wait, then = std::move(then)](const auto& ec) mutable {
    if (!ec) AwaitPlace(timer, wait, std::move(then));
  });
}

}  // namespace fdbudget
