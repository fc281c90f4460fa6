#include "internal/fsutil/hidden.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include "internal/fsutil/fd.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hooks.h"
#include "internal/fsutil/ops.h"
#include "internal/proc/start/start.h"

namespace fsutil {

std::atomic<RestartHook> restartHook{nullptr};

namespace {

bool digits(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<maker>-<token>", or "<pid>-<token>" of the earlier form: the end of a
// marked or prefixed name. A maker with its stamp is read first, so that
// an earlier name's token is never taken for a stamp.
std::optional<std::pair<Maker, std::string>> makerAndToken(std::string_view rest) {
  const size_t first = rest.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = rest.find('-', first + 1);
  if (second != std::string_view::npos && second + 1 < rest.size()) {
    auto m = ParseMaker(rest.substr(0, second));
    if (m && !m->stamp.empty()) return std::pair{std::move(*m), std::string(rest.substr(second + 1))};
  }
  auto m = ParseMaker(rest.substr(0, first));
  if (!m || !m->stamp.empty() || first + 1 == rest.size()) return std::nullopt;
  return std::pair{std::move(*m), std::string(rest.substr(first + 1))};
}

int64_t nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanos(t);
}

// This process as the rule sees it. Read again in a child after a fork,
// which is another process with another id and start, and after a restart
// a test plays (hooks.h).
struct SelfState {
  pid_t pid = -1;
  int restarts = 0;  // as restartHook counted them when this was read
  std::string stamp;
  int64_t startedNs = 0;  // on the wall clock, for names of the earlier form
};

// When the program was loaded, before it wrote anything: its start where
// the system will not tell it.
const int64_t loadedNs = now();

std::mutex selfMu;
SelfState& selfState() {
  static auto* s = new SelfState();
  return *s;
}

// Under selfMu.
const SelfState& self() {
  SelfState& s = selfState();
  const pid_t pid = ::getpid();
  int restarts = 0;
  int64_t restartedNs = 0;
  if (const RestartHook hook = restartHook.load(std::memory_order_acquire)) restarts = hook(pid, &restartedNs);
  if (s.pid == pid && s.restarts == restarts) return s;
  s.pid = pid;
  s.restarts = restarts;
  auto start = proc::StartOf(pid);
  // A played restart salts the stamp with its count: a new start of the
  // same process, told apart from the one before.
  s.stamp = start.ok() ? proc::Stamp(*start, restarts > 0 ? std::to_string(restarts) : "") : "";
  s.startedNs = restarts > 0 ? restartedNs : start.ok() ? start->realtimeNs : loadedNs;
  return s;
}

}  // namespace

std::string MakerText(const Maker& m) {
  return std::to_string(m.pid) + (m.stamp.empty() ? "" : "-" + m.stamp);
}

std::optional<Maker> ParseMaker(std::string_view text) {
  const size_t dash = text.find('-');
  const std::string_view id = text.substr(0, dash);
  if (!digits(id) || id.size() > 10 || id[0] == '0') return std::nullopt;
  Maker m;
  for (char c : id) m.pid = m.pid * 10 + (c - '0');
  if (dash == std::string_view::npos) return m;
  const std::string_view stamp = text.substr(dash + 1);
  if (!proc::IsStamp(stamp)) return std::nullopt;
  m.stamp = std::string(stamp);
  return m;
}

Maker Self() {
  std::lock_guard lock(selfMu);
  const SelfState& s = self();
  return Maker{s.pid, s.stamp};
}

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

std::string HiddenForm::Name(std::string_view target, std::string_view token) const {
  return NameBy(target, Self(), token);
}

std::string HiddenForm::NameBy(std::string_view target, const Maker& m, std::string_view token) const {
  switch (kind_) {
    case Kind::kMarked:
      return "." + std::string(target) + text_ + MakerText(m) + "-" + std::string(token);
    case Kind::kPrefixed:
      return text_ + MakerText(m) + "-" + std::string(token);
    case Kind::kDotted:
      return "." + std::string(target) + "." + MakerText(m) + "." + std::string(token) + ".tmp";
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
      if (auto mt = makerAndToken(rest)) return Parts{std::move(target), mt->first, std::move(mt->second)};
      if (earlier_ == Earlier::kAnything) return Parts{std::move(target), {}, std::string(rest)};
      return std::nullopt;
    }
    case Kind::kPrefixed: {
      if (!name.starts_with(text_)) return std::nullopt;
      std::string_view rest = name.substr(text_.size());
      if (auto mt = makerAndToken(rest)) return Parts{"", mt->first, std::move(mt->second)};
      if (earlier_ == Earlier::kDigits && digits(rest)) return Parts{"", {}, std::string(rest)};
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
      std::optional<Maker> maker;
      if (const std::string_view last = inner.substr(dot + 1); proc::IsStamp(last)) {
        // The earlier form: "<pid>.<stamp>".
        inner = inner.substr(0, dot);
        dot = inner.rfind('.');
        if (dot == std::string_view::npos || dot == 0) return std::nullopt;
        maker = ParseMaker(inner.substr(dot + 1));
        if (maker && !maker->stamp.empty()) return std::nullopt;
        if (maker) maker->stamp = std::string(last);
      } else {
        maker = ParseMaker(last);
      }
      if (!digits(attempt) || attempt.size() > 2 || !maker) return std::nullopt;
      return Parts{std::string(inner.substr(0, dot)), std::move(*maker), std::string(attempt)};
    }
  }
  return std::nullopt;
}

