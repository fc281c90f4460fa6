// The Linux stand-in: its readers of /proc texts, the whole kernel source
// over the running Linux kernel, and the interface kinds and sharing marks
// in a network namespace of the test's own.
#include "host/usage/linux/standin.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "host/usage/kernel.h"
#include "host/usage/linux/procfs.h"
#include "internal/fsutil/files.h"
#include "testsupport/programs.h"

namespace usage {
namespace {

TEST(Procfs, CPUTicks) {
  auto t = linuxfs::cpuTicks("cpu  100 2 30 400 5 6 7 8 0 0\ncpu0 1 1 1 1 1 1 1 1 0 0\n");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->User, 100u);
  EXPECT_EQ(t->Nice, 2u);
  EXPECT_EQ(t->System, 30u);
  EXPECT_EQ(t->Interrupt, 13u);  // irq + softirq
  EXPECT_EQ(t->Idle, 405u);      // idle + iowait
  EXPECT_FALSE(linuxfs::cpuTicks("intr 1 2 3\n"));
  EXPECT_FALSE(linuxfs::cpuTicks("cpu 1 2 x 4 5 6 7\n"));
}

TEST(Procfs, Load) {
  auto l = linuxfs::loadHundredths("13.08 0.31 8.45 3/199 8911\n");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (std::array<uint32_t, 3>{1308, 31, 845}));
  EXPECT_FALSE(linuxfs::loadHundredths("1.5 2 3"));
  EXPECT_FALSE(linuxfs::loadHundredths("1.00 2.00"));
}

TEST(Procfs, MeminfoSwapsArc) {
  const std::string meminfo =
      "MemTotal:       16384 kB\nMemFree:  1024 kB\nActive:  2048 kB\nActive(anon): 1 kB\n";
  EXPECT_EQ(*linuxfs::meminfoBytes(meminfo, "MemTotal"), 16384u * 1024);
  EXPECT_EQ(*linuxfs::meminfoBytes(meminfo, "Active"), 2048u * 1024);
  EXPECT_EQ(linuxfs::meminfoBytes(meminfo, "Inactive").error().Errno(), ENOENT);

  auto sw = linuxfs::swaps(
      "Filename\tType\tSize\tUsed\tPriority\n/dev/vda2   partition\t1048572\t512\t-2\n/swapfile file 2048 0 "
      "-3\n");
  ASSERT_TRUE(sw);
  ASSERT_EQ(sw->size(), 2u);
  EXPECT_EQ((*sw)[0].size, 1048572u * 1024);
  EXPECT_EQ((*sw)[0].used, 512u * 1024);
  EXPECT_TRUE(linuxfs::swaps("Filename Type Size Used Priority\n")->empty());

  EXPECT_EQ(*linuxfs::arcSize("13 1 0x01 96 26112 1\nname type data\nhits 4 10\nsize 4 123456\n"), 123456u);
}

