#include "internal/fsutil/hidden.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include "internal/fsutil/fd.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/ops.h"

namespace fsutil {

namespace {

bool digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A process id as this program writes one: decimal, no leading zero, above 0.
int64_t pidOf(std::string_view t) {
  if (!digits(t) || t.size() > 10 || t[0] == '0') return 0;
  int64_t pid = 0;
  for (char c : t) pid = pid * 10 + (c - '0');
  return pid;
}

// "<pid>-<token>", the end of a marked or prefixed name.
std::optional<std::pair<int64_t, std::string>> pidAndToken(std::string_view rest) {
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const int64_t pid = pidOf(rest.substr(0, dash));
  std::string_view token = rest.substr(dash + 1);
  if (pid == 0 || token.empty()) return std::nullopt;
  return std::pair{pid, std::string(token)};
}

// The tokens of the names this process is working on, with how many holds
// each has.
std::mutex heldMu;
std::map<std::string, int, std::less<>>& held() {
  static auto* h = new std::map<std::string, int, std::less<>>();
  return *h;
}

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanos(t);
}

// When this process started, as the rule for its own names sees it: taken
// as the program is loaded, before anything is written.
std::atomic<int64_t> started{now()};

bool holds(std::string_view token) {
  std::lock_guard lock(heldMu);
  return held().find(token) != held().end();
}

}  // namespace

HiddenForm HiddenForm::Marked(std::string_view mark) { return HiddenForm(Kind::kMarked, std::string(mark)); }

HiddenForm HiddenForm::Prefixed(std::string_view prefix) {
  return HiddenForm(Kind::kPrefixed, std::string(prefix));
}

HiddenForm HiddenForm::Dotted() { return HiddenForm(Kind::kDotted, ""); }

HiddenForm HiddenForm::WithEarlierNames() const {
  HiddenForm f = *this;
  switch (kind_) {
    case Kind::kMarked:
      f.earlier_ = Earlier::kAnything;
      break;
    case Kind::kPrefixed:
      f.earlier_ = Earlier::kDigits;
      break;
    case Kind::kDotted:
      break;  // its names always carried the id
  }
  return f;
}

std::string HiddenForm::Name(std::string_view target, int64_t pid, std::string_view token) const {
  const std::string id = std::to_string(pid);
  switch (kind_) {
    case Kind::kMarked:
      return "." + std::string(target) + text_ + id + "-" + std::string(token);
    case Kind::kPrefixed:
      return text_ + id + "-" + std::string(token);
    case Kind::kDotted:
      return "." + std::string(target) + "." + id + "." + std::string(token) + ".tmp";
  }
  return {};
}

std::optional<HiddenForm::Parts> HiddenForm::Parse(std::string_view name) const {
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  switch (kind_) {
    case Kind::kMarked: {
      const size_t at = name.rfind(text_);
      // A target of at least one character between the dot and the mark.
      if (!name.starts_with('.') || at == std::string_view::npos || at < 2) return std::nullopt;
      std::string target(name.substr(1, at - 1));
      std::string_view rest = name.substr(at + text_.size());
      if (auto pt = pidAndToken(rest)) return Parts{std::move(target), pt->first, std::move(pt->second)};
      if (earlier_ == Earlier::kAnything) return Parts{std::move(target), 0, std::string(rest)};
      return std::nullopt;
    }
    case Kind::kPrefixed: {
      if (!name.starts_with(text_)) return std::nullopt;
      std::string_view rest = name.substr(text_.size());
      if (auto pt = pidAndToken(rest)) return Parts{"", pt->first, std::move(pt->second)};
      if (earlier_ == Earlier::kDigits && digits(rest)) return Parts{"", 0, std::string(rest)};
      return std::nullopt;
    }
    case Kind::kDotted: {
      if (name.size() < 2 || !name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
      std::string_view inner = name.substr(1, name.size() - 5);
      size_t dot = inner.rfind('.');
      if (dot == std::string_view::npos) return std::nullopt;
      std::string_view attempt = inner.substr(dot + 1);
      inner = inner.substr(0, dot);
      dot = inner.rfind('.');
      if (dot == std::string_view::npos || dot == 0) return std::nullopt;
      const std::string_view pidText = inner.substr(dot + 1);
      const int64_t pid = pidText.size() <= 9 ? pidOf(pidText) : 0;
      if (!digits(attempt) || attempt.size() > 2 || pid == 0) return std::nullopt;
      return Parts{std::string(inner.substr(0, dot)), pid, std::string(attempt)};
    }
  }
  return std::nullopt;
}

std::string NewToken() {
  static std::atomic<uint64_t> counter{0};
  return std::to_string(++counter);
}

void Hold(std::string_view token) {
  std::lock_guard lock(heldMu);
  auto it = held().find(token);
  if (it == held().end()) {
    held().emplace(std::string(token), 1);
  } else {
    ++it->second;
  }
}

void Release(std::string_view token) {
  std::lock_guard lock(heldMu);
  auto it = held().find(token);
  if (it != held().end() && --it->second == 0) held().erase(it);
}

bool ProcessRuns(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool MakerGone(const HiddenForm::Parts& parts, const struct stat* st) {
  if (parts.pid <= 0) return true;
  if (parts.pid != static_cast<int64_t>(::getpid())) return !ProcessRuns(parts.pid);
  // Making or writing a file or directory sets its change time, and nobody
  // can set it back: a name made since this process started is this
  // process's. (A name this process renames into a hidden form carries a
  // token it holds, whatever the platform does with the change time.)
  return st != nullptr && nanos(st->st_ctim) < started.load() && !holds(parts.token);
}

bool Left(const HiddenForm& form, std::string_view name, const struct stat* st) {
  auto parts = form.Parse(name);
  return parts && MakerGone(*parts, st);
}

void TreatAsRestarted() { started.store(now()); }

base::Error Settle(const std::string& dir, const std::vector<SettleRule>& rules, bool* removed) {
  auto fd = Open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) {
    const int e = fd.error().Errno();
    return e == ENOENT || e == ENOTDIR ? base::Error() : fd.error();
  }
  return SettleAt(fd->get(), dir, rules, removed);
}

base::Error SettleAt(int dir, const std::string& shown, const std::vector<SettleRule>& rules, bool* removed) {
  auto names = ListAt(dir, shown);
  if (!names.ok()) return names.error();
  base::Error first;
  auto keep = [&first](base::Error err) {
    if (err && err.Errno() != ENOENT && !first) first = std::move(err);
  };
  bool any = false;
  for (const auto& name : *names) {
    struct stat st {};
    const SettleRule* rule = nullptr;
    for (const auto& r : rules) {
      auto parts = r.form.Parse(name);
      if (!parts || (r.targets && !r.targets(parts->target))) continue;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && MakerGone(*parts, &st)) rule = &r;
      break;
    }
    if (rule == nullptr) continue;
    if (rule->dirs ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
    const std::string path = Join(shown, name);
    base::Error err =
        rule->dirs ? RemoveAllAt(dir, name, path) : UnlinkAt(dir, name, 0, path, "remove " + path);
    if (!err || err.Errno() == ENOENT) any = true;
    keep(std::move(err));
  }
  if (any) {
    if (removed != nullptr) *removed = true;
    if (::fsync(dir) != 0 && errno != EINVAL) keep(base::Error::FromErrno(errno, "sync " + shown));
  }
  return first;
}

}  // namespace fsutil
