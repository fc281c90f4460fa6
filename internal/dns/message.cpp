/*
 * Converts DNS messages between the Message structure and wire bytes, and builds queries, updates
 * and TXT records. Encode and Decode go through a message in the same order: header, four counts,
 * questions, then the three record sections, with putRecord and readRecord taking one record at a
 * time. Decoding moves a single reader forward, so fields must be read in wire order. The first
 * failure ends either call with an error and no partial message.
 */
#include "internal/dns/message.h"

#include <iterator>

#include "internal/base/text.h"
#include "internal/dns/wire.h"

namespace dns {

namespace {

using wire::kHeaderLen;
using wire::put16;
using wire::put32;
using wire::putName;
using wire::reader;

base::Error putRecord(std::string& out, const Record& r) {
  if (auto err = putName(out, r.name)) return err;
  put16(out, r.type);
  put16(out, r.cls);
  put32(out, r.ttl);
  // The length field has 16 bits: without this check 65536 bytes of data would be announced as 0,
  // and a reader would take the data for the next record.
  if (r.data.size() > 0xffff) return base::Error::New("dns: record data is longer than 65535 bytes");
  put16(out, static_cast<uint16_t>(r.data.size()));
  out += r.data;
  return {};
}

base::Result<Record> readRecord(reader& r) {
  Record rec;
  rec.offset = r.pos();
  auto name = r.name();
  if (!name) return name.error();
  rec.name = std::move(*name);
  auto type = r.u16();
  if (!type) return type.error();
  auto cls = r.u16();
  if (!cls) return cls.error();
  auto ttl = r.u32();
  if (!ttl) return ttl.error();
  auto len = r.u16();
  if (!len) return len.error();
  rec.type = *type;
  rec.cls = *cls;
  rec.ttl = *ttl;
  size_t start = r.pos();
  // A CNAME's data is read twice: first as raw bytes, which proves that the declared length fits
  // and gives the end, then again from start as a name, because a compression pointer only has
  // meaning within the whole message.
  auto data = r.bytes(*len);
  if (!data) return data.error();
  rec.data = std::move(*data);
  if (rec.type == kTypeCNAME) {
    size_t end = r.pos();
    r.seek(start);
    auto target = r.name();
    if (!target) return target.error();
    // Reading a name follows its labels, not the record's length: an uncompressed "box.test" takes
    // 10 bytes, so with a declared length of 4 it would end 6 bytes into whatever comes next.
    if (r.pos() > end) return base::Error::New("dns: CNAME target runs past its record");
    rec.target = std::move(*target);
    // The target may point into the rest of the message; hold it written out
    // in full, so the record means the same wherever it is written again.
    rec.data.clear();
    if (auto err = putName(rec.data, rec.target)) return err;
    r.seek(end);
  }
  return rec;
}

}  // namespace

base::Result<std::string> Encode(const Message& m) {
  std::string out;
  put16(out, m.id);
  uint16_t flags = 0;
  if (m.response) flags |= 0x8000;
  // The opcode sits just below the response bit, so 5 becomes 0x2800; the mask keeps a larger
  // value from setting that bit.
  flags |= static_cast<uint16_t>((m.opcode & 0x0f) << 11);
  if (m.authoritative) flags |= 0x0400;
  if (m.truncated) flags |= 0x0200;
  if (m.recursionDesired) flags |= 0x0100;
  if (m.recursionAvailable) flags |= 0x0080;
  flags |= m.rcode & 0x0f;
  put16(out, flags);
  for (size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xffff) return base::Error::New("dns: too many records");
    put16(out, static_cast<uint16_t>(n));
  }
  for (const auto& q : m.questions) {
    if (auto err = putName(out, q.name)) return err;
    put16(out, q.type);
    put16(out, q.cls);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      if (auto err = putRecord(out, r)) return err;
    }
  }
  return out;
}

base::Result<Message> Decode(std::string_view wire) {
  // The six u16 reads of the header below are dereferenced unchecked and rely on this test.
  if (wire.size() < kHeaderLen) return base::Error::New("dns: message is shorter than its header");
  reader r(wire);
  Message m;
  m.id = *r.u16();
  uint16_t flags = *r.u16();
  m.response = (flags & 0x8000) != 0;
  m.opcode = static_cast<uint8_t>((flags >> 11) & 0x0f);
  m.authoritative = (flags & 0x0400) != 0;
  m.truncated = (flags & 0x0200) != 0;
  m.recursionDesired = (flags & 0x0100) != 0;
  m.recursionAvailable = (flags & 0x0080) != 0;
  m.rcode = static_cast<uint8_t>(flags & 0x0f);
  uint16_t counts[4];
  for (auto& c : counts) c = *r.u16();
  for (uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto name = r.name();
    if (!name) return name.error();
    q.name = std::move(*name);
    auto type = r.u16();
    if (!type) return type.error();
    auto cls = r.u16();
    if (!cls) return cls.error();
    q.type = *type;
    q.cls = *cls;
    m.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = readRecord(r);
      if (!rec) return rec.error();
      sections[s]->push_back(std::move(*rec));
    }
  }
  return m;
}

Message NewQuery(uint16_t id, std::string_view name, uint16_t type) {
  Message m;
  m.id = id;
  m.recursionDesired = true;
  m.questions.push_back(Question{std::string(name), type, kClassIN});
  // The ttl and data keep their defaults, 0 and empty, which in an OPT record mean EDNS version 0,
  // no flags and no options.
  Record opt;
  opt.name = "";
  opt.type = kTypeOPT;
  opt.cls = kEDNSPayload;
  m.additionals.push_back(std::move(opt));
  return m;
}

bool SameName(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  return base::EqualFoldASCII(a, b);
}

std::string RcodeName(uint16_t rcode) {
  static constexpr const char* kNames[] = {
      "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
      "NXRRSET", "NOTAUTH", "NOTZONE",  nullptr,    nullptr,   nullptr,   nullptr,    nullptr,
      "BADSIG",  "BADKEY",  "BADTIME",  "BADMODE",  "BADNAME", "BADALG",  "BADTRUNC", "BADCOOKIE"};
  // The table is indexed by code, with gaps at 11 to 15: 16 gives "BADSIG", while 11 and 24 give
  // "RCODE11" and "RCODE24". The bound must be tested before the entry is read.
  if (rcode < std::size(kNames) && kNames[rcode] != nullptr) return kNames[rcode];
  return "RCODE" + std::to_string(rcode);
}

Message NewUpdate(uint16_t id, std::string_view zone) {
  Message m;
  m.id = id;
  m.opcode = kOpcodeUpdate;
  m.questions.push_back(Question{std::string(zone), kTypeSOA, kClassIN});
  return m;
}

base::Result<Record> TXTRecord(std::string_view name, uint16_t cls, uint32_t ttl, std::string_view text) {
  if (text.size() > 255) return base::Error::New("dns: a TXT string is longer than 255 bytes");
  Record r;
  r.name = std::string(name);
  r.type = kTypeTXT;
  r.cls = cls;
  r.ttl = ttl;
  // One length byte, then the text: "abc" is stored as 4 bytes, the first being 3. One byte counts
  // to 255, hence the limit above.
  r.data = static_cast<char>(text.size());
  r.data += text;
  return r;
}

}  // namespace dns
