/*
 * Lays out numbers and names as the binary records in which a FreeBSD kernel reports processor
 * ticks, load, swap, interfaces and disks. The small builders return one value each; the append
 * functions add a zero-filled record to the end of a string and fill in chosen fields, so repeated
 * calls make a list. For disks, devstatHeader goes first, once.
 */
#include "host/usage/records.h"

#include <algorithm>

#include "host/usage/bytes.h"

namespace usage::records {

namespace {

constexpr size_t kIfMsgHeader = 16;
constexpr size_t kIfData = 152;
constexpr size_t kSdlHeader = 8;
constexpr size_t kSdlData = 46;
constexpr size_t kDevstatRecord = 288;

}  // namespace

std::string cpTime(const CPUTicks& t) {
  std::string b;
  for (uint64_t v : {t.User, t.Nice, t.System, t.Interrupt, t.Idle}) le::append(b, v, 8);
  return b;
}

// Loads are fixed-point: 3072 with a scale of 2048 stands for 1.5.
std::string loadavg(const std::array<uint32_t, 3>& loads, uint64_t scale) {
  std::string b;
  for (uint32_t v : loads) le::append(b, v, 4);
  le::append(b, 0, 4);  // padding before the 64-bit scale
  le::append(b, scale, 8);
  return b;
}

std::string number64(uint64_t v) {
  std::string b;
  le::append(b, v, 8);
  return b;
}

std::string number32(uint32_t v) {
  std::string b;
  le::append(b, v, 4);
  return b;
}

std::string swapDevice(uint32_t blocks, uint32_t used) {
  std::string b(32, '\0');
  le::put(b, 0, 2, 4);  // version
  le::put(b, 20, blocks, 4);
  le::put(b, 24, used, 4);
  return b;
}

void appendIfInfo(std::string& out, const IfRecord& r) {
  const size_t alen = 6;
  // A name of up to 40 characters fits the usual 54 bytes, rounded up to 56 for alignment, so the
  // message is 16 + 152 + 56 = 224 bytes.
  const size_t sdlLen = std::max(kSdlHeader + kSdlData, kSdlHeader + r.name.size() + alen);
  const size_t sdlRoom = (sdlLen + 7) / 8 * 8;
  const size_t len = kIfMsgHeader + kIfData + sdlRoom;
  const size_t at = out.size();
  out.resize(at + len, '\0');
  auto put = [&](size_t off, uint64_t v, int size) { le::put(out, at + off, v, size); };
  put(0, len, 2);
  put(2, 5, 1);     // RTM_VERSION
  put(3, 14, 1);    // RTM_IFINFO
  put(4, 0x10, 4);  // RTA_IFP: the link address record follows
  put(8, r.flags, 4);
  put(12, r.index, 2);
  // The interface data block.
  put(16, r.type, 1);
  put(16 + 2, alen, 1);
  put(16 + 6, kIfData, 2);
  const auto& c =
      r.counters;  // rx bytes, tx bytes, rx packets, tx packets, rx errors, tx errors, rx drops, tx drops
  // The kernel's field order differs from the array's, hence the jumping indexes; offsets in
  // between stay zero.
  put(16 + 24, c[2], 8);
  put(16 + 32, c[4], 8);
  put(16 + 40, c[3], 8);
  put(16 + 48, c[5], 8);
  put(16 + 64, c[0], 8);
  put(16 + 72, c[1], 8);
  put(16 + 96, c[6], 8);
  put(16 + 104, c[7], 8);
  // The link address record.
  const size_t sdl = kIfMsgHeader + kIfData;
  // The length without its padding; the message length above includes it.
  put(sdl, sdlLen, 1);
  put(sdl + 1, 18, 1);  // AF_LINK
  put(sdl + 2, r.index, 2);
  put(sdl + 4, r.type, 1);
  put(sdl + 5, r.name.size(), 1);
  put(sdl + 6, alen, 1);
  std::copy(r.name.begin(), r.name.end(), out.begin() + static_cast<ptrdiff_t>(at + sdl + kSdlHeader));
}

void devstatHeader(std::string& out, uint64_t generation) { le::append(out, generation, 8); }

void appendDevstat(std::string& out, const DevRecord& r) {
  const size_t at = out.size();
  out.resize(at + kDevstatRecord, '\0');
  auto put = [&](size_t off, uint64_t v, int size) { le::put(out, at + off, v, size); };
  put(0, 1, 4);  // the update sequence, equal at both ends: not mid-update
  // The name field ends at 60, where the unit begins, so longer names are cut at 16 characters.
  std::copy_n(r.name.begin(), std::min<size_t>(r.name.size(), 16),
              out.begin() + static_cast<ptrdiff_t>(at + 44));
  put(60, r.unit, 4);
  // Bytes read and written, then the counts of reads and writes.
  put(72, r.counters[0], 8);
  put(80, r.counters[1], 8);
  put(104, r.counters[2], 8);
  put(112, r.counters[3], 8);
  put(260, r.type, 4);
  put(280, 1, 4);
}

}  // namespace usage::records