TEST(Procfs, NetDevAndDisks) {
  auto devs = linuxfs::netDev(
      "Inter-|   Receive |  Transmit\n"
      " face |bytes packets errs drop fifo frame compressed multicast|bytes packets errs drop fifo colls "
      "carrier "
      "compressed\n"
      "    lo:     100       2    0    0    0     0          0         0      100       2    0    0    0     "
      "0   "
      "    0          0\n"
      "  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  ASSERT_TRUE(devs) << devs.error().Text();
  ASSERT_EQ(devs->size(), 2u);
  EXPECT_EQ((*devs)[1].name, "eth0");
  // rx bytes, tx bytes, rx packets, tx packets, rx errs, tx errs, rx drop, tx drop
  EXPECT_EQ((*devs)[1].counters, (std::array<uint64_t, 8>{1, 9, 2, 10, 3, 11, 4, 12}));

  auto disks = linuxfs::diskstats(" 254 0 vda 35295 6042 2588154 8783 30267 20968 11455352 38181 0 1 2\n");
  ASSERT_TRUE(disks);
  ASSERT_EQ(disks->size(), 1u);
  EXPECT_EQ((*disks)[0].reads, 35295u);
  EXPECT_EQ((*disks)[0].readBytes, 2588154ull * 512);
  EXPECT_EQ((*disks)[0].writes, 30267u);
  EXPECT_EQ((*disks)[0].writeBytes, 11455352ull * 512);
}

TEST(Procfs, InterfaceKinds) {
  EXPECT_EQ(linuxfs::interfaceType("DEVTYPE=bridge\nINTERFACE=br0\n", 1), 209);
  EXPECT_EQ(linuxfs::interfaceType("DEVTYPE=vlan\n", 1), 135);
  EXPECT_EQ(linuxfs::interfaceType("DEVTYPE=bond\n", 1), 161);
  EXPECT_EQ(linuxfs::interfaceType("INTERFACE=lo\n", 772), 24);
  EXPECT_EQ(linuxfs::interfaceType("INTERFACE=eth0\n", 1), 6);
  EXPECT_EQ(linuxfs::interfaceType("", 32), 199);
  EXPECT_EQ(linuxfs::interfaceType("", 65534), 1);
}

// Disks are published under the kernel's own names, whether or not they
// end in a unit number: "vda" is not renamed "vda0", a device this machine
// does not have. Partitions stay out. The text is /proc/diskstats as a
// virtual machine with a virtio disk, an NVMe disk, a RAID set and a
// mapped volume shows it.
TEST(Procfs, DisksKeepTheKernelsNames) {
  constexpr std::string_view kDiskstats =
      " 254       0 vda 35295 6042 2588154 8783 30267 20968 11455352 38181 0 37788 49546 0 0 0 0 1514 2581\n"
      " 254       1 vda1 34825 6042 2567282 8661 30185 20968 11455256 38129 0 37680 46790 0 0 0 0 0 0\n"
      " 259       0 nvme0n1 812 0 41206 113 64 12 1030 20 0 220 133 0 0 0 0 0 0\n"
      " 259       1 nvme0n1p1 700 0 38000 100 60 12 1000 18 0 200 118 0 0 0 0 0 0\n"
      "   9       0 md0 120 0 960 0 8 0 64 0 0 0 0 0 0 0 0 0 0\n"
      " 253       0 dm-0 40 0 320 4 2 0 16 1 0 5 5 0 0 0 0 0 0\n";
  const std::set<std::string, std::less<>> whole = {"vda", "nvme0n1", "md0", "dm-0", "loop0"};
  auto table = linuxfs::deviceTable(kDiskstats, whole);
  ASSERT_TRUE(table) << table.error().Text();

  auto sysctl = [&](std::string_view name, std::span<const int>, std::string& out) -> base::Error {
    if (name == "kern.devstat.version") {
      out = std::string("\x06\0\0\0", 4);
      return {};
    }
    if (name == "kern.devstat.all") {
      out = *table;
      return {};
    }
    return sysErr(ENOENT);
  };
  auto k = NewKernel(sysctl, NewSysfsLinks(), DeviceNames::Whole);
  Reading r;
  k->Read(r);
  ASSERT_FALSE(r.Errs[GroupStorage]) << r.Errs[GroupStorage].Text();
  EXPECT_FALSE(r.Partial[GroupStorage]) << r.Partial[GroupStorage].Text();
  std::vector<std::string> names;
  for (const auto& d : r.Devices) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"vda", "nvme0n1", "md0", "dm-0"}));
  ASSERT_EQ(r.Devices.size(), 4u);
  EXPECT_EQ(r.Devices[0].ReadOps, 35295u);
  EXPECT_EQ(r.Devices[0].ReadBytes, 2588154ull * 512);
  EXPECT_EQ(r.Devices[0].WriteOps, 30267u);
  EXPECT_EQ(r.Devices[0].WriteBytes, 11455352ull * 512);
}

// The kernel source over this machine's Linux: what has a twin is read,
// what has none fails its group with the reason.
TEST(StandIn, ReadsThisMachine) {
  auto k = NewKernel(LinuxSysctl(), NewSysfsLinks(), DeviceNames::Whole);
  Reading r;
  k->Read(r);
  EXPECT_FALSE(r.Errs[GroupCPU]) << r.Errs[GroupCPU].Text();
  EXPECT_GT(r.CPU.User + r.CPU.System + r.CPU.Idle, 0u);
  EXPECT_FALSE(r.Errs[GroupLoad]) << r.Errs[GroupLoad].Text();
  EXPECT_EQ(
      r.Errs[GroupMemory].Text(),
      "sysctl vm.stats.vm.v_wire_count: Linux keeps no count of wired pages, the memory that cannot be paged "
      "out (this kernel, or this jail, has no such value)");
  EXPECT_GT(r.MemTotal, 0u);
  if (fsutil::Exists("/proc/spl/kstat/zfs/arcstats")) {
    EXPECT_FALSE(r.Errs[GroupARC]) << r.Errs[GroupARC].Text();
  } else {
    EXPECT_EQ(
        r.Errs[GroupARC].Text(),
        "sysctl kstat.zfs.misc.arcstats.size: ZFS is not loaded (no /proc/spl/kstat/zfs/arcstats) (this "
        "kernel, or this jail, has no such value)");
  }
  EXPECT_FALSE(r.Errs[GroupSwap]) << r.Errs[GroupSwap].Text();
  EXPECT_FALSE(r.Errs[GroupNetwork]) << r.Errs[GroupNetwork].Text();
  EXPECT_FALSE(r.Partial[GroupNetwork]) << r.Partial[GroupNetwork].Text();
  bool lo = false;
  for (const auto& i : r.Interfaces) lo = lo || (i.Name == "lo" && i.Loopback && !i.counted());
  EXPECT_TRUE(lo);
  EXPECT_FALSE(r.Errs[GroupStorage]) << r.Errs[GroupStorage].Text();
  for (const auto& d : r.Devices) EXPECT_TRUE(fsutil::Exists("/sys/block/" + d.Name)) << d.Name;
}

