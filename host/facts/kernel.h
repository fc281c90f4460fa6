// The facts adapter over the machine's own kernel. Every kernel call is a
// replaceable function value, bound by the platform file (freebsd/ or the
// Linux stand-in in linux/), so the logic here (the order of the calls, the
// decoding of raw records, which mounts may be asked for fresh figures and
// the bounded, shared statfs probe) is the same everywhere and testable
// without the kernel it was written for.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/facts/facts.h"
#include "internal/base/error.h"
#include "internal/fsutil/mounts.h"

namespace hostfacts {

// Mount flags and getfsstat modes, FreeBSD's values.
inline constexpr uint64_t kMntRdonly = fsutil::kMntRdonly;
inline constexpr uint64_t kMntLocal = fsutil::kMntLocal;
inline constexpr int kMntNowait = fsutil::kMntNowait;

// What this adapter reads of FreeBSD's struct statfs; the platform binding
// copies the kernel's record into it.
struct StatfsRecord {
  uint64_t flags = 0;
  uint64_t bsize = 0;   // fundamental block size
  uint64_t blocks = 0;  // total
  uint64_t bfree = 0;   // free, the reserve included
  int64_t bavail = 0;   // available to an ordinary writer; may be negative
  std::array<uint32_t, 2> fsid{};
  std::string fstypename;
  std::string mntfromname;
  std::string mntonname;
};

// The five fields of uname(3) in the order the structure holds them.
struct Uname {
  std::string sysname;
  std::string nodename;
  std::string release;
  std::string version;
  std::string machine;
};

struct Timeval {
  int64_t sec = 0;
  int64_t usec = 0;
};

// One mount on its way to a Filesystem.
struct mount {
  std::string mountpoint, source, type;
  uint64_t bsize = 0, blocks = 0, bfree = 0;
  int64_t bavail = 0;
  bool readOnly = false, local = false, fresh = false;
  std::string note;

  Filesystem filesystem() const;
};

// count × size, held at 2^64 − 1 when the product would not fit.
uint64_t mul(uint64_t count, uint64_t size);

// The kernel's load record: three 32-bit fixed-point values and the scale,
// 24 bytes from a 64-bit kernel, 16 from a 32-bit one.
base::Result<LoadAverage> decodeLoadavg(std::string_view raw);
// An unsigned long of either width, little-endian.
base::Result<uint64_t> decodeUnsigned(std::string_view raw);

// Whether the statfs of a mount may be asked for: it is local and not served
// by a user-space daemon.
bool askable(const StatfsRecord& r, const std::function<bool(std::string_view type)>& userSpace);
// The first of `unaskable` (in order) that mountpoint is at or beneath; the
// root counts for every mountpoint.
std::optional<std::string> beneath(std::string_view mountpoint, const std::vector<std::string>& unaskable);
// Whether a fresh record describes the same mounted filesystem as the cached one.
bool sameFilesystem(const StatfsRecord& fresh, const StatfsRecord& cached);

// The real and effective uid and the effective user's name, the name
// looked up in the password database at each call: an account renamed a
// moment ago answers with its new name.
Account processAccount();
// The user name of uid, or "uid N" when the password database has none.
std::string accountName(int64_t uid);

class kernel final : public Source {
 public:
  kernel();

  std::function<base::Result<std::string>(const std::string& name)> sysctl;  // one trailing NUL removed
  std::function<base::Result<uint32_t>(const std::string& name)> sysctlUint32;
  std::function<base::Result<std::string>(const std::string& name)> sysctlRaw;
  std::function<base::Result<Timeval>(const std::string& name)> sysctlTimeval;
  std::function<base::Result<Uname>()> uname;
  // Fills buf (an empty one asks only for the number of mounts) and returns
  // how many records there are (or were copied).
  std::function<base::Result<size_t>(std::span<StatfsRecord> buf, int flags)> getfsstat;
  std::function<base::Error(const std::string& path, StatfsRecord& out)> statfs;
  std::function<base::Result<int64_t>()> uptime;  // whole seconds
  std::function<Account()> account;
  // Whether a filesystem type is served by a daemon in user space, whose
  // statfs may wait on that daemon forever (fsutil::ServedInUserSpace: the
  // kernel watch refuses the same mounts).
  std::function<bool(std::string_view type)> userSpace;
  std::chrono::nanoseconds refreshTimeout = std::chrono::seconds(2);

  base::Result<std::vector<Filesystem>> Filesystems() override;
  base::Result<hostfacts::Info> Info() override;

  // statfs of path, waiting at most refreshTimeout. A probe that is still
  // running for the same path is waited on instead of starting another; a
  // probe outlives every waiter and leaves the table when statfs returns.
  base::Error timedStatfs(const std::string& path, StatfsRecord& out);
  // Probes running now, by path.
  size_t inflightCount() const;

 private:
  struct pending;
  struct probes;

  std::vector<Filesystem> convert(const std::vector<StatfsRecord>& records);
  mount refresh(const StatfsRecord& cached, const std::vector<std::string>& unaskable);

  std::shared_ptr<probes> inflight_;
};

// The adapter with this platform's kernel bindings (freebsd/ or linux/).
std::shared_ptr<kernel> newKernel();

// The facts adapter the program uses: newKernel with a 2-second refresh
// limit and no probe running.
std::shared_ptr<kernel> Default();

// How -check and the start-up log name a facts adapter: "*hostfacts.kernel"
// for this one, "nothing (<reason>)" for the Unavailable placeholder, "<nil>"
// for none.
std::string AdapterName(const std::shared_ptr<Source>& facts);

// Two kernel values that other parts of the agent ask about too (the
// identity, the init adapter). They are read here, through this platform's
// bindings, so every reader gets the answer host.info gives.
// kern.hostuuid as the kernel has it (not trimmed); errors read
// "sysctl kern.hostuuid: <reason>".
base::Result<std::string> HostUUID();
// security.jail.jailed: whether this process runs inside a jail; errors read
// "sysctl security.jail.jailed: <reason>".
base::Result<bool> Jailed();

}  // namespace hostfacts
