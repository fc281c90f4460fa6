// The Linux stand-in's readers of /proc and /sys texts, kept apart from the
// system calls so they can be checked against sample texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/facts/kernel.h"
#include "internal/base/error.h"

namespace hostfacts::linuxfs {

// Whether a Linux filesystem type is served from elsewhere on the network
// (or, for autofs, mounts something on first touch, usually remote).
bool remoteType(std::string_view type);
// Whether a Linux filesystem type is FUSE: "fuse", "fuseblk" or "fuse.<daemon>".
bool userSpaceType(std::string_view type);

// /proc/self/mountinfo as FreeBSD-shaped records, in the file's order:
// the names with their octal escapes undone, MNT_RDONLY from the per-mount
// options, MNT_LOCAL unless the type is remote, the mount id as the
// filesystem id (fsid[0]), and no figures (Linux keeps none without a
// statfs). The mount id, unlike the device number, tells two mounts of one
// filesystem apart and matches what an open descriptor reports (btrfs
// subvolumes give stat(2) device numbers that mountinfo never shows).
base::Result<std::vector<StatfsRecord>> parseMountinfo(std::string_view text);

// kern.osreldate's stand-in from a kernel release such as "6.1.0-18-amd64":
// major × 100000 + minor × 1000 + patch, FreeBSD's own layout of the number
// (14.2 is 1402000), with minor held at 99 and patch at 999 and a missing or
// unreadable part counted as 0, so every release gives a number.
uint32_t releaseNumber(std::string_view release);

// The first "model name" of /proc/cpuinfo, else the first "Processor",
// "cpu model" or "Hardware" line (the names other architectures use).
base::Result<std::string> cpuModel(std::string_view cpuinfo);

// Whether the start of a /proc/cpuinfo text already holds a whole "model
// name" line, so the rest (a block for every processor) need not be made.
bool cpuModelRead(std::string_view partial);

// The scale of sysinfo(2)'s load averages (1 << SI_LOAD_SHIFT).
inline constexpr uint64_t kLoadScale = 1 << 16;

// sysinfo(2)'s three load averages as FreeBSD's 64-bit load record: each
// value as the kernel gives it (held at 2^32 - 1) and scale kLoadScale.
std::string loadRecord(const std::array<uint64_t, 3>& loads);

// The boot time in whole Unix seconds from the two clocks read together:
// the wall clock less the time since boot, which is how Linux itself
// derives it (and follows the wall clock when it is set), rounded down.
int64_t bootSeconds(int64_t realtimeNanos, int64_t boottimeNanos);

// The "mnt_id:" of a /proc/self/fdinfo/N text.
base::Result<uint32_t> fdinfoMountID(std::string_view fdinfo);

// A machine id (32 hex digits) written as a UUID, 8-4-4-4-12, lower case.
base::Result<std::string> machineIDAsUUID(std::string_view id);

}  // namespace hostfacts::linuxfs
