#include "pki/rollover.h"

#include <algorithm>
#include <cerrno>
#include <stdio.h>
#include <string.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/fsutil/bounded.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/write.h"
#include "internal/jsonio/encode.h"
#include "pki/material.h"

namespace pki {

namespace {

constexpr auto kHour = std::chrono::hours(1);
constexpr auto kDay = std::chrono::hours(24);

base::Error renameDir(const std::string& from, const std::string& to) { return fsutil::Rename(from, to); }

// The working copies beside the authority: of a rollover, and of the
// making of an authority.
constexpr const char* kRolling = ".next-";
constexpr const char* kMaking = ".new-";

// Removes the temporary files a crash left in dir, saying so.
base::Error removeTemps(const std::string& dir, Settled* settled) {
  std::vector<std::string> removed;
  if (auto err = removeAbandonedTemps(dir, &removed)) return err;
  if (!removed.empty())
    settled->Done.push_back("removed the temporary files an interrupted write left in " + dir);
  return {};
}

// Removes what a crash can leave inside the authority directory: the
// hidden ".<id>.gone" directories of an interrupted Prune and the
// temporary files of interrupted writes. Nothing reads them, but the
// directory copies of a later rollover would trip over them or carry them.
// Both are made under the authority lock, which the caller holds, so no
// other process is working on them.
base::Error tidyInside(const std::string& dir, Settled* settled) {
  if (auto err = removeTemps(dir, settled)) return err;
  const std::string retiredDir = fsutil::Join(dir, "retired");
  auto retired = fsutil::List(retiredDir);
  if (!retired.ok()) return retired.error().Errno() == ENOENT ? base::Error() : retired.error();
  std::sort(retired->begin(), retired->end());
  for (const auto& n : *retired) {
    const std::string path = fsutil::Join(retiredDir, n);
    if (n.starts_with(".") && n.ends_with(".gone")) {
      if (auto err = fsutil::RemoveAll(path)) return err;
      settled->Done.push_back("removed " + path + ", a retired intermediate an interrupted pruning left");
    } else if (auto err = removeTemps(path, settled)) {
      return err;
    }
  }
  return removeTemps(retiredDir, settled);
}

// "2026-12-10T11:49Z": the minute a rollover named its intermediate after.
std::string minuteStamp(base::Time now) {
  std::string full = base::FormatRFC3339(now);  // 2026-12-10T11:49:05Z
  return full.substr(0, 16) + "Z";
}

// Rewrites ca-chain.pem of an authority in place: the rename is the
// change, and a failed flush after it a warning in made.
base::Error writeChain(const std::string& dir, const std::vector<Cert>& certs, base::Made& made) {
  return WriteFileSync(fsutil::Join(dir, "ca-chain.pem"), CertPEM(certs), 0644, made);
}

}  // namespace

base::Error Settle(const std::string& dir, Settled* settled) {
  *settled = Settled{};
  const std::string parent = fsutil::Dir(dir);
  const std::string prev = previousDir(dir);
  if (fsutil::Lstat(prev).ok()) {
    if (!fsutil::Lstat(dir).ok()) {
      // Set aside and the new one not in place: the old one goes back.
      if (auto err = renameDir(prev, dir)) return err;
      if (auto err = fsutil::FlushDir(parent)) return err;
      settled->PutBack = true;
      settled->Done.push_back("put back the authority an interrupted rollover set aside in " + prev);
    } else {
      // The swap had finished: the copy (root.key among it) is a leftover.
      if (auto err = fsutil::RemoveAll(prev)) return err;
      if (auto err = fsutil::FlushDir(parent)) return err;
      settled->Done.push_back("removed " + prev + ", the authority a finished rollover set aside");
    }
  }
  // Working copies of a rollover or of the making of an authority that a
  // crash stopped are never read; they may hold a copy of root.key.
  const std::string base = fsutil::Base(dir);
  auto ours = [base](std::string_view target) { return target == base; };
  const fsutil::SettleRule rolling{fsutil::HiddenForm::Marked(kRolling).WithEarlierNames(), ours,
                                   fsutil::Leftover::kDir};
  const fsutil::SettleRule making{fsutil::HiddenForm::Marked(kMaking).WithEarlierNames(), ours,
                                  fsutil::Leftover::kDir};
  std::vector<std::string> removed;
  if (auto err = fsutil::Settle(parent, {rolling}, &removed)) return err;
  for (const auto& p : removed)
    settled->Done.push_back("removed " + p + ", the working copy of an interrupted rollover");
  removed.clear();
  if (auto err = fsutil::Settle(parent, {making}, &removed)) return err;
  for (const auto& p : removed) {
    settled->Done.push_back("removed " + p + ", the working copy of an interrupted making of the authority");
  }
  return tidyInside(dir, settled);
}

base::Error RepairChain(const Authority& a, base::Time now, bool* changed, base::Made& made) {
  *changed = false;
  std::vector<Cert> chain = a.ChainAt(now);
  chain.push_back(a.Root);
  const std::string want = CertPEM(chain);
  auto have = fsutil::ReadBounded(fsutil::Join(a.Dir, "ca-chain.pem"), fsutil::kMaxOwnFile);
  if (have.ok() && *have == want) return {};
  if (auto err = writeChain(a.Dir, chain, made)) return err;
  *changed = true;
  made.Change("rewrote the authority's ca-chain.pem");
  return {};
}

base::Result<Authority> OpenPrevious(const std::string& dir) {
  auto a = Open(previousDir(dir));
  if (!a.ok()) return a.error();
  a->Dir = dir;
  return a;
}

base::Result<RolloverPlan> PlanRollover(const Authority& a, base::Time now) {
  if (!a.RootKeyPresent) {
    return base::Fail(
        "{}; bring {} back to {} (mode 0600) to sign a new intermediate, and take it off again afterwards",
        base::Cause(ErrNoRootKey), "root.key", a.Dir);
  }
  const base::Time rootEnd = NotAfter(a.Root);
  if (rootEnd.Sub(now) < 30 * kDay) {
    return base::Error::New(
        fmt::format("the root ends on {}; a new intermediate is not signed from a root about to end",
                    base::FormatRFC3339(rootEnd)));
  }
  RolloverPlan p;
  p.NotAfter = std::min(now.Add(1825 * kDay), rootEnd);
  Subject rootSubject = SubjectOf(a.Root);
  p.Subject.Organization = rootSubject.Organization;
  p.Subject.OrganizationalUnit = rootSubject.OrganizationalUnit;
  p.Subject.CommonName =
      fmt::format("Quorvane {} Intermediate {}", a.Info.Hostname.empty() ? "unnamed host" : a.Info.Hostname,
                  minuteStamp(now));
  p.OverlapUntil = std::min(now.Add(365 * kDay + kHour), NotAfter(a.Intermediate));
  p.Previous = a.Intermediate;
  for (const auto& r : a.Retired) {
    if (!r.InOverlap(now)) p.Prune.push_back(r.ID);
  }
  return p;
}

base::Error writeRetired(const std::string& dir, const Retired& r) {
  const std::string d = fsutil::Join(fsutil::Join(dir, "retired"), r.ID);
  if (auto err = fsutil::MkdirAll(d, 0700)) return err;
  auto key = KeyPEM(r.key);
  if (!key.ok()) return key.error();
  auto json = jsonio::EncodeIndented(retiredJSON{r.RetiredAt, r.Until});
  if (!json.ok()) return json.error();
  // Only into a working copy, before it is renamed into place.
  if (auto err = WriteWorkFile(fsutil::Join(d, "intermediate.key"), key->view(), 0600)) return err;
  if (auto err = WriteWorkFile(fsutil::Join(d, "intermediate.crt"), CertPEM({r.Cert}), 0644)) return err;
  return WriteWorkFile(fsutil::Join(d, "retired.json"), *json, 0644);
}

base::Error copyFiles(const std::string& src, const std::string& dst, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const std::string from = fsutil::Join(src, name);
    auto st = fsutil::Stat(from);
    if (!st.ok()) {
      if (st.error().Errno() == ENOENT) continue;
      return st.error();
    }
    auto data = fsutil::ReadBounded(from, fsutil::kMaxOwnFile);
    if (!data.ok()) return data.error();
    base::Error err = WriteWorkFile(fsutil::Join(dst, name), *data, st->st_mode & 07777);
    // root.key passes through here.
    ::explicit_bzero(data->data(), data->size());
    if (err) return err;
  }
  return {};
}

