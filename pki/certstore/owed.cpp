// The store's journal of reloads owed: for each entry whose files were
// replaced while the services that use it had not yet loaded them, the
// previous cert.pem, chain.pem, fullchain.pem and meta.json, in a directory
// named after the entry under ".reloads-owed". A record is built in a hidden
// sibling and renamed into place, and dropped by renaming it aside first,
// so a crash leaves it whole or absent; Settle removes the hidden copies.
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "internal/fsutil/bounded.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/write.h"
#include "pki/certstore/store.h"
#include "pki/files.h"

namespace certstore {

namespace {

constexpr const char* kRecordFiles[] = {kCertFile, kChainFile, kFullchainFile, kMetaFile};

}  // namespace

std::string Store::owedDir() const { return fsutil::Join(Dir, kOwedDir); }

base::Error Store::OweReload(const certstore::Snapshot& previous, base::Made& made) const {
  if (auto err = CheckName(previous.Name)) return err;
  for (const char* file : kRecordFiles) {
    if (previous.Files.find(file) == previous.Files.end())
      return base::Error::New(fmt::format("the snapshot of {} has no {}", previous.Name, file));
  }
  const std::string record = fsutil::Join(owedDir(), previous.Name);
  if (fsutil::Lstat(record).ok()) return {};
  if (auto err = fsutil::MkdirAll(owedDir(), 0700)) return err;
  auto workPath = pki::makeWorkDir(record, ".new-", {});
  if (!workPath.ok()) return workPath.error();
  pki::WorkDir work(*workPath);
  for (const char* file : kRecordFiles) {
    if (auto err = pki::WriteWorkFile(fsutil::Join(work.path(), file), previous.Files.at(file), 0644))
      return err;
  }
  if (auto err = fsutil::Rename(work.path(), record)) return err;
  work.published();
  // The record must be on disk before the change it guards is made: one
  // that may not be is taken back, and the change is not made. A record
  // left all the same guards no change, and only asks the services to
  // load again what they have.
  if (auto err = fsutil::FlushDir(owedDir())) {
    base::Made ignored;
    (void)ReloadDone(previous.Name, ignored);
    return err;
  }
  made.Change(fmt::format("kept the files of {} until its services load the new ones", previous.Name));
  return {};
}

base::Result<std::vector<certstore::Snapshot>> Store::OwedReloads() const {
  std::vector<certstore::Snapshot> out;
  auto names = fsutil::List(owedDir());
  if (!names.ok()) {
    const int e = names.error().Errno();
    if (e == ENOENT) return out;
    return names.error();
  }
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    // Hidden names are the working copies of records being made or dropped.
    if (CheckName(name)) continue;
    certstore::Snapshot snap;
    snap.Name = name;
    const std::string record = fsutil::Join(owedDir(), name);
    for (const char* file : kRecordFiles) {
      auto data = fsutil::ReadBounded(fsutil::Join(record, file), fsutil::kMaxOwnFile);
      if (!data.ok()) return data.error();
      snap.Files.emplace(file, std::move(*data));
    }
    out.push_back(std::move(snap));
  }
  return out;
}

base::Error Store::ReloadDone(std::string_view name, base::Made& made) const {
  if (auto err = CheckName(name)) return err;
  const std::string record = fsutil::Join(owedDir(), name);
  if (!fsutil::Lstat(record).ok()) return {};
  auto hidden = pki::makeWorkDir(record, ".deleted-", {});
  if (!hidden.ok()) return hidden.error();
  if (auto err = fsutil::Rename(record, fsutil::Join(*hidden, name))) {
    (void)fsutil::Rmdir(*hidden);
    return err;
  }
  // Dropped: what fails from here on is a warning. Nobody reads the copy
  // set aside, and once this process is gone the next Settle removes it.
  made.Change(fmt::format("dropped the record of the reload owed for {}", name));
  if (auto err = fsutil::FlushDir(owedDir())) made.Warn(base::kUnflushed, fsutil::MadeButUnflushed(err));
  if (auto err = fsutil::RemoveAll(*hidden)) {
    made.Warn(
        base::kLeftBehind,
        base::Fail("{} is left of the record of the reload owed for {}; the agent's next start removes it, "
                   "or remove it by hand ({})",
                   *hidden, name, base::Cause(err)));
  }
  return {};
}

}  // namespace certstore
