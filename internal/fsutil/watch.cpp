#include "internal/fsutil/watch.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What the watches hold is set aside in the process's descriptor budget
// the moment it is reserved, so that the connections it admits leave room
// for it, and within the budget's one bound for what is set aside.
bool Watch::Reserve(size_t n) {
  if (!HoldsDescriptors()) return true;
  if (!fdbudget::Process().SetAside(n)) return false;
  share_.n += n;
  return true;
}

Watch::Share::~Share() {
  if (n != 0) fdbudget::Process().GiveBack(n);
}

}  // namespace fsutil