base::Result<Authority> Rollover(const Authority& a, const Rand& rand, base::Time now, base::Made& made) {
  auto plan = PlanRollover(a, now);
  if (!plan.ok()) return plan.error();
  auto rootKey = readKey(fsutil::Join(a.Dir, "root.key"));
  if (!rootKey.ok()) {
    if (rootKey.error().Errno() == ENOENT) return ErrNoRootKey;
    return rootKey.error();
  }
  auto newKey = newECKey("P-384");
  if (!newKey.ok()) return newKey.error();
  auto inter = sign(rand, intermediateTemplate(plan->Subject, now.Add(-kHour), plan->NotAfter), a.Root,
                    *newKey, *rootKey);
  if (!inter.ok()) return inter.error();

  auto workPath = makeWorkDir(a.Dir, kRolling, rand);
  if (!workPath.ok()) return workPath.error();
  WorkDir work(*workPath);
  if (auto err = copyFiles(a.Dir, work.path(), {"root.crt", "root.key", "authority.json"})) return err;
  auto keyPEM = KeyPEM(*newKey);
  if (!keyPEM.ok()) return keyPEM.error();
  if (auto err = WriteWorkFile(fsutil::Join(work.path(), "intermediate.key"), keyPEM->view(), 0600))
    return err;
  if (auto err = WriteWorkFile(fsutil::Join(work.path(), "intermediate.crt"), CertPEM({*inter}), 0644))
    return err;

  Retired outgoing;
  outgoing.ID = IssuerID(a.Intermediate);
  outgoing.Cert = a.Intermediate;
  outgoing.key = a.interKey;
  outgoing.RetiredAt = now;
  outgoing.Until = plan->OverlapUntil;
  std::vector<Retired> retired = {outgoing};
  for (const auto& r : a.Retired) {
    if (r.InOverlap(now)) retired.push_back(r);
  }
  std::vector<Cert> chain = {*inter};
  for (const auto& r : retired) {
    if (auto err = writeRetired(work.path(), r)) return err;
    chain.push_back(r.Cert);
  }
  chain.push_back(a.Root);
  // Still the working copy: its flush comes before the commit point, and
  // its failure is the rollover's.
  if (auto err = WriteWorkFile(fsutil::Join(work.path(), "ca-chain.pem"), CertPEM(chain), 0644)) return err;
  if (::chmod(work.path().c_str(), 0700) != 0) return base::Error::FromErrno(errno, "chmod " + work.path());
  auto next = Open(work.path());
  if (!next.ok()) return base::Fail("the new authority did not read back: {}", base::Cause(next.error()));

  const std::string prev = previousDir(a.Dir);
  if (auto err = renameDir(a.Dir, prev)) return err;
  if (auto err = renameDir(work.path(), a.Dir)) {
    if (auto back = renameDir(prev, a.Dir)) {
      // Set aside and not in place: the next settle puts it back.
      return base::Fail(
          "{}; putting the authority back from {} failed too ({}); the next run of the "
          "authority puts it back",
          base::Cause(err), prev, back.Text());
    }
    return err;
  }
  // The commit point: the new authority is in place. What fails from here
  // on leaves it so, and is a warning; the answer is what was read back
  // before the rename, not a reading that could fail now.
  work.published();
  next->Dir = a.Dir;
  made.Change(fmt::format("rolled the intermediate over to {}", CommonName(next->Intermediate)));
  if (auto err = fsutil::FlushDir(fsutil::Dir(a.Dir)))
    made.Warn(base::kUnflushed, fsutil::MadeButUnflushed(err));
  if (auto err = fsutil::RemoveAll(prev)) {
    made.Warn(base::kLeftBehind,
              base::Fail("{} still holds the authority the rollover set aside, root.key among it; "
                         "the next run of the authority removes it ({})",
                         prev, base::Cause(err)));
  }
  return std::move(*next);
}

