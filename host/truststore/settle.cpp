// Settling after a crash. A change records each step in the journal before
// it makes it (undo.cpp); a journal found here belongs to a change that
// never reached its end. One that had made every step ("done") only lacks
// the deletion of its set-aside files, which is finished; any other is put
// back, latest step first, each step undone only as far as the disk shows it
// was made. Then the temporary files of writers that no longer run, and
// set-aside files no journal names, are removed: nothing reads them, and a
// later change would trip over some of them or carry them forever.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <unistd.h>

#include "host/truststore/ops.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"

namespace truststore {

namespace {

// Whether the journal's maker is another process still at work: one
// carrying this process's id is no other's (no other running process has
// it): a leftover of this one's, which holds the change lock here, or of an
// earlier process that had the id. One whose maker is gone, by the one rule
// (fsutil/hidden.h), is a crash's, whatever process has its id now.
base::Result<bool> otherAtWork(const RootDir& h, const fsutil::Maker& maker) {
  if (maker.pid == fsutil::Self().pid) return false;
  auto st = h.Lstat(rel(kJournal));
  if (!st.ok()) return isNotExist(st.error()) ? base::Result<bool>(false) : base::Result<bool>(st.error());
  return !fsutil::MakerGone(maker, &*st);
}

base::Result<bool> present(const RootDir& h, const std::string& path) {
  auto st = h.Lstat(rel(path));
  if (st.ok()) return true;
  if (isNotExist(st.error())) return false;
  return st.error();
}

base::Error undoStep(const RootDir& h, const Journal& j, const JournalEntry& e) {
  if (e.kind == "create") {
    // Only a file that holds exactly what the change wrote is its own.
    auto bytes = readFile(h, rel(e.a));
    if (!bytes.ok()) return isNotExist(bytes.error()) ? base::Error() : bytes.error();
    if (*bytes != j.content) return {};
    auto err = h.Unlink(rel(e.a));
    return isNotExist(err) ? base::Error() : err;
  }
  if (e.kind == "bundle") {
    auto saved = readFile(h, rel(kJournalBundle));
    if (!saved.ok()) return isNotExist(saved.error()) ? base::Error() : saved.error();
    return writeFile(h, rel(kBundle), *saved, j.bundleMode);
  }
  // A set-aside or a renumbering: moved back when it was made and nothing
  // took the old name since.
  const std::string& now = e.kind == "aside" ? e.a : e.b;
  const std::string& was = e.kind == "aside" ? e.b : e.a;
  auto moved = present(h, now);
  if (!moved.ok()) return moved.error();
  auto taken = present(h, was);
  if (!taken.ok()) return taken.error();
  if (!*moved || *taken) return {};
  return h.Rename(rel(now), rel(was));
}

}  // namespace

base::Error Store::Settle() const {
  std::lock_guard lock(changeLock());
  auto h = open();
  if (!h.ok()) return h.error();
  base::Error leftovers;
  if (auto err = settle(*h, &leftovers)) return err;
  return leftovers;
}

base::Error Store::settle(const RootDir& h, base::Error* leftovers) const {
  const std::string journalAt = at(kJournal);
  auto text = readFile(h, rel(kJournal));
  if (!text.ok() && !isNotExist(text.error())) {
    return base::Fail("{} cannot be read, so an interrupted change cannot be settled: {}", journalAt,
                      base::Cause(text.error()));
  }
  if (text.ok()) {
    Journal j;
    if (!ParseJournal(*text, JournalDirs(LocalBase), j)) {
      return base::Fail(
          "{} is not the record of a change this agent writes; the trust store is not changed until it is "
          "looked at and removed",
          journalAt);
    }
    auto atWork = otherAtWork(h, j.maker);
    if (!atWork.ok()) return atWork.error();
    if (*atWork) {
      return base::Fail("process {} is changing the trust store ({}); try again when it has finished",
                        j.maker.pid, journalAt);
    }
    if (j.done) {
      for (const auto& e : j.entries) {
        if (e.kind != "aside") continue;
        if (auto err = h.Unlink(rel(e.a)); err && !isNotExist(err)) return err;
      }
    } else {
      for (auto it = j.entries.rbegin(); it != j.entries.rend(); ++it) {
        if (auto err = undoStep(h, j, *it)) {
          return base::Fail("an interrupted change of the trust store cannot be put back ({}): {}", journalAt,
                            base::Cause(err));
        }
      }
      // What was put back is on disk before the journal that could put it
      // back again goes.
      for (const auto& dir : changedDirs(j.entries)) {
        if (auto err = syncDir(h, rel(dir)); err && !isNotExist(err)) {
          return base::Fail("an interrupted change of the trust store cannot be put back ({}): {}", journalAt,
                            base::Cause(err));
        }
      }
    }
    if (auto err = h.Unlink(rel(kJournalBundle)); err && !isNotExist(err)) return err;
    if (auto err = h.Unlink(rel(kJournal)); err && !isNotExist(err)) return err;
    if (auto err = syncDir(h, rel(fsutil::Dir(kJournal)))) return err;
  }
  // A leftover that cannot be removed or a directory that cannot be read
  // does not stop a change: the change's own checks say what is wrong with
  // the directory, and a leftover nobody reads harms nothing.
  base::Error err = settleLeftovers(h);
  if (leftovers != nullptr) *leftovers = std::move(err);
  return {};
}

base::Error Store::settleLeftovers(const RootDir& h) const {
  base::Error first;
  auto keep = [&first](base::Error err) {
    if (err && !isNotExist(err) && !first) first = std::move(err);
  };
  // A saved bundle no journal names is a leftover of the step before the
  // journal named it.
  keep(h.Unlink(rel(kJournalBundle)));

  // The writers' temporaries, only beside the files this store writes: the
  // directories are shared with certctl and the packages, whose hidden
  // files are none of ours.
  const std::string etcSSL = fsutil::Dir(kBundle);
  auto hashNamed = [](std::string_view t) { return parseHashName(t).has_value(); };
  auto sources = [](std::string_view prefix) {
    return [prefix](std::string_view t) { return t.starts_with(prefix) && t.ends_with(kSourceSuffix); };
  };
  const std::pair<std::string, std::function<bool(std::string_view)>> written[] = {
      {std::string(kTrustDir), hashNamed},
      {std::string(kUntrustDir), hashNamed},
      {etcSSL,
       [](std::string_view t) {
         return t == fsutil::Base(kBundle) || t == fsutil::Base(kJournal) ||
                t == fsutil::Base(kJournalBundle);
       }},
      {managedDirIn(), sources(kTrustPrefix)},
      {untrustSrcIn(), sources(kUntrustPrefix)},
  };
  for (const auto& [dir, targets] : written) {
    auto fd = h.OpenDir(rel(dir));
    if (!fd.ok()) {
      keep(fd.error());
      continue;
    }
    keep(fsutil::SettleAt(fd->get(), at(dir), {{fsutil::TempForm(), targets}}));
  }

  // Set-aside files go where the change put them, beside the directories
  // it changed; the journal that named them is settled by now.
  const std::string share = fsutil::Dir(managedDirIn());
  for (const std::string& dir : {etcSSL, share}) {
    auto entries = readDir(h, rel(dir));
    if (!entries.ok()) {
      keep(entries.error());
      continue;
    }
    bool removed = false;
    for (const auto& e : *entries) {
      if (e.dir || !e.name.starts_with(kSetAsidePrefix)) continue;
      keep(h.Unlink(rel(fsutil::Join(dir, e.name))));
      removed = true;
    }
    if (removed) keep(syncDir(h, rel(dir)));
  }
  return first;
}

}  // namespace truststore
