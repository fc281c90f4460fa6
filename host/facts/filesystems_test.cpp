/*
 * Runs kernel::Filesystems against replaced getfsstat and statfs callables, so a test decides what
 * the mount table holds and how a probe answers. FakeMounts serves both from one vector, and tests
 * wrap or replace its statfs to imitate an over-mount, an error or a hang. The outcome is read
 * from Fresh, RefreshError and the doubled totals, and from the list of paths that were asked. The
 * callables made by FakeMounts point back into it, so it must outlive any probe still running.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host/facts/kernel.h"
#include "internal/jsonio/encode.h"

namespace hostfacts {
namespace {

using namespace std::chrono_literals;

// Every record has the same figures: 1000 blocks of 4096 bytes make 4096000 in total, with 1228800
// available. The id sets the first half of fsid, one of the fields sameFilesystem compares.
StatfsRecord rec(std::string on, std::string type, uint64_t flags, uint32_t id) {
  StatfsRecord r;
  r.flags = flags;
  r.bsize = 4096;
  r.blocks = 1000;
  r.bfree = 400;
  r.bavail = 300;
  r.fsid = {id, 7};
  r.fstypename = std::move(type);
  // Built before the next line moves the mountpoint out of its parameter.
  r.mntfromname = "src:" + on;
  r.mntonname = std::move(on);
  return r;
}

// A kernel whose mount table is `table` and whose statfs answers each path
// with the table's record, figures doubled so a fresh answer shows.
struct FakeMounts {
  std::vector<StatfsRecord> table;
  // Guards asked, which is appended to on the probe's own thread.
  std::mutex mu;
  std::vector<std::string> asked;

  std::shared_ptr<kernel> make() {
    auto k = std::make_shared<kernel>();
    k->getfsstat = [this](std::span<StatfsRecord> buf, int flags) -> base::Result<size_t> {
      EXPECT_EQ(flags, kMntNowait);
      // An empty buffer is the request for a count, which Filesystems makes first to size its
      // read.
      if (buf.empty()) return table.size();
      size_t n = std::min(buf.size(), table.size());
      std::copy_n(table.begin(), n, buf.begin());
      return n;
    };
    k->statfs = [this](const std::string& path, StatfsRecord& out) -> base::Error {
      std::lock_guard lk(mu);
      asked.push_back(path);
      for (const auto& r : table) {
        if (r.mntonname == path) {
          out = r;
          // The names and fsid stay as they were, so sameFilesystem accepts the answer and the
          // total becomes 2000 * 4096 instead of 1000 * 4096.
          out.blocks *= 2;
          return {};
        }
      }
      return base::Error::FromErrno(ENOENT);
    };
    return k;
  }
};

constexpr uint64_t kLocal = kMntLocal;

TEST(Filesystems, ListsEveryMountInTableOrderWithTheRefreshRules) {
  FakeMounts m;
  m.table = {
      rec("/", "zfs", kLocal, 1),
      rec("/net", "nfs", 0, 2),
      rec("/net/home", "ufs", kLocal, 3),              // beneath a network mount
      rec("/netdata", "ufs", kLocal | kMntRdonly, 4),  // not beneath /net
      rec("/mnt/s3", "fusefs", kLocal, 5),
      rec("/mnt/s3/cache", "tmpfs", kLocal, 6),
      rec("/mnt/fuse-nonlocal", "fusefs", 0, 8),
      rec("/mnt/ssh", "fusefs.sshfs", kLocal, 10),  // fusefs named with its daemon's subtype
      rec("/var", "zfs", kLocal, 9),
  };
  // The kernel reports a negative figure once writers have eaten into the reserve; it must come
  // out as 0, not wrap to a huge unsigned count.
  m.table.back().bavail = -5;
  auto k = m.make();
  // /var is over-mounted: statfs answers another filesystem there.
  auto plain = k->statfs;
  // Calls a copy of the earlier statfs, then changes fsid[0] from 9 to 99. The probe succeeds, yet
  // sameFilesystem fails, so the cached figures stay.
  k->statfs = [plain](const std::string& path, StatfsRecord& out) -> base::Error {
    auto err = plain(path, out);
    if (path == "/var") out.fsid[0] = 99;
    return err;
  };
  auto fs = k->Filesystems();
  ASSERT_TRUE(fs.ok()) << fs.error().Text();
  ASSERT_EQ(fs->size(), 9u);
  struct Want {
    std::string mp;
    bool fresh, local;
    uint64_t total;
    std::string note;
  };
  std::vector<Want> want = {
      {"/", true, true, 2000 * 4096, ""},
      {"/net", false, false, 1000 * 4096, ""},
      {"/net/home", false, true, 1000 * 4096, "mounted beneath /net; refresh skipped to avoid blocking"},
      {"/netdata", true, true, 2000 * 4096, ""},
      {"/mnt/s3", false, true, 1000 * 4096,
       "served by a user-space daemon; refresh skipped to avoid blocking"},
      {"/mnt/s3/cache", false, true, 1000 * 4096,
       "mounted beneath /mnt/s3; refresh skipped to avoid blocking"},
      {"/mnt/fuse-nonlocal", false, false, 1000 * 4096, ""},
      {"/mnt/ssh", false, true, 1000 * 4096, "served by a user-space daemon; refresh skipped to avoid blocking"},
      {"/var", false, true, 1000 * 4096, "the mountpoint is covered by another mount"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].mp);
    const auto& f = (*fs)[i];
    EXPECT_EQ(f.Mountpoint, want[i].mp);
    EXPECT_EQ(f.Fresh, want[i].fresh);
    EXPECT_EQ(f.Local, want[i].local);
    EXPECT_EQ(f.TotalBytes, want[i].total);
    EXPECT_EQ(f.RefreshError, want[i].note);
  }
  EXPECT_TRUE((*fs)[3].ReadOnly);
  EXPECT_EQ((*fs)[8].AvailableBytes, 0u);
  // Mounts are probed one after another, so the paths arrive in table order. /var is among them
  // because an over-mount shows only in the answer.
  EXPECT_EQ(m.asked, (std::vector<std::string>{"/", "/netdata", "/var"}));
  // A network mount carries no note, so refresh_error is left out of the JSON altogether.
  auto json = jsonio::Encode((*fs)[1]);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(
      *json,
      R"({"mountpoint":"/net","source":"src:/net","type":"nfs","total_bytes":4096000,"free_bytes":1638400,)"
      R"("available_bytes":1228800,"read_only":false,"local":false,"fresh":false})");
}

// "/" needs its own case in beneath: in "/boot" the character after the prefix "/" is 'b', so the
// usual test for a following slash would miss it.
TEST(Filesystems, AnUnaskableRootPutsEveryOtherMountBeneathIt) {
  FakeMounts m;
  m.table = {rec("/", "nfs", 0, 1), rec("/boot", "ufs", kLocal, 2), rec("/data", "zfs", kLocal, 3)};
  auto fs = m.make()->Filesystems();
  ASSERT_TRUE(fs.ok());
  EXPECT_EQ((*fs)[1].RefreshError, "mounted beneath /; refresh skipped to avoid blocking");
  EXPECT_EQ((*fs)[2].RefreshError, "mounted beneath /; refresh skipped to avoid blocking");
  EXPECT_TRUE(m.asked.empty());
}

TEST(Filesystems, AFailingStatfsKeepsTheCachedFiguresAndSaysWhy) {
  FakeMounts m;
  m.table = {rec("/", "ufs", kLocal, 1)};
  auto k = m.make();
  k->statfs = [](const std::string&, StatfsRecord&) { return base::Error::FromErrno(EIO); };
  auto fs = k->Filesystems();
  ASSERT_TRUE(fs.ok());
  EXPECT_FALSE((*fs)[0].Fresh);
  EXPECT_EQ((*fs)[0].TotalBytes, 1000u * 4096);
  EXPECT_EQ((*fs)[0].RefreshError, "statfs: input/output error");
}

// A count of 0 still gives a buffer of 8 records; 0 records read is fewer than 8, so the first
// pass is accepted.
TEST(Filesystems, AnEmptyTableIsAnEmptyList) {
  FakeMounts m;
  auto fs = m.make()->Filesystems();
  ASSERT_TRUE(fs.ok());
  EXPECT_TRUE(fs->empty());
}

// A count of 4 gives room for 4 + 8 = 12. All 12 come back filled, which may mean a cut-off table,
// so the next read has 2 * 12 + 8 = 32 and the 20 mounts fit.
TEST(Filesystems, AFullBufferIsReadAgainWithTwiceTheRoom) {
  auto k = std::make_shared<kernel>();
  std::vector<size_t> rooms;
  size_t mounts = 20;  // more than the first count promised
  k->getfsstat = [&](std::span<StatfsRecord> buf, int) -> base::Result<size_t> {
    if (buf.empty()) return size_t{4};
    rooms.push_back(buf.size());
    size_t n = std::min(buf.size(), mounts);
    for (size_t i = 0; i < n; ++i) buf[i] = rec("/m" + std::to_string(i), "nfs", 0, 1);
    return n;
  };
  auto fs = k->Filesystems();
  ASSERT_TRUE(fs.ok());
  EXPECT_EQ(fs->size(), 20u);
  EXPECT_EQ(rooms, (std::vector<size_t>{12, 32}));

  rooms.clear();
  mounts = 1000000;  // a table that outgrows every read
  fs = k->Filesystems();
  ASSERT_FALSE(fs.ok());
  EXPECT_EQ(fs.error().Text(),
            "getfsstat: the mount table kept growing while it was read; ask again once mounting settles");
  // Each full read doubles what was got and adds 8: 2 * 32 + 8 = 72, then 2 * 72 + 8 = 152. After
  // the fourth full read the answer is an error, not a partial list.
  EXPECT_EQ(rooms, (std::vector<size_t>{12, 32, 72, 152}));
}

TEST(Filesystems, AnUnreadableTableFailsTheAnswer) {
  auto k = std::make_shared<kernel>();
  k->getfsstat = [](std::span<StatfsRecord>, int) -> base::Result<size_t> {
    return base::Error::FromErrno(EPERM);
  };
  auto fs = k->Filesystems();
  ASSERT_FALSE(fs.ok());
  EXPECT_EQ(fs.error().Text(), "getfsstat: operation not permitted");
}

// 2^40 * 2^23 is 2^63 and still fits, while 2^40 * 2^24 is one past the maximum and saturates. The
// last product would wrap to 2 if it were not caught.
TEST(Filesystems, ByteCountsSaturate) {
  EXPECT_EQ(mul(0, UINT64_MAX), 0u);
  EXPECT_EQ(mul(1ULL << 40, 1ULL << 23), 1ULL << 63);
  EXPECT_EQ(mul(1ULL << 40, 1ULL << 24), UINT64_MAX);
  EXPECT_EQ(mul(3, UINT64_MAX / 3 + 1), UINT64_MAX);
}

// A statfs that never answers: each answer waits the limit once, and the
// second answer waits on the first probe instead of starting another.
TEST(TimedStatfs, AHungProbeIsSharedNotRepeated) {
  FakeMounts m;
  m.table = {rec("/", "ufs", kLocal, 1), rec("/stuck", "ufs", kLocal, 2)};
  auto k = m.make();
  k->refreshTimeout = 300ms;
  std::promise<void> release;
  // Shared because the lambda is stored in a copyable callable and copied into each probe's task;
  // a plain future cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto plain = k->statfs;
  k->statfs = [plain, released, calls](const std::string& path, StatfsRecord& out) -> base::Error {
    if (path == "/stuck") {
      calls->fetch_add(1);
      // Blocks before plain is called, so the mutex in FakeMounts is not held and the probe of "/"
      // can still finish.
      released.wait();
    }
    return plain(path, out);
  };

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto fs = k->Filesystems();
    ASSERT_TRUE(fs.ok());
    EXPECT_TRUE((*fs)[0].Fresh);
    EXPECT_FALSE((*fs)[1].Fresh);
    EXPECT_EQ((*fs)[1].RefreshError, "statfs: no answer within 300ms");
    EXPECT_EQ(k->inflightCount(), 1u);
  }
  EXPECT_EQ(calls->load(), 1);

  // Once statfs returns, the probe leaves the table and the next answer is fresh.
  release.set_value();
  // The detached task removes its entry on its own thread some time after the release, so this
  // polls for up to 2 seconds.
  for (int i = 0; i < 200 && k->inflightCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(k->inflightCount(), 0u);
  auto fs = k->Filesystems();
  ASSERT_TRUE(fs.ok());
  EXPECT_TRUE((*fs)[1].Fresh);
  // With the old entry gone, the last answer had to start a second probe.
  EXPECT_EQ(calls->load(), 2);
}

TEST(TimedStatfs, TheProgramsAdapterWaitsTwoSeconds) {
  EXPECT_EQ(Default()->refreshTimeout, std::chrono::seconds(2));
  EXPECT_EQ(Default()->inflightCount(), 0u);
}

}  // namespace
}  // namespace hostfacts
