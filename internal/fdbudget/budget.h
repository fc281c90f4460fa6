// One budget of descriptors for the whole process. Every listener's
// connections and every outbound connection the process makes take a token
// from it before the descriptor exists and give it back once it is closed,
// so together they never reach the process's limit. Everything else the
// process holds is counted too: what it holds for good or for long (its
// threads' event loops, file watches, directories kept open) as it is
// counted from the system now and then, and what file watches set aside at
// once. What is left beside them and a reserve (for what the process opens
// for a moment: files a tool reads, the audit trail's writes, the pipes of
// the commands a tool runs) is the pool the tokens come from. Within the
// pool, a share is kept for the tool server's connections, so a token
// holder is served whatever the other listeners and fetches hold, and a
// share for outbound fetches, so a flood of connections to another
// listener does not starve them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

#include "internal/base/error.h"

namespace fdbudget {

// Why an outbound connection found no place: "the process's descriptor
// budget is spent on other connections".
extern const base::Error ErrSpent;

// Who takes a token, in the order of who is served first at the bound.
enum class Use {
  kToolCalls,  // the tool server's connections: may take the whole pool
  kFetch,      // outbound connections: all but the tool server's share
  kListener,   // any other listener's connections: what is left after both shares
};

class Budget;

// One descriptor's place in the budget, given back when the token goes.
// Empty when none was free.
class Token {
 public:
  Token() = default;
  Token(Token&& o) noexcept : b_(o.b_), use_(o.use_) { o.b_ = nullptr; }
  Token& operator=(Token&& o) noexcept;
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() { Release(); }

  explicit operator bool() const { return b_ != nullptr; }
  // Gives the place back now (the descriptor is closed).
  void Release();

 private:
  friend class Budget;
  Token(Budget* b, Use u) : b_(b), use_(u) {}
  Budget* b_ = nullptr;
  Use use_ = Use::kListener;
};

// How a budget learns what the process holds besides its tokens.
struct Counting {
  // The descriptors the process holds now; none: only tokens and what is
  // set aside are counted (a budget sized by hand).
  std::function<size_t()> open;
  // A token taken this long after the last count counts again, and one
  // taken within a reserve of the pool's end this long after it.
  std::chrono::nanoseconds every = std::chrono::seconds(1);
  std::chrono::nanoseconds nearTheBound = std::chrono::milliseconds(20);
  // And never sooner than this many times what the last count took, so
  // that counting takes so small a part of a thread at most, however large
  // the descriptor table.
  int spacing = 100;
};

class Budget {
 public:
  // Sized from a descriptor limit: the reserve is an eighth of it (16 to
  // 256); the pool is what the reserve and the descriptors held otherwise
  // leave; of the pool an eighth (at most 128) is kept for the tool server
  // and a sixteenth (at most 64) for fetches. Counts once now.
  explicit Budget(size_t limit, Counting counting = {});
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // A token for u, or an empty one when u's share is spent.
  Token Take(Use u);
  // How many tokens u could take now.
  size_t Free(Use u) const;
  // Tokens held, for u alone and for everyone.
  size_t Held(Use u) const;
  size_t Held() const;

  // Descriptors that are held for long outside the tokens and counted the
  // moment they are (file watches that hold one for each watched file):
  // they leave the pool at once, before they are opened, and come back
  // once closed. Refused, with nothing set aside, when what is set aside
  // would pass a quarter of the limit: every holder of the process shares
  // that one bound, so none of them can take the pool away.
  [[nodiscard]] bool SetAside(size_t n);
  void GiveBack(size_t n);

  // Counts what the process holds now.
  void Recount();

  size_t limit() const { return limit_; }
  size_t reserve() const { return reserve_; }
  // The most that may be set aside at once.
  size_t asideCap() const { return limit_ / 4; }
  // What the process holds besides the tokens: counted, and set aside.
  size_t Outside() const;
  size_t pool() const;
  // The most u may hold with nothing else held.
  size_t Cap(Use u) const;

 private:
  friend class Token;
  void give(Use u);
  size_t freeLocked(Use u) const;
  size_t capLocked(Use u) const;
  void resize();  // under mu_: the pool and its shares from what is held otherwise
  bool countDue(Use u);

  const size_t limit_;
  const size_t reserve_;
  const Counting counting_;
  mutable std::mutex mu_;
  size_t pool_ = 1, toolShare_ = 0, fetchShare_ = 0;
  size_t counted_ = 0;   // held otherwise, as last counted (set-aside ones apart)
  size_t setAside_ = 0;  // set aside by their holders
  size_t held_[3] = {0, 0, 0};
  std::chrono::steady_clock::time_point countedAt_;
  std::chrono::nanoseconds countCost_{0};  // what the last count took
  std::atomic<bool> countUnderWay_{false};
};

// The process's budget, sized from its soft descriptor limit when first
// asked for (raise the limit before anything takes a token), counting the
// descriptors it holds (OpenDescriptors).
Budget& Process();

// How many descriptors this process holds now, its descriptor table read
// up to limit; limit itself when it cannot tell (the count needs a
// descriptor of its own and found none free, say).
size_t OpenDescriptors(size_t limit);
// The same by asking poll(2) about every number below limit: a closed one
// is reported invalid. Portable, and costs a step for every number.
size_t OpenDescriptorsPolled(size_t limit);

}  // namespace fdbudget