// In a network namespace of its own (entered by re-running this test binary
// under unshare), a bridge with a veth member, a vlan and a bond, where the
// kernel has them, are read with FreeBSD's kinds and marked as the network
// total needs; the counters equal /proc/net/dev.
constexpr const char* kInside = "QV_USAGE_NETNS_INSIDE";

std::string selfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(StandIn, NetworkNamespace) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "the outer half runs outside the namespace";
  const std::string unshare = testsupport::Program("unshare");
  const std::string ip = testsupport::Program("ip");
  ASSERT_FALSE(unshare.empty() || ip.empty());
  // Each link kind is made when this kernel has it; the inner test is told
  // which were made.
  const std::string script =
      "set -e; ip=" + ip +
      "; mount -t sysfs sysfs /sys; $ip link set lo up; $ip link add br0 type bridge; $ip link add v0 type "
      "veth peer name v1; $ip link set v0 master br0; for l in br0 v0 v1; do $ip link set $l up; done; "
      "made=bridge; if $ip link add link v1 name vl10 type vlan id 10 2>/dev/null; then made=\"$made vlan\"; "
      "  $ip link add br1 type bridge; $ip link set vl10 master br1; fi; if $ip link add bond0 type bond "
      "2>/dev/null; then $ip link add v2 type veth peer name v3;   $ip link set v2 master bond0; "
      "made=\"$made bond\"; fi; export QV_USAGE_NETNS_MADE=\"$made\" " +
      std::string(kInside) + "=1; exec \"$0\" --gtest_filter=StandIn.NetworkNamespaceInside";
  const std::string cmd = unshare + " -rnm sh -c '" + script + "' " + selfPath() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  if (out.find("Operation not permitted") != std::string::npos && out.find("[ RUN") == std::string::npos) {
    GTEST_SKIP() << "network namespaces are not available here: " << out;
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  const size_t kinds = out.find("link kinds");
  if (kinds != std::string::npos) std::cout << out.substr(kinds, out.find('\n', kinds) - kinds) << "\n";
}

std::map<std::string, std::array<uint64_t, 8>> procNetDev() {
  auto text = fsutil::ReadFile("/proc/net/dev");
  std::map<std::string, std::array<uint64_t, 8>> out;
  if (!text) return out;
  auto devs = linuxfs::netDev(*text);
  if (!devs) return out;
  for (auto& d : *devs) out[d.name] = d.counters;
  return out;
}

TEST(StandIn, NetworkNamespaceInside) {
  const char* made = std::getenv("QV_USAGE_NETNS_MADE");
  if (std::getenv(kInside) == nullptr || made == nullptr) GTEST_SKIP() << "run by StandIn.NetworkNamespace";
  const std::string kinds = made;
  std::cout << "link kinds this kernel made: " << kinds << "\n";

  // Some traffic on loopback, so the counters compared are not all zero.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(s);

  auto k = NewKernel(LinuxSysctl(), NewSysfsLinks(), DeviceNames::Whole);
  Reading r;
  std::map<std::string, std::array<uint64_t, 8>> before, after;
  // Links that are up send now and then (IPv6 router solicitations): read
  // until /proc/net/dev stood still around the reading.
  for (int attempt = 0; attempt < 50; ++attempt) {
    before = procNetDev();
    k->Read(r);
    after = procNetDev();
    if (before == after) break;
  }
  ASSERT_EQ(before, after) << "the counters never stood still";
  ASSERT_FALSE(r.Errs[GroupNetwork]) << r.Errs[GroupNetwork].Text();
  ASSERT_FALSE(r.Partial[GroupNetwork]) << r.Partial[GroupNetwork].Text();

  std::map<std::string, const Interface*> by;
  for (const auto& i : r.Interfaces) by[i.Name] = &i;
  ASSERT_EQ(by.size(), after.size());
  for (const auto& [name, counters] : after) {
    ASSERT_TRUE(by.contains(name)) << name;
    EXPECT_EQ(by[name]->counters(), counters) << name;
  }
  EXPECT_GT(by["lo"]->TxPackets, 0u);

  struct Want {
    std::string name;
    uint8_t type;
    bool counted;
  };
  std::vector<Want> want = {{"lo", 24, false}, {"br0", 209, true}, {"v0", 6, false}, {"v1", 6, true}};
  if (kinds.find("vlan") != std::string::npos) {
    // vl10's parent v1 is on the host; br1 joins only that vlan.
    want.push_back({"vl10", 135, false});
    want.push_back({"br1", 209, false});
  }
  if (kinds.find("bond") != std::string::npos) {
    want.push_back({"bond0", 161, false});
    want.push_back({"v2", 6, true});  // an aggregate's ports stay counted
  }
  for (const auto& w : want) {
    ASSERT_TRUE(by.contains(w.name)) << w.name;
    EXPECT_EQ(by[w.name]->Type, w.type) << w.name;
    EXPECT_EQ(by[w.name]->counted(), w.counted) << w.name;
  }
}

}  // namespace
}  // namespace usage