base::Error Prune(const Authority& a, base::Time now, std::vector<std::string>* removed, base::Made& made) {
  removed->clear();
  const std::string retiredDir = fsutil::Join(a.Dir, "retired");
  for (const auto& r : a.Retired) {
    if (r.InOverlap(now)) continue;
    const std::string gone = fsutil::Join(retiredDir, "." + r.ID + ".gone");
    if (auto err = renameDir(fsutil::Join(retiredDir, r.ID), gone)) return err;
    removed->push_back(r.ID);
    made.Change("dropped the retired intermediate " + r.ID);
    // Out of the authority already: what is left of it is a leftover the
    // next settle removes.
    if (auto err = fsutil::RemoveAll(gone)) {
      made.Warn(base::kLeftBehind,
                base::Fail("{} is left of the retired intermediate {}; the next run of the "
                           "authority removes it ({})",
                           gone, r.ID, base::Cause(err)));
    }
  }
  if (removed->empty()) return {};
  if (auto err = fsutil::FlushDir(retiredDir)) made.Warn(base::kUnflushed, fsutil::MadeButUnflushed(err));
  auto fresh = Open(a.Dir);
  if (!fresh.ok()) return fresh.error();
  std::vector<Cert> chain = fresh->ChainAt(now);
  chain.push_back(fresh->Root);
  return writeChain(a.Dir, chain, made);
}

}  // namespace pki
