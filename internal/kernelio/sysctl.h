// Reading a sysctl(3) value: its numeric name, and a value whose size the
// kernel tells only when asked and which may grow before it is read (the
// mount, device and interface tables). The platform files make the calls;
// what is asked, and how often, is decided here, the same everywhere.
#pragma once

#include <cerrno>
#include <cstddef>
#include <span>
#include <string>

namespace kernelio {

// The most numbers a sysctl name holds (FreeBSD's CTL_MAXNAME).
inline constexpr size_t kCtlMaxName = 24;

// Appends extra to the first len numbers of a name in mib and updates len;
// EINVAL, with nothing appended, when they would not fit. 0 otherwise.
int AppendToName(std::span<int, kCtlMaxName> mib, size_t& len, std::span<const int> extra);

// How many times a value is asked for before ReadGrowing gives up.
inline constexpr int kGrowingReads = 8;

// Reads a value into out (its storage reused): asks its size, reads into
// room for that and an eighth more (64 bytes more at the least), and asks
// again while the value outgrew the room, kGrowingReads times at most.
// read(buf, len) is the kernel call: with buf null it sets len to the
// value's size; else it fills at most len bytes and sets len to what it
// wrote; it returns 0 or the errno, ENOMEM when the value no longer fits.
// Returns 0, or the errno of the call that failed (ENOMEM when the value
// kept growing).
template <typename Read>
int ReadGrowing(Read&& read, std::string& out) {
  for (int attempt = 0; attempt < kGrowingReads; ++attempt) {
    size_t size = 0;
    if (int err = read(nullptr, size); err != 0) return err;
    out.resize(size + size / 8 + 64);
    size = out.size();
    if (int err = read(static_cast<void*>(out.data()), size); err != 0) {
      if (err == ENOMEM) continue;
      return err;
    }
    out.resize(size);
    return 0;
  }
  return ENOMEM;
}

}  // namespace kernelio
