// What FreeBSD's statfs(2) and getfsstat(2) say of a mount, read in portable
// code so that the facts adapter and the kernel watch read it alike and
// every build tests it. The numbers are FreeBSD's (<sys/mount.h>); its
// platform files check them against its headers when they compile.
#pragma once

#include <cstdint>
#include <string_view>

namespace fsutil {

inline constexpr uint64_t kMntRdonly = 0x1;    // MNT_RDONLY: mounted read-only
inline constexpr uint64_t kMntLocal = 0x1000;  // MNT_LOCAL: the file system resides locally
inline constexpr int kMntNowait = 2;           // MNT_NOWAIT: getfsstat's cached figures

// Whether a file system of this type name is served by a daemon in user
// space: FreeBSD's fusefs, which may carry MNT_LOCAL all the same. It names
// itself "fusefs", or "fusefs." and the daemon's subtype when the mount
// gave one ("fusefs.sshfs", cut to the 16 bytes a type name has). Its
// statfs may wait on the daemon forever, and what the daemon changes
// behind the kernel's back sends no word to a watch.
bool ServedInUserSpace(std::string_view type);

// Whether a change to a file on a mount with these flags and this type
// name shows in the kernel's word: the mount is local and not served in
// user space (a network file system hears nothing of another host's
// change).
bool KernelSeesChanges(uint64_t flags, std::string_view type);

}  // namespace fsutil
