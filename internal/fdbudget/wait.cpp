/*
 * Polls the budget for a token every kRetry: each round of TakeWaiting asks for one, then asks the
 * caller's stop, then checks the deadline, and only then sleeps.
 */
#include "internal/fdbudget/wait.h"

#include <algorithm>
#include <thread>

#include "internal/base/text.h"

namespace fdbudget {

PlaceWait::PlaceWait(Budget& b, Use u, std::chrono::steady_clock::time_point deadline)
    : b_(&b),
      u_(u),
      deadline_(deadline),
      // A wait made past its deadline was given no time, not a negative one.
      within_(
          std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                   std::chrono::milliseconds(0))) {}

base::Error PlaceWait::Late() const {
  // Ends the wait when the next ask would fall at or past the deadline: with 15 ms left and a
  // kRetry of 20 ms it fails now.
  if (std::chrono::steady_clock::now() + kRetry < deadline_) return {};
  return base::Fail("no descriptor came free within {}: {}", base::FormatDuration(within_),
                    base::Cause(ErrSpent));
}

base::Result<Token> TakeWaiting(Budget& b, Use u, std::chrono::steady_clock::time_point deadline,
                                const std::function<base::Error()>& stopped) {
  PlaceWait wait(b, u, deadline);
  for (;;) {
    if (Token t = wait.Take()) return t;
    if (stopped) {
      if (base::Error e = stopped()) return e;
    }
    if (base::Error late = wait.Late()) return late;
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace fdbudget
