/*
 * Reads and writes DER elements over byte strings. On the reading side, Next splits one element
 * off the front of a view, Expect, Optional and Only add conditions on top of it, and Int and OID
 * decode the contents they are handed. The elements returned are views into the caller's buffer,
 * so that buffer must outlive them. On the writing side, the encoders build a body and pass it to
 * Wrap, which puts the identifier and length in front. No state is shared between calls.
 */
#include "pki/der.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace pki::der {

namespace {

// The top two bits of id pick the class, so the index stays within 0 to 3. For 0x30 and tag 16
// this gives "universal tag 16 (constructed)".
std::string tagText(uint8_t id, uint32_t tag) {
  static constexpr const char* kClass[] = {"universal", "application", "context", "private"};
  return fmt::format("{} tag {}{}", kClass[id >> 6], tag, (id & 0x20) != 0 ? " (constructed)" : "");
}

void appendLength(std::string& out, size_t n) {
  if (n < 0x80) {
    out += static_cast<char>(n);
    return;
  }
  // The octets are collected lowest first and then written out in reverse, since DER puts the
  // highest first: 300 becomes 82 01 2C.
  char buf[sizeof(size_t)];
  int len = 0;
  for (size_t v = n; v != 0; v >>= 8) buf[len++] = static_cast<char>(v & 0xFF);
  out += static_cast<char>(0x80 | len);
  while (len > 0) out += buf[--len];
}

}  // namespace

