/*
 * Turns raw kernel records into the structures of a reading, taking numbers from fixed offsets
 * once the sizes have been checked. The single-record decoders choose a layout by the record's
 * length and fail on other lengths. The two list decoders append to the caller's list, count the
 * records they cannot use in leftOut and go on; only damage to the framing itself stops them with
 * an error. Names pass through the caller's NameFn.
 */
#include "host/usage/decode.h"

#include <cstring>

#include <fmt/format.h>

#include "host/usage/bytes.h"

namespace usage {

namespace {

// Interface list (routing socket) layout.
constexpr uint8_t kRTMIfInfo = 14;
// 16 + 112 + 8 bytes, so the fixed reads in decodeIfList, the last of which ends at byte 128, stay
// inside a message of this size.
constexpr size_t kIfMsgMin = 136;   // header, the smallest data block, a link address header
constexpr size_t kIfDataOff = 16;   // the interface data block
constexpr size_t kIfDataMin = 112;  // up to and including the drop counters
constexpr uint8_t kAFLink = 18;
constexpr uint32_t kIffLoopback = 0x8;
constexpr size_t kMaxIfName = 64;

// Device statistics layout.
constexpr size_t kDevstatHeader = 8;  // the table's generation count
constexpr size_t kDevstatRecord = 288;
constexpr uint32_t kDevstatPassThrough = 0x100;

}  // namespace

base::Error decodeCPTime(std::string_view raw, CPUTicks& out) {
  if (raw.size() == 40) {
    // Filled by position, so the order of the fields in CPUTicks must match the record: user,
    // nice, system, interrupt, idle.
    out = {le::u64(raw, 0), le::u64(raw, 8), le::u64(raw, 16), le::u64(raw, 24), le::u64(raw, 32)};
    return {};
  }
  if (raw.size() == 20) {
    out = {le::u32(raw, 0), le::u32(raw, 4), le::u32(raw, 8), le::u32(raw, 12), le::u32(raw, 16)};
    return {};
  }
  out = {};
  return base::Error::New(fmt::format("kern.cp_time is {} bytes; expected {} or {}", raw.size(), 20, 40));
}

base::Error decodeLoadavg(std::string_view raw, std::array<double, 3>& out) {
  uint64_t scale = 0;
  if (raw.size() == 24) {
    // The three loads take 12 bytes. The wide scale is aligned to 8 and so sits at 16, while the
    // narrow one follows directly at 12.
    scale = le::u64(raw, 16);
  } else if (raw.size() == 16) {
    scale = le::u32(raw, 12);
  } else {
    out = {};
    return base::Error::New(fmt::format("vm.loadavg is {} bytes; expected 16 or 24", raw.size()));
  }
  // Zero would divide by zero below. The upper limit, 2^30, is itself accepted.
  if (scale == 0 || scale > (uint64_t{1} << 30)) {
    out = {};
    return base::Error::New(fmt::format("vm.loadavg has scale {}; expected a small positive value", scale));
  }
  const double s = static_cast<double>(scale);
  // With a scale of 2048, a raw 1024 is a load of 0.5.
  out = {le::u32(raw, 0) / s, le::u32(raw, 4) / s, le::u32(raw, 8) / s};
  return {};
}

base::Result<SwapPages> decodeSwapDevice(std::string_view raw) {
  size_t blocksAt = 0;
  if (raw.size() == 32) {
    blocksAt = 20;
  } else if (raw.size() == 24) {
    blocksAt = 16;
  } else {
    return base::Error::New(fmt::format("vm.swap_info is {} bytes; expected 24 or 32", raw.size()));
  }
  const uint32_t version = le::u32(raw, 0);
  if (version != 2) {
    return base::Error::New(
        fmt::format("vm.swap_info is in format {}, and this agent reads format {}", version, 2));
  }
  const uint32_t blocks = le::u32(raw, blocksAt);
  const uint32_t used = le::u32(raw, blocksAt + 4);
  // Above 0x7FFFFFFF a 32-bit count is negative when read as signed.
  if (blocks > 0x7FFFFFFF || used > 0x7FFFFFFF) {
    return base::Error::New(
        fmt::format("vm.swap_info counts a negative number of pages ({:#x}, {:#x} used)", blocks, used));
  }
  return SwapPages{blocks, used};
}

base::Result<uint64_t> decodeUnsigned(std::string_view raw) {
  if (raw.size() == 8) return le::u64(raw, 0);
  if (raw.size() == 4) return uint64_t{le::u32(raw, 0)};
  return base::Error::New(fmt::format("{} bytes is not a number", raw.size()));
}

ListResult decodeIfList(std::string_view raw, std::vector<Interface>& list, const NameFn& name) {
  ListResult r;
  // One to three stray bytes at the end cannot hold a header and are ignored.
  while (raw.size() >= 4) {
    const size_t len = le::u16(raw, 0);
    // A length of 0 would never advance the loop, and one under 4 would not cover the type byte
    // read below. With the length wrong, the next message cannot be found, so decoding stops.
    if (len < 4 || len > raw.size()) {
      r.err = base::Error::New(
          fmt::format("the interface list has a message of {} bytes with {} left", len, raw.size()));
      return r;
    }
    const std::string_view msg = raw.substr(0, len);
    // Done before the checks, so that each continue moves on to the next message.
    raw.remove_prefix(len);
    // Address messages follow each interface's own; only the interfaces count.
    if (static_cast<uint8_t>(msg[3]) != kRTMIfInfo) continue;
    if (list.size() >= kMaxListed || len < kIfMsgMin) {
      ++r.leftOut;
      continue;
    }
    const size_t dataLen = le::u16(msg, 22);
    // 24 is the 16 bytes before the data block plus 8 for the link address header, whose bytes 1
    // and 5 are read next.
    if (dataLen < kIfDataMin || len < dataLen + 24) {
      ++r.leftOut;
      continue;
    }
    const std::string_view sdl = msg.substr(kIfDataOff + dataLen);
    const size_t nlen = static_cast<uint8_t>(sdl[5]);
    if (static_cast<uint8_t>(sdl[1]) != kAFLink || nlen == 0 || nlen > kMaxIfName || nlen + 8 > sdl.size()) {
      ++r.leftOut;
      continue;
    }
    Interface& in = list.emplace_back();
    // An interface name already carries its number, so -1 says there is no unit to add.
    in.Name = name(sdl.substr(8, nlen), -1);
    in.Type = static_cast<uint8_t>(msg[kIfDataOff]);
    in.Loopback = (le::u32(msg, 8) & kIffLoopback) != 0;
    in.Shared = false;
    in.RxPackets = le::u64(msg, 40);
    in.RxErrors = le::u64(msg, 48);
    in.TxPackets = le::u64(msg, 56);
    in.TxErrors = le::u64(msg, 64);
    in.RxBytes = le::u64(msg, 80);
    in.TxBytes = le::u64(msg, 88);
    in.RxDrops = le::u64(msg, 112);
    in.TxDrops = le::u64(msg, 120);
  }
  return r;
}

ListResult decodeDevstat(std::string_view raw, std::vector<Device>& list, const NameFn& name) {
  ListResult r;
  if (raw.size() < kDevstatHeader || (raw.size() - kDevstatHeader) % kDevstatRecord != 0) {
    r.err = base::Error::New(
        fmt::format("kern.devstat.all is {} bytes, which is not a whole number of {}-byte devices; this "
                    "agent reads the layout of a 64-bit FreeBSD",
                    raw.size(), kDevstatRecord));
    return r;
  }
  for (size_t off = kDevstatHeader; off < raw.size(); off += kDevstatRecord) {
    const std::string_view rec = raw.substr(off, kDevstatRecord);
    // Skipped before the other checks, so pass-through devices never count as left out.
    if ((le::u32(rec, 260) & kDevstatPassThrough) != 0) continue;
    const std::string_view field = rec.substr(44, 16);
    // A name that fills all 16 bytes has no terminator; find then returns npos and min falls back
    // to the whole field.
    const std::string_view bytes = field.substr(0, std::min(field.find('\0'), field.size()));
    const uint32_t unit = le::u32(rec, 60);
    // The record carries a sequence number at both ends, and a difference means it was copied in
    // the middle of an update.
    if (list.size() >= kMaxListed || le::u32(rec, 0) != le::u32(rec, 280) || bytes.empty() ||
        unit > 0x7FFFFFFF) {
      ++r.leftOut;
      continue;
    }
    Device& d = list.emplace_back();
    d.Name = name(bytes, unit);
    d.ReadBytes = le::u64(rec, 72);
    d.WriteBytes = le::u64(rec, 80);
    d.ReadOps = le::u64(rec, 104);
    d.WriteOps = le::u64(rec, 112);
  }
  return r;
}

}  // namespace usage
