// host.storage: the mount table, read without waiting on any filesystem, and
// fresh figures only for the mounts that can be asked safely. A network
// mount whose server is gone, or a user-space filesystem whose daemon hangs,
// blocks statfs for as long as it likes; so those, and everything mounted
// beneath them (a lookup on the way down would cross them), keep the cached
// figures. Even a local statfs gets 2 seconds, and a probe that does not
// answer is shared by later callers rather than started again: a stuck
// filesystem must not cost one blocked thread per question.
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/facts/kernel.h"
#include "internal/base/text.h"

namespace hostfacts {

// One statfs in progress.
struct kernel::pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  StatfsRecord st;
  base::Error err;
};

// The probes in progress, by path. Shared with each probe's task, which
// removes its own entry when statfs returns, however late that is.
struct kernel::probes {
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<pending>, std::less<>> byPath;
};

kernel::kernel()
    : account(processAccount), userSpace(fsutil::ServedInUserSpace), inflight_(std::make_shared<probes>()) {}

uint64_t mul(uint64_t count, uint64_t size) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (count != 0 && kMax / count < size) return kMax;
  return count * size;
}

Filesystem mount::filesystem() const {
  Filesystem f;
  f.Mountpoint = mountpoint;
  f.Source = source;
  f.Type = type;
  f.TotalBytes = mul(blocks, bsize);
  f.FreeBytes = mul(bfree, bsize);
  f.AvailableBytes = bavail < 0 ? 0 : mul(static_cast<uint64_t>(bavail), bsize);
  f.ReadOnly = readOnly;
  f.Local = local;
  f.Fresh = fresh;
  f.RefreshError = note;
  return f;
}

bool askable(const StatfsRecord& r, const std::function<bool(std::string_view)>& userSpace) {
  return (r.flags & kMntLocal) != 0 && !userSpace(r.fstypename);
}

std::optional<std::string> beneath(std::string_view mountpoint, const std::vector<std::string>& unaskable) {
  for (const auto& u : unaskable) {
    if (u == mountpoint || u == "/") return u;
    if (mountpoint.size() > u.size() && mountpoint.substr(0, u.size()) == u && mountpoint[u.size()] == '/')
      return u;
  }
  return std::nullopt;
}

bool sameFilesystem(const StatfsRecord& fresh, const StatfsRecord& cached) {
  return fresh.fsid == cached.fsid && fresh.mntonname == cached.mntonname &&
         fresh.mntfromname == cached.mntfromname && fresh.fstypename == cached.fstypename;
}

base::Result<std::vector<Filesystem>> kernel::Filesystems() {
  auto n = getfsstat({}, kMntNowait);
  if (!n) return base::Fail("getfsstat: {}", base::Cause(n.error()));
  size_t want = *n;
  for (int read = 0; read < 4; ++read) {
    // Room for a few more than were counted, so a table that grows a little
    // in between is still read in one pass.
    std::vector<StatfsRecord> buf(want + 8);
    auto got = getfsstat(buf, kMntNowait);
    if (!got) return base::Fail("getfsstat: {}", base::Cause(got.error()));
    if (*got < buf.size()) {
      buf.resize(*got);
      return convert(buf);
    }
    want = 2 * *got;
  }
  return base::Error::New(
      "getfsstat: the mount table kept growing while it was read; ask again once mounting settles");
}

std::vector<Filesystem> kernel::convert(const std::vector<StatfsRecord>& records) {
  std::vector<std::string> unaskable;
  for (const auto& r : records) {
    if (!askable(r, userSpace)) unaskable.push_back(r.mntonname);
  }
  std::vector<Filesystem> out;
  out.reserve(records.size());
  // One mount after another: parallel probes would only multiply the
  // threads a sick filesystem can hold.
  for (const auto& r : records) out.push_back(refresh(r, unaskable).filesystem());
  return out;
}

mount kernel::refresh(const StatfsRecord& cached, const std::vector<std::string>& unaskable) {
  const StatfsRecord* report = &cached;
  StatfsRecord fresh;
  mount m;
  if ((cached.flags & kMntLocal) == 0) {
    // Network mounts are never asked; their figures are the cached ones.
  } else if (userSpace(cached.fstypename)) {
    m.note = "served by a user-space daemon; refresh skipped to avoid blocking";
  } else if (auto u = beneath(cached.mntonname, unaskable)) {
    m.note = "mounted beneath " + *u + "; refresh skipped to avoid blocking";
  } else if (auto err = timedStatfs(cached.mntonname, fresh)) {
    m.note = "statfs: " + err.Text();
  } else if (!sameFilesystem(fresh, cached)) {
    m.note = "the mountpoint is covered by another mount";
  } else {
    m.fresh = true;
    report = &fresh;
  }
  m.mountpoint = report->mntonname;
  m.source = report->mntfromname;
  m.type = report->fstypename;
  m.bsize = report->bsize;
  m.blocks = report->blocks;
  m.bfree = report->bfree;
  m.bavail = report->bavail;
  m.readOnly = (report->flags & kMntRdonly) != 0;
  m.local = (report->flags & kMntLocal) != 0;
  return m;
}

base::Error kernel::timedStatfs(const std::string& path, StatfsRecord& out) {
  std::shared_ptr<pending> p;
  bool start = false;
  {
    std::lock_guard lk(inflight_->mu);
    auto it = inflight_->byPath.find(path);
    if (it != inflight_->byPath.end()) {
      p = it->second;
    } else {
      p = std::make_shared<pending>();
      inflight_->byPath.emplace(path, p);
      start = true;
    }
  }
  if (start) {
    // The task owns what it touches: the adapter, and every waiter, may be
    // gone long before a hung statfs returns.
    auto task = [call = statfs, p, table = inflight_, path] {
      StatfsRecord st;
      base::Error err = call(path, st);
      {
        std::lock_guard lk(p->mu);
        p->st = std::move(st);
        p->err = std::move(err);
      }
      {
        std::lock_guard lk(table->mu);
        auto it = table->byPath.find(path);
        if (it != table->byPath.end() && it->second == p) table->byPath.erase(it);
      }
      {
        std::lock_guard lk(p->mu);
        p->done = true;
      }
      p->cv.notify_all();
    };
    try {
      std::thread(std::move(task)).detach();
    } catch (const std::system_error& e) {
      std::lock_guard lk(inflight_->mu);
      inflight_->byPath.erase(path);
      return base::Error::FromErrno(e.code().value(), "start the probe");
    }
  }
  std::unique_lock lk(p->mu);
  if (!p->cv.wait_for(lk, refreshTimeout, [&] { return p->done; })) {
    return base::Error::New("no answer within " + base::FormatDuration(refreshTimeout));
  }
  if (!p->err) out = p->st;
  return p->err;
}

size_t kernel::inflightCount() const {
  std::lock_guard lk(inflight_->mu);
  return inflight_->byPath.size();
}

}  // namespace hostfacts
