// The wire form's building blocks, shared by the message codec, the
// transaction signatures and the exchanges over TCP: big-endian integers,
// uncompressed names, a bounds-checked reader that follows compression
// pointers, and the length framing of a message over TCP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace dns::wire {

inline constexpr size_t kHeaderLen = 12;
inline constexpr size_t kMaxNameLen = 255;
inline constexpr size_t kMaxLabelLen = 63;

void put16(std::string& out, uint16_t v);
void put32(std::string& out, uint32_t v);

// A dotted name (a final dot or none) as length-prefixed labels and the root
// label, uncompressed. A name with an empty label, a label over 63 bytes or
// more than 255 bytes in all cannot be written.
base::Error putName(std::string& out, std::string_view name);

class reader {
 public:
  explicit reader(std::string_view wire, size_t pos = 0) : wire_(wire), pos_(pos) {}

  size_t pos() const { return pos_; }
  void seek(size_t p) { pos_ = p; }

  base::Result<uint16_t> u16();
  base::Result<uint32_t> u32();
  base::Result<std::string> bytes(size_t n);
  // A name at the current position; the position moves past it (past the
  // first pointer, when it is compressed). Every pointer must go strictly
  // backwards, so a loop is impossible.
  base::Result<std::string> name();

 private:
  uint8_t byte(size_t p) const { return static_cast<uint8_t>(wire_[p]); }

  std::string_view wire_;
  size_t pos_ = 0;
};

// The error of a message that ends before its parts do.
base::Error truncated();

// Over TCP each message goes with its length in front, in the first
// kFrameHead bytes (RFC 1035 4.2.2).
inline constexpr size_t kFrameHead = 2;
// msg with its length in front; a message longer than 65535 bytes cannot
// be framed.
base::Result<std::string> frame(std::string_view msg);
// The length of the message a frame's head announces (its first kFrameHead
// bytes).
size_t frameLength(std::string_view head);

}  // namespace dns::wire
