// The subject-name hash of hashed certificate directories. A reader of such
// a directory looks a certificate's issuer up by this value, so it must be
// the very number the readers compute: SHA-1 over a canonical form of the
// Name in which string values are folded (UTF-8, blanks squeezed, ASCII
// lower-cased) and each relative name's attributes are sorted.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "host/truststore/cert.h"
#include "internal/base/text.h"
#include "internal/ossl/ossl.h"

namespace truststore {

namespace {

constexpr int kUniversal = 0;
constexpr uint32_t kTagSequence = 16;
constexpr uint32_t kTagSet = 17;
constexpr uint32_t kTagUTF8 = 12;
constexpr uint32_t kTagPrintable = 19;
constexpr uint32_t kTagT61 = 20;
constexpr uint32_t kTagIA5 = 22;
constexpr uint32_t kTagVisible = 26;
constexpr uint32_t kTagUniversalString = 28;
constexpr uint32_t kTagBMP = 30;

// One DER element as it stands in the input.
struct Element {
  int cls = 0;
  bool constructed = false;
  uint32_t tag = 0;
  std::string_view content;
  std::string_view whole;
};

base::Error asn1Error(std::string_view what) { return base::Error::New(fmt::format("asn1: {}", what)); }

// The element at the start of in (its `whole` tells how much it took).
base::Result<Element> parseElement(std::string_view in) {
  size_t pos = 0;
  if (in.empty()) return asn1Error("data truncated");
  auto b = static_cast<unsigned char>(in[pos++]);
  Element e;
  e.cls = b >> 6;
  e.constructed = (b & 0x20) != 0;
  e.tag = b & 0x1f;
  if (e.tag == 0x1f) {
    // High tag numbers: base-128 digits, the last without its top bit.
    e.tag = 0;
    for (int digits = 0;; ++digits) {
      if (pos >= in.size()) return asn1Error("data truncated");
      if (digits == 4) return asn1Error("tag number too large");
      auto d = static_cast<unsigned char>(in[pos++]);
      e.tag = (e.tag << 7) | (d & 0x7f);
      if ((d & 0x80) == 0) break;
    }
  }
  if (pos >= in.size()) return asn1Error("data truncated");
  auto first = static_cast<unsigned char>(in[pos++]);
  size_t len = first;
  if (first == 0x80) return asn1Error("indefinite length found (not DER)");
  if (first > 0x80) {
    size_t n = first & 0x7f;
    if (n > sizeof(uint32_t)) return asn1Error("length too large");
    len = 0;
    for (size_t i = 0; i < n; ++i) {
      if (pos >= in.size()) return asn1Error("data truncated");
      len = (len << 8) | static_cast<unsigned char>(in[pos++]);
    }
    if (len < 0x80 || (n > 1 && (len >> (8 * (n - 1))) == 0)) return asn1Error("non-minimal length");
  }
  if (len > in.size() - pos) return asn1Error("data truncated");
  e.content = in.substr(pos, len);
  e.whole = in.substr(0, pos + len);
  return e;
}

// A DER definite length in front of content.
std::string tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  size_t len = content.size();
  if (len < 0x80) {
    out += static_cast<char>(len);
  } else {
    std::string bytes;
    for (size_t l = len; l > 0; l >>= 8) bytes.insert(bytes.begin(), static_cast<char>(l & 0xff));
    out += static_cast<char>(0x80 | bytes.size());
    out += bytes;
  }
  out.append(content);
  return out;
}

bool isSpace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// Blanks trimmed and squeezed, ASCII letters lower-cased; bytes above 0x7f
// stay as they are.
std::string canonicalText(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out;
  out.reserve(e - b);
  bool inSpace = false;
  for (size_t i = b; i < e; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (isSpace(c)) {
      inSpace = true;
      continue;
    }
    if (inSpace) out += ' ';
    inSpace = false;
    out += base::LowerASCII(static_cast<char>(c));
  }
  return out;
}

std::string latin1(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) base::AppendUTF8(out, c);
  return out;
}

