// Little-endian fields of kernel records and of the history file, read and
// written byte by byte so the layout does not depend on the machine that
// runs the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace usage::le {

// The bits of v read as a To of the same size (a double's bits as an
// integer, and back): a byte copy, which compilers turn into a plain move.
template <class To, class From>
To sameBits(const From& v) {
  static_assert(sizeof(To) == sizeof(From), "sameBits: the two types differ in size");
  To out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}

inline uint16_t u16(std::string_view b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | static_cast<uint8_t>(b[off + 1]) << 8);
}
inline uint32_t u32(std::string_view b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[off + i]);
  return v;
}
inline uint64_t u64(std::string_view b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[off + i]);
  return v;
}

// Writes v at off in b, which must already be long enough.
inline void put(std::string& b, size_t off, uint64_t v, int size) {
  for (int i = 0; i < size; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
}

// Appends v in size bytes.
inline void append(std::string& b, uint64_t v, int size) {
  for (int i = 0; i < size; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
inline void appendF64(std::string& b, double v) { append(b, sameBits<uint64_t>(v), 8); }
inline void appendF32(std::string& b, float v) { append(b, sameBits<uint32_t>(v), 4); }

}  // namespace usage::le
