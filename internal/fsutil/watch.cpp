#include "internal/fsutil/watch.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include "internal/fdbudget/budget.h"

namespace fsutil {

namespace {

std::atomic<uint64_t> checksBegun{0};
thread_local uint64_t answerSince = 0;

}  // namespace

uint64_t CheckMoment() { return checksBegun.load(); }

AnswerSince::AnswerSince(uint64_t moment) : outer_(answerSince) { answerSince = moment; }
AnswerSince::~AnswerSince() { answerSince = outer_; }

bool Watch::Changed() const {
  if (changed_.load()) return true;
  const uint64_t since = answerSince != 0 ? answerSince : checksBegun.load();
  // A check that heard a word set changed_ before it ended.
  if (checkedFrom_.load() > since) return changed_.load();
  const uint64_t n = checksBegun.fetch_add(1) + 1;
  if (poll()) changed_.store(true);
  uint64_t ended = checkedFrom_.load();
  while (ended < n && !checkedFrom_.compare_exchange_weak(ended, n)) {
  }
  return changed_.load();
}

namespace {

// The directories above path, parents first and "/" left out (it never
// moves); none for a path that is not absolute and clean.
std::optional<std::vector<std::string>> above(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<std::string> out;
  if (path.size() == 1) return out;
  for (size_t at = 1;;) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string_view name(path.data() + at, end - at);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    if (slash == std::string::npos) return out;
    out.push_back(path.substr(0, slash));
    at = slash + 1;
  }
}

}  // namespace

base::Error Watch::AddAncestors(const std::string& path) {
  const auto dirs = above(path);
  if (!dirs) return base::Error::New(path + " is not an absolute path free of empty, \".\" and \"..\" names");
  if (!Reserve(dirs->size())) return base::Error::New("the watches would hold too many descriptors");
  for (const auto& dir : *dirs) {
    if (auto err = addSelf(dir)) return err;
  }
  return {};
}

namespace {

// The descriptors every watch of this process holds together.
std::atomic<size_t> heldByWatches{0};

// A quarter of the descriptors this process may open.
size_t share() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur == RLIM_INFINITY) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(rl.rlim_cur / 4);
}

}  // namespace

bool TakeShare(std::atomic<size_t>& held, size_t n, size_t cap) {
  size_t now = held.load(std::memory_order_relaxed);
  do {
    if (n > cap || now > cap - n) return false;
  } while (!held.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

// What the watches hold is also set aside in the process's descriptor
// budget the moment it is reserved, so that the connections it admits
// leave room for it.
bool Watch::Reserve(size_t n) {
  if (!HoldsDescriptors()) return true;
  if (!TakeShare(heldByWatches, n, share())) return false;
  fdbudget::Process().SetAside(n);
  share_.n += n;
  return true;
}

Watch::Share::~Share() {
  if (n == 0) return;
  heldByWatches.fetch_sub(n, std::memory_order_relaxed);
  fdbudget::Process().GiveBack(n);
}

}  // namespace fsutil