bool hasHighBytes(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

base::Result<std::string> bmpText(std::string_view content) {
  if (content.size() % 2 != 0) return base::Error::New("subject: a BMPString of odd length");
  std::string out;
  for (size_t i = 0; i < content.size(); i += 2) {
    char32_t u = (static_cast<unsigned char>(content[i]) << 8) | static_cast<unsigned char>(content[i + 1]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < content.size()) {
      char32_t lo =
          (static_cast<unsigned char>(content[i + 2]) << 8) | static_cast<unsigned char>(content[i + 3]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        base::AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    // AppendUTF8 writes a lone surrogate as U+FFFD.
    base::AppendUTF8(out, u);
  }
  return out;
}

base::Result<std::string> universalText(std::string_view content) {
  if (content.size() % 4 != 0) return base::Error::New("subject: a UniversalString of bad length");
  std::string out;
  for (size_t i = 0; i < content.size(); i += 4) {
    uint32_t u = 0;
    for (size_t k = 0; k < 4; ++k) u = (u << 8) | static_cast<unsigned char>(content[i + k]);
    base::AppendUTF8(out, u > base::kMaxRune ? base::kReplacementChar : static_cast<char32_t>(u));
  }
  return out;
}

// The value as it enters the canonical form: strings as a folded UTF8String,
// everything else exactly as encoded.
base::Result<std::string> canonicalValue(const Element& v) {
  if (v.cls != kUniversal) return std::string(v.whole);
  std::string text;
  switch (v.tag) {
    case kTagUTF8:
    case kTagVisible:
      text = std::string(v.content);
      break;
    case kTagPrintable:
    case kTagIA5:
      // Bytes past ASCII do not belong in these types, but where they occur
      // the readers of hashed directories take them as Latin-1, as for a
      // T61String, and the copy must sit under the name they look for.
      text = hasHighBytes(v.content) ? latin1(v.content) : std::string(v.content);
      break;
    case kTagT61:
      text = latin1(v.content);
      break;
    case kTagBMP: {
      auto t = bmpText(v.content);
      if (!t.ok()) return t.error();
      text = std::move(*t);
      break;
    }
    case kTagUniversalString: {
      auto t = universalText(v.content);
      if (!t.ok()) return t.error();
      text = std::move(*t);
      break;
    }
    default:
      return std::string(v.whole);
  }
  return tlv(0x0c, canonicalText(text));
}

// The elements of a constructed value's content, in order.
base::Result<std::vector<Element>> children(std::string_view content) {
  std::vector<Element> out;
  while (!content.empty()) {
    auto e = parseElement(content);
    if (!e.ok()) return e.error();
    content.remove_prefix(e->whole.size());
    out.push_back(*e);
  }
  return out;
}

base::Result<std::string> canonicalName(std::string_view der) {
  auto seq = parseElement(der);
  if (!seq.ok()) return base::Fail("subject: {}", base::Cause(seq.error()));
  if (seq->cls != kUniversal || seq->tag != kTagSequence) {
    return base::Error::New("subject: asn1: the name is not a SEQUENCE");
  }
  if (seq->whole.size() != der.size()) return base::Error::New("subject: trailing data");
  auto rdns = children(seq->content);
  if (!rdns.ok()) return base::Fail("subject: {}", base::Cause(rdns.error()));

  std::string out;
  for (const auto& rdn : *rdns) {
    if (rdn.cls != kUniversal || rdn.tag != kTagSet)
      return base::Error::New("subject: a relative name is not a SET");
    auto attrs = children(rdn.content);
    if (!attrs.ok()) return base::Fail("subject attribute: {}", base::Cause(attrs.error()));
    std::vector<std::string> encoded;
    for (const auto& attr : *attrs) {
      if (attr.cls != kUniversal || attr.tag != kTagSequence) {
        return base::Error::New("subject attribute: asn1: an attribute is not a SEQUENCE");
      }
      auto parts = children(attr.content);
      if (!parts.ok()) return base::Fail("subject attribute: {}", base::Cause(parts.error()));
      if (parts->size() < 2) return base::Error::New("subject attribute: asn1: an attribute lacks its value");
      auto value = canonicalValue((*parts)[1]);
      if (!value.ok()) return value.error();
      encoded.push_back(tlv(0x30, std::string((*parts)[0].whole) + *value));
    }
    std::sort(encoded.begin(), encoded.end());
    std::string set;
    for (const auto& e : encoded) set += e;
    out += tlv(0x31, set);
  }
  return out;
}

}  // namespace

base::Result<std::string> SubjectHash(std::string_view nameDER) {
  auto canon = canonicalName(nameDER);
  if (!canon.ok()) return canon.error();
  ossl::ClearErrorOnReturn guard;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(canon->data(), canon->size(), md, &n, EVP_sha1(), nullptr) != 1 || n < 4) {
    return base::Error::New("subject: SHA-1 is not available: " + ossl::TakeError());
  }
  uint32_t h = md[0] | (md[1] << 8) | (md[2] << 16) | (static_cast<uint32_t>(md[3]) << 24);
  return fmt::format("{:08x}", h);
}

}  // namespace truststore
