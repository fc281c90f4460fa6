// One budget of descriptors for the whole process. Every listener's
// connections and every outbound connection the process makes take a token
// from it before the descriptor exists and give it back once it is closed,
// so together they never reach the process's limit: a reserve is always
// left for what the process opens otherwise (files, the audit trail, the
// pipes of the commands a tool runs). Within the pool, a share is kept for
// the tool server's connections, so a token holder is served whatever the
// other listeners and fetches hold, and a share for outbound fetches, so
// a flood of connections to another listener does not starve them.
#pragma once

#include <cstddef>
#include <mutex>

namespace fdbudget {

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

class Budget {
 public:
  // Sized from a descriptor limit: the reserve is an eighth of it (16 to
  // 256), the pool the rest; of the pool an eighth (at most 128) is kept
  // for the tool server and a sixteenth (at most 64) for fetches.
  explicit Budget(size_t limit);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // A token for u, or an empty one when u's share is spent.
  Token Take(Use u);
  // How many tokens u could take now.
  size_t Free(Use u) const;
  // Tokens held, for u alone and for everyone.
  size_t Held(Use u) const;
  size_t Held() const;

  size_t limit() const { return limit_; }
  size_t reserve() const { return reserve_; }
  size_t pool() const { return pool_; }
  // The most u may hold with nothing else held.
  size_t Cap(Use u) const;

 private:
  friend class Token;
  void give(Use u);
  size_t freeLocked(Use u) const;

  size_t limit_, reserve_, pool_, toolShare_, fetchShare_;
  mutable std::mutex mu_;
  size_t held_[3] = {0, 0, 0};
};

// The process's budget, sized from its soft descriptor limit when first
// asked for (raise the limit before anything takes a token).
Budget& Process();

}  // namespace fdbudget
