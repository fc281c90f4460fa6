// host.info: what the host is, read call by call from the kernel. The first
// call that fails ends the answer; half a set of facts would be read as the
// whole truth.
#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "host/facts/kernel.h"
#include "internal/base/text.h"

namespace hostfacts {

namespace {

// Reads four bytes at off, lowest first, with no need for alignment: 01 02 00 00 gives 513. Going
// through uint8_t keeps a byte of 0x80 or more from sign-extending over the higher bits. The
// caller must have checked that off + 4 is within b.
uint32_t le32(std::string_view b, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[off + i])) << (8 * i);
  return v;
}

uint64_t le64(std::string_view b, size_t off) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[off + i])) << (8 * i);
  return v;
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  for (auto f : base::Fields(s)) {
    if (!out.empty()) out += ' ';
    out.append(f);
  }
  return out;
}

}  // namespace

// Both layouts begin with three 32-bit averages. The 24-byte one has an 8-byte scale at offset 16,
// after four bytes that are skipped; the 16-byte one has a 4-byte scale at 12. A raw 3072 with
// scale 2048 is a load of 1.5.
base::Result<LoadAverage> decodeLoadavg(std::string_view raw) {
  int64_t scale = 0;
  if (raw.size() == 24) {
    scale = static_cast<int64_t>(le64(raw, 16));
  } else if (raw.size() == 16) {
    // The signed cast keeps a negative scale negative, so the check below rejects it before the
    // division.
    scale = static_cast<int32_t>(le32(raw, 12));
  } else {
    return base::Error::New(fmt::format("vm.loadavg is {} bytes; expected 16 or 24", raw.size()));
  }
  if (scale <= 0)
    return base::Error::New(fmt::format("vm.loadavg has scale {}; expected a positive value", scale));
  auto d = static_cast<double>(scale);
  return LoadAverage{le32(raw, 0) / d, le32(raw, 4) / d, le32(raw, 8) / d};
}

base::Result<uint64_t> decodeUnsigned(std::string_view raw) {
  if (raw.size() == 8) return le64(raw, 0);
  if (raw.size() == 4) return static_cast<uint64_t>(le32(raw, 0));
  return base::Error::New(fmt::format("{} bytes is not an unsigned long", raw.size()));
}

// Starts at the size the system suggests, or 1024 when it gives none, and doubles on ERANGE until
// the buffer reaches 1 MiB. Any other failure, like a missing entry, yields "uid N", so the caller
// gets no error.
std::string accountName(int64_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A return of 0 with found still null means there is no such account.
    if (rc == 0 && found != nullptr && found->pw_name != nullptr) return found->pw_name;
    return fmt::format("uid {}", uid);
  }
}

Account processAccount() {
  Account a;
  a.UID = static_cast<int64_t>(::getuid());
  a.EUID = static_cast<int64_t>(::geteuid());
  a.Name = accountName(a.EUID);
  return a;
}

base::Result<hostfacts::Info> kernel::Info() {
  hostfacts::Info info;

  auto u = uname();
  if (!u) return base::Fail("uname: {}", base::Cause(u.error()));
  info.Hostname = u->nodename;
  info.OS.Name = u->sysname;
  info.OS.Version = collapseSpace(u->version);
  info.OS.Machine = u->machine;

  info.AgentAccount = account();

  // Pairs each text sysctl with the field it fills; the pointers lead into info, which outlives
  // the loop.
  const std::pair<const char*, std::string*> texts[] = {
      {"kern.osrelease", &info.OS.Release},
      {"kern.hostuuid", &info.HostUUID},
      {"hw.machine_arch", &info.OS.MachineArch},
      {"hw.model", &info.CPU.Model},
  };
  for (const auto& [name, into] : texts) {
    auto v = sysctl(name);
    if (!v) return base::Fail("sysctl {}: {}", name, base::Cause(v.error()));
    *into = std::move(*v);
  }

  auto reldate = sysctlUint32("kern.osreldate");
  if (!reldate) return base::Fail("sysctl kern.osreldate: {}", base::Cause(reldate.error()));
  info.OS.ReleaseNumber = *reldate;

  auto ncpu = sysctlUint32("hw.ncpu");
  if (!ncpu) return base::Fail("sysctl hw.ncpu: {}", base::Cause(ncpu.error()));
  info.CPU.Count = *ncpu;

  auto boot = sysctlTimeval("kern.boottime");
  if (!boot) return base::Fail("sysctl kern.boottime: {}", base::Cause(boot.error()));
  // The microseconds are added as a duration, so 100 s and 250000 us become 100.25 s after the
  // epoch.
  info.Boot.BootTime = base::Time::FromUnix(boot->sec, 0).Add(std::chrono::microseconds(boot->usec));

  auto up = uptime();
  if (!up) return base::Fail("clock_gettime CLOCK_UPTIME: {}", base::Cause(up.error()));
  info.Boot.UptimeSeconds = *up;

  auto load = sysctlRaw("vm.loadavg");
  if (!load) return base::Fail("sysctl vm.loadavg: {}", base::Cause(load.error()));
  auto avg = decodeLoadavg(*load);
  // This error already names vm.loadavg and passes through as it is; decodeUnsigned's does not
  // name its sysctl, so hw.physmem is added below.
  if (!avg) return avg.error();
  info.Load = *avg;

  auto phys = sysctlRaw("hw.physmem");
  if (!phys) return base::Fail("sysctl hw.physmem: {}", base::Cause(phys.error()));
  auto bytes = decodeUnsigned(*phys);
  if (!bytes) return base::Fail("sysctl hw.physmem: {}", base::Cause(bytes.error()));
  info.Memory.PhysicalBytes = *bytes;

  return info;
}

}  // namespace hostfacts