base::Result<Element> Next(std::string_view& in) {
  if (in.empty()) return base::Error::New("asn1: data truncated: an element was expected");
  Element e;
  size_t pos = 0;
  e.id = static_cast<uint8_t>(in[pos++]);
  e.tag = e.id & 0x1F;
  if (e.tag == 0x1F) {
    // Multi-octet tag number: base 128, high bit marks continuation.
    uint32_t t = 0;
    for (;;) {
      if (pos >= in.size()) return base::Error::New("asn1: data truncated in a tag");
      auto b = static_cast<uint8_t>(in[pos++]);
      if (t == 0 && b == 0x80) return base::Error::New("asn1: tag number not minimally encoded");
      // Tested before the shift, so the seven bits shifted out at the top are always zero.
      if (t > (UINT32_MAX >> 7)) return base::Error::New("asn1: tag number too large");
      t = (t << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    // Tags below 31 must use the single-octet form.
    if (t < 31) return base::Error::New("asn1: tag number not minimally encoded");
    e.tag = t;
  }
  if (pos >= in.size()) return base::Error::New("asn1: data truncated in a length");
  auto first = static_cast<uint8_t>(in[pos++]);
  size_t len = 0;
  if (first < 0x80) {
    len = first;
  } else if (first == 0x80) {
    return base::Error::New("asn1: indefinite length found (not DER)");
  } else {
    size_t octets = first & 0x7F;
    if (octets > sizeof(uint32_t)) return base::Error::New("asn1: length too large");
    // pos never exceeds in.size(), so the subtraction cannot wrap.
    if (in.size() - pos < octets) return base::Error::New("asn1: data truncated in a length");
    for (size_t i = 0; i < octets; ++i) len = (len << 8) | static_cast<uint8_t>(in[pos++]);
    // pos is already past the length, so pos - octets is its first octet. 82 00 80 is refused for
    // the leading zero, 81 7F because 127 fits the short form, while 81 80 passes as 128.
    if (static_cast<uint8_t>(in[pos - octets]) == 0 || len < 0x80) {
      return base::Error::New("asn1: length not minimally encoded");
    }
  }
  // Comparing with what is left, instead of adding len to pos, cannot overflow.
  if (in.size() - pos < len) return base::Error::New("asn1: data truncated: an element runs past the end");
  e.contents = in.substr(pos, len);
  e.full = in.substr(0, pos + len);
  // The only place in moves, so every error above leaves it where it was.
  in.remove_prefix(pos + len);
  return e;
}

base::Result<Element> Expect(std::string_view& in, uint8_t identifier) {
  // Reading from a copy keeps in unmoved when the element is valid but of another kind.
  std::string_view probe = in;
  auto e = Next(probe);
  if (!e.ok()) return e.error();
  if (!e->Is(identifier)) {
    return base::Error::New(fmt::format("asn1: structure error: expected {}, found {}",
                                        tagText(identifier, identifier & 0x1F), tagText(e->id, e->tag)));
  }
  in = probe;
  return e;
}

base::Result<Element> Optional(std::string_view& in, uint8_t identifier) {
  // Only absence is forgiven: an element with the right identifier but a malformed length is still
  // an error.
  if (in.empty() || static_cast<uint8_t>(in[0]) != identifier) return Element{};
  return Expect(in, identifier);
}

base::Result<int64_t> Int(const Element& e) {
  const std::string_view c = e.contents;
  if (c.empty()) return base::Error::New("asn1: an INTEGER has no content");
  if (c.size() > 1) {
    auto b0 = static_cast<uint8_t>(c[0]), b1 = static_cast<uint8_t>(c[1]);
    // Refuses a first octet that only repeats the sign bit of the second: 00 7F must be 7F, but 00
    // 80 is 128 and needs its zero.
    if ((b0 == 0x00 && (b1 & 0x80) == 0) || (b0 == 0xFF && (b1 & 0x80) != 0)) {
      return base::Error::New("asn1: an INTEGER is not minimally encoded");
    }
  }
  if (c.size() > 8) return base::Error::New("asn1: an INTEGER is too large");
  // Starting from all ones extends the sign of a short negative value: FF 7F gives -129.
  uint64_t v = (static_cast<uint8_t>(c[0]) & 0x80) != 0 ? ~uint64_t{0} : 0;
  for (char ch : c) v = (v << 8) | static_cast<uint8_t>(ch);
  return static_cast<int64_t>(v);
}

base::Error ReadInt(std::string_view& in, int64_t* out) {
  auto e = Expect(in, kInteger);
  if (!e.ok()) return e.error();
  auto v = Int(*e);
  if (!v.ok()) return v.error();
  *out = *v;
  return {};
}

base::Error ReadOptionalInt(std::string_view& in, int64_t* out) {
  if (in.empty() || static_cast<uint8_t>(in[0]) != kInteger) return {};
  return ReadInt(in, out);
}

base::Result<std::string_view> Only(std::string_view full, uint8_t identifier) {
  auto e = Expect(full, identifier);
  if (!e.ok()) return e.error();
  // full is this function's own copy, which Expect has advanced, so whatever remains in it follows
  // the element.
  if (!full.empty()) return base::Error::New("asn1: trailing data");
  return e->contents;
}

base::Result<std::string> OID(const Element& e) {
  const std::string_view c = e.contents;
  if (c.empty()) return base::Error::New("asn1: an OBJECT IDENTIFIER has no content");
  std::vector<uint64_t> arcs;
  uint64_t v = 0;
  bool fresh = true;
  for (size_t i = 0; i < c.size(); ++i) {
    auto b = static_cast<uint8_t>(c[i]);
    // fresh is true at the first octet of an arc, where 80 would be a padding zero.
    if (fresh && b == 0x80) return base::Error::New("asn1: an OBJECT IDENTIFIER is not minimally encoded");
    if (v > (UINT64_MAX >> 7)) return base::Error::New("asn1: an OBJECT IDENTIFIER arc is too large");
    v = (v << 7) | (b & 0x7F);
    fresh = (b & 0x80) == 0;
    if (fresh) {
      arcs.push_back(v);
      v = 0;
    }
  }
  if (!fresh) return base::Error::New("asn1: an OBJECT IDENTIFIER is truncated");
  std::string out;
  // The first octets hold the first two arcs as 40*a + b, a at most 2.
  uint64_t first = arcs[0];
  // Under 2 the second arc may exceed 39, so everything from 80 up belongs there: 42 is 1.2, and
  // 88 37 holds 1079, which is 2.999.
  uint64_t a = first < 40 ? 0 : first < 80 ? 1 : 2;
  out = fmt::format("{}.{}", a, first - 40 * a);
  for (size_t i = 1; i < arcs.size(); ++i) out += fmt::format(".{}", arcs[i]);
  return out;
}

base::Result<Identified> ExpectIdentified(std::string_view& in) {
  auto seq = Expect(in, kSequence);
  if (!seq.ok()) return seq.error();
  std::string_view body = seq->contents;
  // in has already moved past the whole sequence here, even if the OID is then refused.
  auto oid = Expect(body, kOID);
  if (!oid.ok()) return oid.error();
  auto dotted = OID(*oid);
  if (!dotted.ok()) return dotted.error();
  return Identified{std::move(*dotted), body};
}

std::string Wrap(uint8_t identifier, std::string_view contents) {
  std::string out;
  // Six covers the identifier and a length of up to five octets.
  out.reserve(contents.size() + 6);
  out += static_cast<char>(identifier);
  appendLength(out, contents.size());
  out.append(contents);
  return out;
}

std::string EncodeOID(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t pos = 0;
  // The <= makes even an empty text yield one arc, so arcs[0] below exists.
  while (pos <= dotted.size()) {
    size_t dot = dotted.find('.', pos);
    if (dot == std::string_view::npos) dot = dotted.size();
    uint64_t v = 0;
    std::from_chars(dotted.data() + pos, dotted.data() + dot, v);
    arcs.push_back(v);
    pos = dot + 1;
  }
  std::string body;
  auto arc = [&](uint64_t v) {
    // Ten groups of seven bits hold any 64-bit value. They are stored lowest first and emitted in
    // reverse, with the high bit set on all but the last: 840 becomes 86 48.
    char buf[10];
    int n = 0;
    do {
      buf[n++] = static_cast<char>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    while (n > 1) body += static_cast<char>(buf[--n] | 0x80);
    body += buf[0];
  };
  arc(arcs.size() > 1 ? arcs[0] * 40 + arcs[1] : arcs[0] * 40);
  for (size_t i = 2; i < arcs.size(); ++i) arc(arcs[i]);
  return Wrap(kOID, body);
}

std::string EncodeInt(int64_t v) {
  std::string body;
  auto u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) body += static_cast<char>((u >> (8 * i)) & 0xFF);
  // Drop leading octets that only repeat the sign.
  while (body.size() > 1) {
    auto b0 = static_cast<uint8_t>(body[0]), b1 = static_cast<uint8_t>(body[1]);
    // The same test Int refuses by, so the result is one it accepts: 128 keeps 00 80, and -1
    // shrinks to a single FF.
    if ((b0 == 0x00 && (b1 & 0x80) == 0) || (b0 == 0xFF && (b1 & 0x80) != 0)) {
      body.erase(0, 1);
    } else {
      break;
    }
  }
  return Wrap(kInteger, body);
}

std::string EncodeOctets(std::string_view bytes) { return Wrap(kOctetString, bytes); }

}  // namespace pki::der
