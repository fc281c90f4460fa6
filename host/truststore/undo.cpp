// The undo journal: in memory for the rollback of a step that failed, and
// written ahead of each step to kJournal for the recovery of a change that
// a crash cut short. The on-disk form is a few lines of text:
//
//   quorvane trust change 1
//   pid 812
//   content <hex of the bytes every created file holds>
//   create <path>            before a file is created
//   aside <aside> <path>     before a file is set aside
//   rename <old> <new>       before a copy is renumbered
//   bundle <mode in octal>   after the bundle was saved to kJournalBundle
//
// Paths are inside paths of the layout, which never hold blanks.
#include <unistd.h>

#include <fmt/format.h>

#include "host/truststore/ops.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"

namespace truststore {

namespace {

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

bool plain(std::string_view path) {
  return !path.empty() && path.find_first_of(" \n\t\r") == std::string_view::npos;
}

}  // namespace

base::Error Undo::record(const RootDir& h, std::string entry) {
  entries_.push_back(std::move(entry));
  std::string text = fmt::format("quorvane trust change 1\npid {}\ncontent {}\n", ::getpid(), hex(content_));
  for (const auto& e : entries_) text += e + "\n";
  base::Error err = mkdirAll(h, fsutil::Dir(kJournal));
  if (!err) err = writeFile(h, rel(kJournal), text, 0600);
  if (err) entries_.pop_back();
  return err;
}

base::Error Undo::willCreate(const RootDir& h, const std::string& path) {
  if (!plain(path)) return base::Fail("{}: a name with blanks is not written here", path);
  return record(h, "create " + path);
}

base::Error Undo::willRename(const RootDir& h, const std::string& from, const std::string& to) {
  if (!plain(from) || !plain(to)) return base::Fail("{}: a name with blanks is not renamed here", from);
  return record(h, "rename " + from + " " + to);
}

base::Error Undo::setAsideTo(const RootDir& h, std::string_view path, std::string_view dir) {
  std::string aside = fsutil::Join(dir, std::string(kSetAsidePrefix) + fsutil::Base(path));
  if (!plain(path) || !plain(aside)) return base::Fail("{}: a name with blanks is not set aside here", path);
  if (auto err = record(h, "aside " + aside + " " + std::string(path))) return err;
  if (auto err = h.Rename(rel(path), rel(aside))) return err;
  setAsides_.emplace_back(std::move(aside), std::string(path));
  return {};
}

base::Error Undo::setAside(const RootDir& h, std::string_view path) {
  return setAsideTo(h, path, fsutil::Dir(fsutil::Dir(path)));
}

base::Error Undo::saveBundle(const RootDir& h, std::string bytes, mode_t mode) {
  // The copy is whole on disk before the journal names it, and the journal
  // names it before the bundle is rewritten.
  bundleCopied_ = true;
  if (auto err = writeFile(h, rel(kJournalBundle), bytes, 0600)) return err;
  if (auto err = record(h, fmt::format("bundle {:o}", mode & 07777))) return err;
  bundleSaved_ = true;
  bundle_ = std::move(bytes);
  bundleMode_ = mode;
  return {};
}

void Undo::drop(const RootDir& h) {
  if (bundleCopied_) (void)h.Unlink(rel(kJournalBundle));
  if (entries_.empty()) return;
  (void)h.Unlink(rel(kJournal));
  syncDir(h, rel(fsutil::Dir(kJournal)));
  entries_.clear();
}

void Undo::rollback(const RootDir& h) {
  for (auto it = renames_.rbegin(); it != renames_.rend(); ++it)
    (void)h.Rename(rel(it->second), rel(it->first));
  for (auto it = setAsides_.rbegin(); it != setAsides_.rend(); ++it)
    (void)h.Rename(rel(it->first), rel(it->second));
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) (void)h.Unlink(rel(*it));
  if (bundleSaved_) (void)writeFile(h, rel(kBundle), bundle_, bundleMode_);
  drop(h);
}

void Undo::commit(const RootDir& h) {
  // Once "done" is on disk a crash finishes the change instead of putting it
  // back: what is left is only the deletion of the set-aside files.
  if (!entries_.empty()) (void)record(h, "done");
  for (const auto& [aside, former] : setAsides_) (void)h.Unlink(rel(aside));
  drop(h);
}

}  // namespace truststore