namespace {

// Whether a reads the name better than b (see ParseAmong).
bool better(const HiddenForm::Parts& a, const HiddenForm::Parts& b) {
  const bool am = a.maker.pid > 0, bm = b.maker.pid > 0;
  if (am != bm) return am;
  return a.target.size() > b.target.size();
}

}  // namespace

std::optional<ParsedAmong> ParseAmong(const std::vector<HiddenForm>& forms, std::string_view name) {
  std::optional<ParsedAmong> best;
  for (size_t i = 0; i < forms.size(); ++i) {
    auto parts = forms[i].Parse(name);
    if (parts && (!best || better(*parts, best->parts))) best = ParsedAmong{i, std::move(*parts)};
  }
  return best;
}

std::string NewToken() {
  static std::atomic<uint64_t> counter{0};
  return std::to_string(++counter);
}

bool MakerGone(const Maker& m, const struct stat* st) {
  if (m.pid <= 0) return true;
  SelfState me;
  {
    std::lock_guard lock(selfMu);
    me = self();
  }
  if (m.pid == me.pid) {
    if (!m.stamp.empty()) return m.stamp != me.stamp;
    // This version names with a stamp whenever it can read its own start:
    // an earlier-form name of this id is its own only when made since it
    // started.
    return st != nullptr && nanos(st->st_ctim) < me.startedNs;
  }
  auto start = proc::StartOf(m.pid);
  if (!start.ok()) return !proc::Runs(m.pid);
  if (!m.stamp.empty()) return proc::Stamp(*start) != m.stamp;
  // Making or changing a name sets its change time, and nobody can set it
  // back: a name changed before the process that has its id now started was
  // made by another.
  return st != nullptr && nanos(st->st_ctim) < start->realtimeNs;
}

base::Error Settle(const std::string& dir, const std::vector<SettleRule>& rules,
                   std::vector<std::string>* removed) {
  auto fd = Open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) {
    const int e = fd.error().Errno();
    return e == ENOENT || e == ENOTDIR ? base::Error() : fd.error();
  }
  return SettleAt(fd->get(), dir, rules, removed);
}

namespace {

bool isKind(const struct stat& st, Leftover kind) {
  switch (kind) {
    case Leftover::kFile:
      return S_ISREG(st.st_mode);
    case Leftover::kDir:
      return S_ISDIR(st.st_mode);
    case Leftover::kLink:
      return S_ISLNK(st.st_mode);
  }
  return false;
}

}  // namespace

base::Error SettleAt(int dir, const std::string& shown, const std::vector<SettleRule>& rules,
                     std::vector<std::string>* removed) {
  auto names = ListAt(dir, shown);
  if (!names.ok()) return names.error();
  // In name order, so that what a settle does (and says) reads the same
  // every time.
  std::sort(names->begin(), names->end());
  base::Error first;
  auto keep = [&first](base::Error err) {
    if (err && err.Errno() != ENOENT && !first) first = std::move(err);
  };
  bool changed = false;
  std::vector<HiddenForm> forms;
  for (const auto& r : rules) forms.push_back(r.form);
  for (const auto& name : *names) {
    auto read = ParseAmong(forms, name);
    if (!read) continue;
    const SettleRule* rule = &rules[read->form];
    const HiddenForm::Parts* parts = &read->parts;
    struct stat st {};
    if ((rule->targets && !rule->targets(parts->target)) ||
        ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !isKind(st, rule->kind) ||
        !MakerGone(parts->maker, &st)) {
      rule = nullptr;
    }
    if (rule == nullptr) continue;
    const std::string path = Join(shown, name);
    base::Error err;
    if (rule->settle) {
      err = rule->settle(dir, name, path, *parts);
    } else {
      err = rule->kind == Leftover::kDir ? RemoveAllAt(dir, name, path)
                                         : UnlinkAt(dir, name, 0, path, "remove " + path);
      if ((!err || err.Errno() == ENOENT) && removed != nullptr) removed->push_back(path);
    }
    if (!err || err.Errno() == ENOENT) changed = true;
    keep(std::move(err));
  }
  if (changed) keep(FlushDirAt(dir, shown));
  return first;
}

}  // namespace fsutil
