/*
 * Writes and reads the DNS wire form. The put functions append to the caller's string, while
 * reader walks a view of the message and checks the bounds before it touches a byte. It keeps no
 * copy, so the message must outlive it.
 */
#include "internal/dns/wire.h"

#include "internal/base/text.h"

namespace dns::wire {

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}

// "box.test." becomes 03 box 04 test 00, and an empty name just the zero. On an error the labels
// already written stay in out, so the caller must discard it.
base::Error putName(std::string& out, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  size_t written = 1;  // the root label
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty()) return base::Fail("dns: name {} has an empty label", base::Quote(name));
    if (label.size() > kMaxLabelLen)
      return base::Fail("dns: label {} is longer than 63 bytes", base::Quote(label));
    written += 1 + label.size();
    if (written > kMaxNameLen) return base::Error::New("dns: name is longer than 255 bytes");
    out += static_cast<char>(label.size());
    out += label;
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out += '\0';
  return {};
}

base::Error truncated() { return base::Error::New("dns: message is cut short"); }

base::Result<uint16_t> reader::u16() {
  // Testing pos_ first keeps the subtraction from wrapping when seek has gone past the end.
  if (pos_ > wire_.size() || wire_.size() - pos_ < 2) return truncated();
  uint16_t v = static_cast<uint16_t>((byte(pos_) << 8) | byte(pos_ + 1));
  pos_ += 2;
  return v;
}

base::Result<uint32_t> reader::u32() {
  auto hi = u16();
  if (!hi) return hi.error();
  auto lo = u16();
  if (!lo) return lo.error();
  return (static_cast<uint32_t>(*hi) << 16) | *lo;
}

base::Result<std::string> reader::bytes(size_t n) {
  if (pos_ > wire_.size() || wire_.size() - pos_ < n) return truncated();
  std::string v(wire_.substr(pos_, n));
  pos_ += n;
  return v;
}

// With 03 www c0 0c at position 40, this reads "www", jumps to 12 for the rest and leaves the
// position at 46. The next pointer would then have to aim below 12.
base::Result<std::string> reader::name() {
  std::string out;
  size_t p = pos_;
  size_t resume = 0;
  bool jumped = false;
  size_t total = 1;
  size_t limit = p;
  for (;;) {
    if (p >= wire_.size()) return truncated();
    uint8_t len = byte(p);
    if ((len & 0xc0) == 0xc0) {
      if (p + 1 >= wire_.size()) return truncated();
      size_t target = (static_cast<size_t>(len & 0x3f) << 8) | byte(p + 1);
      if (target >= limit) return base::Error::New("dns: compression pointer does not point backwards");
      // Only the first pointer sets where reading resumes; later ones lie elsewhere in the
      // message.
      if (!jumped) resume = p + 2;
      jumped = true;
      limit = target;
      p = target;
      continue;
    }
    if ((len & 0xc0) != 0) return base::Error::New("dns: unknown label type");
    if (len == 0) {
      pos_ = jumped ? resume : p + 1;
      return out;
    }
    if (wire_.size() - (p + 1) < len) return truncated();
    // Counts the expanded name, so pointers cannot build one past the limit.
    total += 1 + len;
    if (total > kMaxNameLen) return base::Error::New("dns: name is longer than 255 bytes");
    std::string_view label = wire_.substr(p + 1, len);
    // Names are held as dotted text: a label with a dot in it would read as
    // two labels, a different name from the one the peer sent.
    if (label.find('.') != std::string_view::npos) return base::Error::New("dns: a label holds a dot");
    if (!out.empty()) out += '.';
    out.append(label);
    p += 1 + len;
  }
}

base::Result<std::string> frame(std::string_view msg) {
  if (msg.size() > 0xffff) return base::Error::New("dns: message is longer than 65535 bytes");
  std::string out;
  out.reserve(kFrameHead + msg.size());
  put16(out, static_cast<uint16_t>(msg.size()));
  out += msg;
  return out;
}

// The caller must hold both bytes already. They are made unsigned before use, so 0x80 and above do
// not turn negative; 01 2c gives 300.
size_t frameLength(std::string_view head) {
  return (static_cast<size_t>(static_cast<uint8_t>(head[0])) << 8) | static_cast<uint8_t>(head[1]);
}

}  // namespace dns::wire
