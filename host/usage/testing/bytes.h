// Byte fixtures for the decoder tests, laid out by literal offsets rather
// than through the package's own record writers, so a layout mistake in one
// cannot hide the same mistake in the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace usage::testbytes {

inline void at(std::string& b, size_t off, uint64_t v, int size) {
  if (b.size() < off + size) b.resize(off + size, '\0');
  for (int i = 0; i < size; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

inline std::string u64(uint64_t v) {
  std::string b;
  at(b, 0, v, 8);
  return b;
}
inline std::string u32(uint32_t v) {
  std::string b;
  at(b, 0, v, 4);
  return b;
}

// One RTM_IFINFO message: a 16-byte header, an interface data block of
// dataLen bytes (type at 0, its length at 6, counters at 24..111), and a
// link address record naming the interface.
struct IfMsg {
  std::string name = "em0";
  uint8_t type = 6;
  uint32_t flags = 0x1;
  uint64_t rxPackets = 0, rxErrors = 0, txPackets = 0, txErrors = 0, rxBytes = 0, txBytes = 0, rxDrops = 0,
           txDrops = 0;
  size_t dataLen = 152;
  uint8_t family = 18;
  int nameLen = -1;  // the name length byte; -1 for the name's own length
  size_t pad = 0;    // bytes after the name
};

inline std::string ifMsg(const IfMsg& m) {
  std::string b;
  const size_t sdl = 16 + m.dataLen;
  const size_t len = sdl + 8 + m.name.size() + m.pad;
  b.resize(len, '\0');
  at(b, 0, len, 2);
  at(b, 2, 5, 1);
  at(b, 3, 14, 1);
  at(b, 8, m.flags, 4);
  at(b, 16, m.type, 1);
  at(b, 22, m.dataLen, 2);
  at(b, 40, m.rxPackets, 8);
  at(b, 48, m.rxErrors, 8);
  at(b, 56, m.txPackets, 8);
  at(b, 64, m.txErrors, 8);
  at(b, 80, m.rxBytes, 8);
  at(b, 88, m.txBytes, 8);
  at(b, 112, m.rxDrops, 8);
  at(b, 120, m.txDrops, 8);
  at(b, sdl, 8 + m.name.size(), 1);
  at(b, sdl + 1, m.family, 1);
  at(b, sdl + 5, m.nameLen < 0 ? m.name.size() : static_cast<size_t>(m.nameLen), 1);
  b.replace(sdl + 8, m.name.size(), m.name);
  return b;
}

// An address message (RTM_NEWADDR), which the list decoder passes over.
inline std::string addrMsg(size_t len = 40) {
  std::string b(len, '\0');
  at(b, 0, len, 2);
  at(b, 3, 12, 1);
  return b;
}

// One 288-byte device statistics record.
struct DevRec {
  std::string name = "ada";
  uint32_t unit = 0;
  uint64_t readBytes = 0, writeBytes = 0, readOps = 0, writeOps = 0;
  uint32_t type = 0;
  uint32_t seq1 = 7, seq2 = 7;
};

inline std::string devRec(const DevRec& d) {
  std::string b(288, '\0');
  at(b, 0, d.seq1, 4);
  b.replace(44, d.name.size(), d.name);
  at(b, 60, d.unit, 4);
  at(b, 72, d.readBytes, 8);
  at(b, 80, d.writeBytes, 8);
  at(b, 104, d.readOps, 8);
  at(b, 112, d.writeOps, 8);
  at(b, 260, d.type, 4);
  at(b, 280, d.seq2, 4);
  return b;
}

}  // namespace usage::testbytes
