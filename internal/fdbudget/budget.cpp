#include "internal/fdbudget/budget.h"

#include <algorithm>

#include <sys/resource.h>

namespace fdbudget {

namespace {

size_t at(Use u) { return static_cast<size_t>(u); }

}  // namespace

Token& Token::operator=(Token&& o) noexcept {
  if (this != &o) {
    Release();
    b_ = o.b_;
    use_ = o.use_;
    o.b_ = nullptr;
  }
  return *this;
}

void Token::Release() {
  if (!b_) return;
  b_->give(use_);
  b_ = nullptr;
}

Budget::Budget(size_t limit) : limit_(std::max<size_t>(limit, 1)) {
  reserve_ = std::clamp<size_t>(limit_ / 8, 16, 256);
  pool_ = limit_ > reserve_ ? limit_ - reserve_ : 1;
  toolShare_ = std::clamp<size_t>(pool_ / 8, 1, 128);
  fetchShare_ = std::clamp<size_t>(pool_ / 16, 1, 64);
  // A pool too small for both shares keeps what it can for the tool server.
  if (toolShare_ + fetchShare_ >= pool_) {
    toolShare_ = pool_ > 1 ? pool_ / 2 : 0;
    fetchShare_ = 0;
  }
}

size_t Budget::Cap(Use u) const {
  switch (u) {
    case Use::kToolCalls:
      return pool_;
    case Use::kFetch:
      return pool_ - toolShare_;
    case Use::kListener:
      return pool_ - toolShare_ - fetchShare_;
  }
  return 0;
}

size_t Budget::freeLocked(Use u) const {
  size_t all = held_[0] + held_[1] + held_[2];
  size_t room = all < pool_ ? pool_ - all : 0;
  if (u == Use::kToolCalls) return room;
  // Fetches and other listeners together leave the tool server's share.
  size_t others = held_[at(Use::kFetch)] + held_[at(Use::kListener)];
  size_t cap = Cap(Use::kFetch);
  room = std::min(room, others < cap ? cap - others : 0);
  if (u == Use::kFetch) return room;
  size_t mine = held_[at(Use::kListener)];
  cap = Cap(Use::kListener);
  return std::min(room, mine < cap ? cap - mine : 0);
}

Token Budget::Take(Use u) {
  std::lock_guard lock(mu_);
  if (freeLocked(u) == 0) return Token();
  ++held_[at(u)];
  return Token(this, u);
}

size_t Budget::Free(Use u) const {
  std::lock_guard lock(mu_);
  return freeLocked(u);
}

size_t Budget::Held(Use u) const {
  std::lock_guard lock(mu_);
  return held_[at(u)];
}

size_t Budget::Held() const {
  std::lock_guard lock(mu_);
  return held_[0] + held_[1] + held_[2];
}

void Budget::give(Use u) {
  std::lock_guard lock(mu_);
  --held_[at(u)];
}

Budget& Process() {
  static Budget* b = [] {
    rlimit rl{};
    size_t limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;
    // Never freed: connections and fetches may give tokens back while the
    // process's own objects go.
    return new Budget(std::min<size_t>(limit, 1 << 20));
  }();
  return *b;
}

}  // namespace fdbudget
