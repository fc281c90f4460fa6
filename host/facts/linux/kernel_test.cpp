#include "host/facts/kernel.h"

#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <string>
#include <unistd.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "host/facts/linux/procfs.h"
#include "internal/fsutil/files.h"
#include "testsupport/tempdir.h"

namespace hostfacts {
namespace {

// How renameInChild ended.
enum Renamed { kSeen = 0, kNotFromTheFile = 1, kMissed = 2, kCannotMount = 3 };

// In a mount namespace of its own, with passwd (a file of the test's) bound
// over /etc/passwd: the effective user named first "qvfirst", then, the
// file rewritten in place, "qvsecond" at once.
int renameInChild(const std::string& passwd) {
  const auto euid = std::to_string(::geteuid());
  auto write = [&](const std::string& name) {
    std::ofstream(passwd, std::ios::trunc) << name << ":x:" << euid << ":" << euid << "::/:/bin/sh\n";
  };
  write("qvfirst");
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
    return kCannotMount;
  // A name service that answers from elsewhere first (a cache daemon, say)
  // cannot show it.
  if (accountName(::geteuid()) != "qvfirst") return kNotFromTheFile;
  if (processAccount().Name != "qvfirst") return kMissed;
  write("qvsecond");
  return processAccount().Name == "qvsecond" ? kSeen : kMissed;
}

// host.info answers the account's name as the password database holds it
// at the call: a rename shows at the very next one.
TEST(Account, ARenameShowsAtTheNextCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a file over /etc/passwd needs root";
  testsupport::TempDir t;
  // Asked once before, as an agent that answered a call a moment ago.
  (void)processAccount();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(renameInChild(t.Sub("passwd")));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotMount) GTEST_SKIP() << "cannot bind a file in a mount namespace here";
  if (WEXITSTATUS(status) == kNotFromTheFile)
    GTEST_SKIP() << "the name service does not read /etc/passwd alone";
  EXPECT_EQ(WEXITSTATUS(status), kSeen) << "the rename was not seen at the next call";
}

TEST(Mountinfo, ReadsNamesFlagsAndLocality) {
  const char* text =
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
      "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "40 28 0:40 / /mnt/my\\040disk ro,nosuid master:3 shared:9 - ext4 /dev/sd\\134b rw\n"
      "41 28 0:41 / /srv/nfs rw - nfs4 server:/export rw,vers=4.2\n"
      "42 41 0:42 / /srv/nfs/x\xc2\xa0y rw - fuse.sshfs me@host:/ rw\n";
  auto recs = linuxfs::parseMountinfo(text);
  ASSERT_TRUE(recs.ok()) << recs.error().Text();
  ASSERT_EQ(recs->size(), 5u);
  const auto& r = *recs;
  EXPECT_EQ(r[1].mntonname, "/");
  EXPECT_EQ(r[1].fsid[0], 28u);
  EXPECT_EQ(r[2].mntonname, "/mnt/my disk");
  EXPECT_EQ(r[2].mntfromname, "/dev/sd\\b");
  EXPECT_EQ(r[2].flags, kMntLocal | kMntRdonly);
  EXPECT_EQ(r[3].fstypename, "nfs4");
  EXPECT_EQ(r[3].flags, 0u);
  EXPECT_EQ(r[4].mntonname, "/srv/nfs/x\xc2\xa0y");
  EXPECT_TRUE(linuxfs::userSpaceType(r[4].fstypename));
  EXPECT_FALSE(linuxfs::userSpaceType("fusectl"));

  EXPECT_FALSE(linuxfs::parseMountinfo("22 28 0:21 / /proc rw\n").ok());
}

struct ReleaseCase {
  std::string name, release;
  uint32_t want;
};

class ReleaseNumber : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseNumber, FollowsFreeBSDsLayout) {
  EXPECT_EQ(linuxfs::releaseNumber(GetParam().release), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Releases, ReleaseNumber,
                         ::testing::Values(ReleaseCase{"debian", "6.1.0-18-amd64", 601000},
                                           ReleaseCase{"patch", "6.18.44-fc-v1607", 618044},
                                           ReleaseCase{"twoParts", "5.4", 504000},
                                           ReleaseCase{"bigParts", "4.150.1234", 499999},
                                           ReleaseCase{"garbage", "custom", 0}),
                         [](const auto& info) { return info.param.name; });

TEST(ProcTexts, DecodeAsTheFreeBSDRecords) {
  // sysinfo's loads: 0.5, 1.0 and 12.25 at a scale of 65536.
  auto avg = decodeLoadavg(linuxfs::loadRecord({32768, 65536, 802816}));
  ASSERT_TRUE(avg.ok()) << avg.error().Text();
  EXPECT_EQ(avg->One, 0.5);
  EXPECT_EQ(avg->Five, 1.0);
  EXPECT_EQ(avg->Fifteen, 12.25);

  // The boot time rounds down, also when the wall clock is before 1970.
  EXPECT_EQ(linuxfs::bootSeconds(1797084537'900000000, 5'000000000), 1797084532);
  EXPECT_EQ(linuxfs::bootSeconds(1'000000000, 2'500000000), -2);

  auto model = linuxfs::cpuModel("processor\t: 0\nmodel name\t: Intel(R) Xeon(R) Processor\n");
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(*model, "Intel(R) Xeon(R) Processor");
  EXPECT_TRUE(linuxfs::cpuModelRead("processor\t: 0\nmodel name\t: Intel(R) Xeon(R) Processor\nflags"));
  EXPECT_FALSE(linuxfs::cpuModelRead("processor\t: 0\nmodel name\t: Intel(R) Xe"));
  EXPECT_FALSE(linuxfs::cpuModelRead("processor\t: 0\nProcessor\t: ARMv7\n"));
  auto uuid = linuxfs::machineIDAsUUID("3D1219C7C4C5404AAA1F6D2A48ADFDA4\n");
  ASSERT_TRUE(uuid.ok());
  EXPECT_EQ(*uuid, "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
  auto id = linuxfs::fdinfoMountID("pos:\t0\nflags:\t012100000\nmnt_id:\t28\nino:\t2\n");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 28u);
}

// The stand-in on this machine: the mounts in mountinfo's order, the root
// read afresh with statfs's figures.
TEST(StandIn, ListsThisMachinesMounts) {
  auto text = fsutil::ReadFile("/proc/self/mountinfo");
  ASSERT_TRUE(text.ok());
  auto table = linuxfs::parseMountinfo(*text);
  ASSERT_TRUE(table.ok());
  auto fs = Default()->Filesystems();
  ASSERT_TRUE(fs.ok()) << fs.error().Text();
  ASSERT_EQ(fs->size(), table->size());
  bool sawRoot = false;
  for (size_t i = 0; i < fs->size(); ++i) {
    EXPECT_EQ((*fs)[i].Mountpoint, (*table)[i].mntonname);
    if ((*fs)[i].Mountpoint != "/") continue;
    sawRoot = true;
    struct statvfs v {};
    ASSERT_EQ(::statvfs("/", &v), 0);
    EXPECT_TRUE((*fs)[i].Fresh) << (*fs)[i].RefreshError;
    EXPECT_EQ((*fs)[i].TotalBytes, uint64_t{v.f_blocks} * v.f_frsize);
  }
  EXPECT_TRUE(sawRoot);
}

TEST(StandIn, AnswersEveryFact) {
  auto info = Default()->Info();
  ASSERT_TRUE(info.ok()) << info.error().Text();
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(info->Hostname, host);
  EXPECT_EQ(info->OS.Name, "Linux");
  EXPECT_GT(info->OS.ReleaseNumber, 0u);
  EXPECT_EQ(info->HostUUID.size(), 36u);
  EXPECT_FALSE(info->CPU.Model.empty());
  EXPECT_GT(info->Boot.UptimeSeconds, 0);
  EXPECT_EQ(info->AgentAccount.EUID, static_cast<int64_t>(::geteuid()));

  // The facts read from the cheaper places agree with the texts Linux
  // prints them in.
  auto cpuinfo = fsutil::ReadFile("/proc/cpuinfo");
  ASSERT_TRUE(cpuinfo.ok());
  auto model = linuxfs::cpuModel(*cpuinfo);
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(info->CPU.Model, *model);
  auto release = fsutil::ReadFile("/proc/sys/kernel/osrelease");
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(info->OS.Release + "\n", *release);
  auto meminfo = fsutil::ReadFile("/proc/meminfo");
  ASSERT_TRUE(meminfo.ok());
  auto memTotal = meminfo->find("MemTotal:");
  ASSERT_NE(memTotal, std::string::npos);
  EXPECT_EQ(info->Memory.PhysicalBytes, std::stoull(meminfo->substr(memTotal + 9)) * 1024);
  // btime may be read across the turn of a second from the clocks.
  auto stat = fsutil::ReadFile("/proc/stat");
  ASSERT_TRUE(stat.ok());
  auto btime = stat->find("\nbtime ");
  ASSERT_NE(btime, std::string::npos);
  int64_t boot = std::stoll(stat->substr(btime + 7));
  EXPECT_LE(std::abs(info->Boot.BootTime.sec - boot), 1) << boot;

  // The values other parts of the agent ask for come through the same
  // bindings, so they agree with host.info.
  auto uuid = HostUUID();
  ASSERT_TRUE(uuid.ok()) << uuid.error().Text();
  EXPECT_EQ(*uuid, info->HostUUID);
  auto jailed = Jailed();
  ASSERT_TRUE(jailed.ok()) << jailed.error().Text();
  EXPECT_FALSE(*jailed);
}

}  // namespace
}  // namespace hostfacts
