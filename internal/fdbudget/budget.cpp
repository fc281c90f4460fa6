#include "internal/fdbudget/budget.h"

#include <algorithm>
#include <poll.h>
#include <utility>
#include <vector>

#include <sys/resource.h>

namespace fdbudget {

const base::Error ErrSpent = base::Error::New("the process's descriptor budget is spent on other connections");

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

Budget::Budget(size_t limit, Counting counting)
    : limit_(std::max<size_t>(limit, 1)),
      reserve_(std::clamp<size_t>(limit_ / 8, 16, 256)),
      counting_(std::move(counting)) {
  {
    std::lock_guard lock(mu_);
    resize();
  }
  Recount();
}

void Budget::resize() {
  size_t kept = reserve_ + counted_ + setAside_;
  pool_ = limit_ > kept ? limit_ - kept : 1;
  toolShare_ = std::clamp<size_t>(pool_ / 8, 1, 128);
  fetchShare_ = std::clamp<size_t>(pool_ / 16, 1, 64);
  // A pool too small for both shares keeps what it can for the tool server.
  if (toolShare_ + fetchShare_ >= pool_) {
    toolShare_ = pool_ > 1 ? pool_ / 2 : 0;
    fetchShare_ = 0;
  }
}

size_t Budget::capLocked(Use u) const {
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

size_t Budget::Cap(Use u) const {
  std::lock_guard lock(mu_);
  return capLocked(u);
}

size_t Budget::pool() const {
  std::lock_guard lock(mu_);
  return pool_;
}

size_t Budget::Outside() const {
  std::lock_guard lock(mu_);
  return counted_ + setAside_;
}

size_t Budget::freeLocked(Use u) const {
  size_t all = held_[0] + held_[1] + held_[2];
  size_t room = all < pool_ ? pool_ - all : 0;
  if (u == Use::kToolCalls) return room;
  // Fetches and other listeners together leave the tool server's share.
  size_t others = held_[at(Use::kFetch)] + held_[at(Use::kListener)];
  size_t cap = capLocked(Use::kFetch);
  room = std::min(room, others < cap ? cap - others : 0);
  if (u == Use::kFetch) return room;
  size_t mine = held_[at(Use::kListener)];
  cap = capLocked(Use::kListener);
  return std::min(room, mine < cap ? cap - mine : 0);
}

// Whether a token for u should count first: the last count is old, or, near
// the pool's end, not quite new (and either way spaced from it by what it
// took). One count at a time; the others go by the last one meanwhile.
bool Budget::countDue(Use u) {
  if (!counting_.open) return false;
  auto since = std::chrono::steady_clock::now() - countedAt_;
  auto spacing = counting_.spacing * countCost_;
  bool due = since >= std::max<std::chrono::nanoseconds>(counting_.every, spacing) ||
             (since >= std::max<std::chrono::nanoseconds>(counting_.nearTheBound, spacing) &&
              freeLocked(u) <= reserve_);
  return due && !countUnderWay_.exchange(true);
}

void Budget::Recount() {
  if (!counting_.open) return;
  // Counted outside the lock: a count reads the descriptor table.
  auto began = std::chrono::steady_clock::now();
  size_t open = counting_.open();
  std::lock_guard lock(mu_);
  countCost_ = std::chrono::steady_clock::now() - began;
  // Tokens are taken before their descriptors exist and given back after
  // they are closed, so the tokens held are at least the descriptors they
  // stand for: what is left is held otherwise, or a little less.
  size_t tokens = held_[0] + held_[1] + held_[2];
  size_t known = tokens + setAside_;
  counted_ = open > known ? open - known : 0;
  countedAt_ = std::chrono::steady_clock::now();
  resize();
}

Token Budget::Take(Use u) {
  bool count = false;
  {
    std::lock_guard lock(mu_);
    count = countDue(u);
  }
  if (count) {
    Recount();
    countUnderWay_.store(false);
  }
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

bool Budget::SetAside(size_t n) {
  std::lock_guard lock(mu_);
  if (n > asideCap() || setAside_ > asideCap() - n) return false;
  setAside_ += n;
  resize();
  return true;
}

void Budget::GiveBack(size_t n) {
  std::lock_guard lock(mu_);
  setAside_ -= std::min(n, setAside_);
  resize();
}

size_t OpenDescriptorsPolled(size_t limit) {
  // A step of at most 1,024 numbers: poll refuses more at once than the
  // process may open.
  const size_t step = std::min<size_t>(limit, 1024);
  std::vector<pollfd> fds(step);
  size_t open = 0;
  for (size_t from = 0; from < limit; from += step) {
    size_t n = std::min(step, limit - from);
    for (size_t i = 0; i < n; ++i) fds[i] = {static_cast<int>(from + i), 0, 0};
    if (::poll(fds.data(), n, 0) < 0) return limit;
    for (size_t i = 0; i < n; ++i) open += (fds[i].revents & POLLNVAL) == 0;
  }
  return open;
}

Budget& Process() {
  static Budget* b = [] {
    rlimit rl{};
    size_t limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;
    limit = std::min<size_t>(limit, 1 << 20);
    Counting counting;
    counting.open = [limit] { return OpenDescriptors(limit); };
    // Never freed: connections and fetches may give tokens back while the
    // process's own objects go.
    return new Budget(limit, std::move(counting));
  }();
  return *b;
}

}  // namespace fdbudget
