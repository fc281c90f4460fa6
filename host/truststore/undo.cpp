// The undo journal: in memory for the rollback of a step that failed, and
// written ahead of each step to kJournal for the recovery of a change that
// a crash cut short. Its text and the bounds it is read within are in
// journal.h.
#include <algorithm>
#include <unistd.h>

#include <fmt/format.h>

#include "host/truststore/journal.h"
#include "host/truststore/ops.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/write.h"
#include "internal/proc/start/start.h"

namespace truststore {

static_assert(kMaxJournalBytes == kMaxFileBytes, "a journal is read like any file of the store");
static_assert(kMaxJournalMoves == kMaxDirEntries + 1, "one directory's copies of a hash, and one source");

namespace {

constexpr std::string_view kHeader = "quorvane trust change 1";
// A name of a directory entry is at most this long on both systems.
constexpr size_t kMaxName = 255;

bool number(std::string_view text, int base, long& out) {
  if (text.empty() || text.size() > 9) return false;
  out = 0;
  for (char c : text) {
    int d = c >= '0' && c <= '9' ? c - '0' : -1;
    if (d < 0 || d >= base) return false;
    out = out * base + d;
  }
  return true;
}

bool plain(std::string_view path) {
  return !path.empty() && path.find_first_of(" \n\t\r") == std::string_view::npos;
}

// A name the store could have written: directly in one of its directories,
// neither "." nor "..", and free of control characters.
bool inStore(std::string_view path, const std::vector<std::string>& dirs) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view dir = path.substr(0, slash), name = path.substr(slash + 1);
  if (name.empty() || name.size() > kMaxName || name == "." || name == "..") return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  for (const auto& d : dirs) {
    if (dir == d) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> JournalDirs(std::string_view localBase) {
  const std::string share = fsutil::Join(localBase, "share");
  return {std::string(kTrustDir),
          std::string(kUntrustDir),
          fsutil::Dir(kBundle),
          fsutil::Join(share, "certs"),
          fsutil::Join(share, "certs/untrusted"),
          share};
}

std::string FormatJournal(const Journal& j) {
  std::string text =
      fmt::format("{}\npid {}\ncontent {}\n", kHeader, fsutil::MakerText(j.maker), base::Hex(j.content));
  for (const auto& e : j.entries) {
    if (e.kind == "bundle") {
      text += fmt::format("bundle {:o}\n", j.bundleMode & kJournalModeBits);
    } else if (e.kind == "create") {
      text += "create " + e.a + "\n";
    } else {
      text += e.kind + " " + e.a + " " + e.b + "\n";
    }
  }
  if (j.done) text += "done\n";
  return text;
}

bool ParseJournal(std::string_view text, const std::vector<std::string>& dirs, Journal& j) {
  j = Journal{};
  if (text.size() > kMaxJournalBytes) return false;
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return false;  // every line ends; a cut one is no journal
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (lines.size() < 3 || lines[0] != kHeader) return false;
  // "pid <maker>"; a journal an earlier version left has the id and the
  // stamp apart ("pid 812 s1f0c2a9b7e44"), or the id alone.
  auto pid = base::SplitBlanks(lines[1]);
  if (pid.size() < 2 || pid.size() > 3 || pid[0] != "pid") return false;
  auto maker = fsutil::ParseMaker(pid[1]);
  if (!maker) return false;
  if (pid.size() == 3) {
    if (!maker->stamp.empty() || !proc::IsStamp(pid[2])) return false;
    maker->stamp = std::string(pid[2]);
  }
  j.maker = std::move(*maker);
  auto content = base::SplitBlanks(lines[2]);
  // A change that creates no file has no content: "content " alone. The
  // digits are read in the one case they are written in.
  if (content.empty() || content.size() > 2 || content[0] != "content") return false;
  auto bytes = base::Unhex(content.size() == 2 ? content[1] : std::string_view(), base::HexCase::kLower);
  if (!bytes) return false;
  j.content = std::move(*bytes);
  size_t creates = 0, moves = 0;
  for (size_t i = 3; i < lines.size(); ++i) {
    auto f = base::SplitBlanks(lines[i]);
    if (f.size() == 1 && f[0] == "done" && i + 1 == lines.size()) {
      j.done = true;
    } else if (f.size() == 2 && f[0] == "create" && inStore(f[1], dirs)) {
      if (++creates > kMaxJournalCreates) return false;
      j.entries.push_back({"create", std::string(f[1]), ""});
    } else if (f.size() == 3 && (f[0] == "aside" || f[0] == "rename") && inStore(f[1], dirs) &&
               inStore(f[2], dirs)) {
      if (++moves > kMaxJournalMoves) return false;
      j.entries.push_back({std::string(f[0]), std::string(f[1]), std::string(f[2])});
    } else if (f.size() == 2 && f[0] == "bundle" && !j.bundle) {
      // The store gives the bundle back only the bits it uses; a mode with
      // more is no mode it wrote.
      long mode = 0;
      if (!number(f[1], 8, mode) || mode > static_cast<long>(kJournalModeBits)) return false;
      j.bundle = true;
      j.bundleMode = static_cast<mode_t>(mode);
      j.entries.push_back({"bundle", "", ""});
    } else {
      return false;
    }
  }
  return true;
}

std::vector<std::string> changedDirs(const std::vector<JournalEntry>& entries) {
  std::vector<std::string> dirs;
  auto add = [&dirs](std::string dir) {
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  };
  for (const auto& e : entries) {
    if (e.kind == "bundle") {
      add(fsutil::Dir(kBundle));
      continue;
    }
    add(fsutil::Dir(e.a));
    if (e.kind == "aside") add(fsutil::Dir(e.b));
  }
  return dirs;
}

base::Error Undo::record(const RootDir& h, JournalEntry entry) {
  journal_.maker = fsutil::Self();
  journal_.content = content_;
  // Kept also when the write fails: the journal may be in place, and the
  // rollback drops whatever lies there.
  journal_.entries.push_back(std::move(entry));
  if (auto err = mkdirAll(h, fsutil::Dir(kJournal))) return err;
  return writeFile(h, rel(kJournal), FormatJournal(journal_), 0600);
}

base::Error Undo::create(const RootDir& h, const std::string& path) {
  if (!plain(path)) return base::Fail("{}: a name with blanks is not written here", path);
  if (auto err = record(h, {"create", path, ""})) return err;
  bool placed = false;
  base::Error err = createExclusive(h, rel(path), content_, kFileMode, &placed);
  if (placed) created_.push_back(path);
  return err;
}

base::Error Undo::willRename(const RootDir& h, const std::string& from, const std::string& to) {
  if (!plain(from) || !plain(to)) return base::Fail("{}: a name with blanks is not renamed here", from);
  return record(h, {"rename", from, to});
}

base::Error Undo::setAsideTo(const RootDir& h, std::string_view path, std::string_view dir) {
  std::string aside = fsutil::Join(dir, std::string(kSetAsidePrefix) + fsutil::Base(path));
  if (!plain(path) || !plain(aside)) return base::Fail("{}: a name with blanks is not set aside here", path);
  if (auto err = record(h, {"aside", aside, std::string(path)})) return err;
  if (auto err = h.Rename(rel(path), rel(aside))) return err;
  setAsides_.emplace_back(std::move(aside), std::string(path));
  return {};
}

base::Error Undo::setAside(const RootDir& h, std::string_view path) {
  return setAsideTo(h, path, fsutil::Dir(fsutil::Dir(path)));
}

base::Error Undo::saveBundle(const RootDir& h, std::string bytes, mode_t mode) {
  // The copy is whole on disk before the journal names it, and the journal
  // names it before the bundle is rewritten. Only the permission bits the
  // store uses are kept: those are what a recovery gives back.
  bundleCopied_ = true;
  if (auto err = writeFile(h, rel(kJournalBundle), bytes, 0600)) return err;
  journal_.bundle = true;
  journal_.bundleMode = mode & kJournalModeBits;
  if (auto err = record(h, {"bundle", "", ""})) return err;
  bundleSaved_ = true;
  bundle_ = std::move(bytes);
  bundleMode_ = mode;
  return {};
}

namespace {

// The warning of a file of a change made that could not be deleted after
// it; none when it is gone.
void leftBehind(const RootDir& h, std::string_view path, const base::Error& err, base::Made* made) {
  if (!err || isNotExist(err) || made == nullptr) return;
  made->Warn(
      base::kLeftBehind,
      base::Fail("{} is left of this change of the trust store and could not be removed ({}); nothing reads "
                 "it, and the next change of the trust store, or the agent's next start, removes it",
                 h.Host(rel(path)), base::Cause(err)));
}

}  // namespace

base::Error Undo::drop(const RootDir& h, base::Made* made) {
  bool removed = false;
  if (bundleCopied_) {
    base::Error err = h.Unlink(rel(kJournalBundle));
    leftBehind(h, kJournalBundle, err, made);
    removed = !err || removed;
  }
  if (!journal_.entries.empty()) {
    base::Error err = h.Unlink(rel(kJournal));
    leftBehind(h, kJournal, err, made);
    removed = !err || removed;
  }
  journal_ = Journal{};
  bundleCopied_ = false;
  if (!removed) return {};
  return syncDir(h, rel(fsutil::Dir(kJournal)));
}

bool Undo::rollback(const RootDir& h) {
  // A step that cannot be put back, or put back but not flushed, leaves
  // the journal in place: the next change, or the next start, settles it
  // from the disk, where each step is undone only as far as it was made.
  bool whole = true;
  auto keep = [&whole](const base::Error& err) {
    if (err && !isNotExist(err)) whole = false;
  };
  for (auto it = renames_.rbegin(); it != renames_.rend(); ++it)
    keep(h.Rename(rel(it->second), rel(it->first)));
  for (auto it = setAsides_.rbegin(); it != setAsides_.rend(); ++it)
    keep(h.Rename(rel(it->first), rel(it->second)));
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) keep(h.Unlink(rel(*it)));
  if (bundleSaved_) keep(writeFile(h, rel(kBundle), bundle_, bundleMode_));
  for (const auto& dir : changedDirs(journal_.entries)) keep(syncDir(h, rel(dir)));
  renames_.clear();
  setAsides_.clear();
  created_.clear();
  bundleSaved_ = false;
  if (!whole) {
    journal_ = Journal{};
    return false;
  }
  // The change is failing already and everything is back on disk: a
  // journal whose removal a crash undoes is put back again by the next
  // settle, which finds nothing left to undo.
  (void)drop(h);
  return true;
}

base::Error Undo::commit(const RootDir& h, base::Made& made) {
  if (journal_.entries.empty()) return {};
  // Before the commit point: every rename of the change is on disk before
  // "done" says the change is whole, so a crash after it finds no step lost.
  for (const auto& dir : changedDirs(journal_.entries)) {
    if (auto err = syncDir(h, rel(dir))) return err;
  }
  journal_.done = true;
  bool placed = false;
  if (auto err = writeFile(h, rel(kJournal), FormatJournal(journal_), 0600, &placed)) {
    if (!placed) {
      journal_.done = false;
      return err;
    }
    // "done" stands but may not be on disk: a crash could bring back the
    // journal without it, which puts the change back from the set-aside
    // files. So they stay, with the journal, for the next settle to finish.
    journal_ = Journal{};
    setAsides_.clear();
    bundleCopied_ = false;
    return fsutil::MadeButUnflushed(err);
  }
  // After the commit point a crash finishes the change instead of putting
  // it back: what is left is only the deletion of the set-aside files,
  // which the next settle repeats when the journal's removal is lost. One
  // that cannot be deleted is told: the change stands all the same.
  for (const auto& [aside, former] : setAsides_) leftBehind(h, aside, h.Unlink(rel(aside)), &made);
  setAsides_.clear();
  if (auto err = drop(h, &made)) return fsutil::MadeButUnflushed(err);
  return {};
}

base::Error Undo::finish(const RootDir& h, base::Error err, Change& change, base::Made& made) {
  if (!err) {
    err = made.Keep(commit(h, made));
    if (!err) return {};
  }
  // A step was tried once the journal, or the copy of the bundle it keeps,
  // was being written; before that the error is a check's refusal under
  // the lock, and says what it is itself.
  const bool tried = !journal_.entries.empty() || bundleCopied_;
  const bool whole = rollback(h);
  change = Change{};
  if (!tried) return err;
  if (whole) return base::Unchanged(err);
  return base::Fail(
      "{}; what the change had made could not all be put back yet: the next change of the trust store, or the "
      "agent's next start, puts it back",
      base::Cause(err));
}

}  // namespace truststore
