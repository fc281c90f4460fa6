#include "internal/dns/message.h"

#include <cctype>
#include <iterator>

#include "internal/base/text.h"

namespace dns {

namespace {

constexpr size_t kHeaderLen = 12;
constexpr size_t kMaxNameLen = 255;
constexpr size_t kMaxLabelLen = 63;

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xffff));
}

base::Error putName(std::string& out, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  size_t written = 1;  // the root label
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty()) return base::Errorf("dns: name {} has an empty label", base::Quote(name));
    if (label.size() > kMaxLabelLen)
      return base::Errorf("dns: label {} is longer than 63 bytes", base::Quote(label));
    written += 1 + label.size();
    if (written > kMaxNameLen) return base::Error::New("dns: name is longer than 255 bytes");
    out += static_cast<char>(label.size());
    out += label;
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out += '\0';
  return {};
}

base::Error putRecord(std::string& out, const Record& r) {
  if (auto err = putName(out, r.name)) return err;
  put16(out, r.type);
  put16(out, r.cls);
  put32(out, r.ttl);
  if (r.data.size() > 0xffff) return base::Error::New("dns: record data is longer than 65535 bytes");
  put16(out, static_cast<uint16_t>(r.data.size()));
  out += r.data;
  return {};
}

class reader {
 public:
  explicit reader(std::string_view wire) : wire_(wire) {}

  size_t pos() const { return pos_; }
  void seek(size_t p) { pos_ = p; }

  base::Result<uint16_t> u16() {
    if (wire_.size() - pos_ < 2) return truncated();
    uint16_t v = static_cast<uint16_t>((byte(pos_) << 8) | byte(pos_ + 1));
    pos_ += 2;
    return v;
  }

  base::Result<uint32_t> u32() {
    auto hi = u16();
    if (!hi) return hi.error();
    auto lo = u16();
    if (!lo) return lo.error();
    return (static_cast<uint32_t>(*hi) << 16) | *lo;
  }

  base::Result<std::string> bytes(size_t n) {
    if (wire_.size() - pos_ < n) return truncated();
    std::string v(wire_.substr(pos_, n));
    pos_ += n;
    return v;
  }

  // A name at the current position; the position moves past it (past the
  // first pointer, when it is compressed).
  base::Result<std::string> name() {
    std::string out;
    size_t p = pos_;
    size_t resume = 0;
    bool jumped = false;
    size_t total = 1;
    // Every pointer must go strictly backwards, so a loop is impossible and
    // the walk ends within the message's length.
    size_t limit = p;
    for (;;) {
      if (p >= wire_.size()) return truncated();
      uint8_t len = byte(p);
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= wire_.size()) return truncated();
        size_t target = (static_cast<size_t>(len & 0x3f) << 8) | byte(p + 1);
        if (target >= limit) return base::Error::New("dns: compression pointer does not point backwards");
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
      total += 1 + len;
      if (total > kMaxNameLen) return base::Error::New("dns: name is longer than 255 bytes");
      if (!out.empty()) out += '.';
      out.append(wire_.substr(p + 1, len));
      p += 1 + len;
    }
  }

 private:
  uint8_t byte(size_t p) const { return static_cast<uint8_t>(wire_[p]); }
  static base::Error truncated() { return base::Error::New("dns: message is cut short"); }

  std::string_view wire_;
  size_t pos_ = 0;
};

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
  auto data = r.bytes(*len);
  if (!data) return data.error();
  rec.data = std::move(*data);
  if (rec.type == kTypeCNAME) {
    size_t end = r.pos();
    r.seek(start);
    auto target = r.name();
    if (!target) return target.error();
    if (r.pos() > end) return base::Error::New("dns: CNAME target runs past its record");
    rec.target = std::move(*target);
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
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string RcodeName(uint16_t rcode) {
  static constexpr const char* kNames[] = {
      "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
      "NXRRSET", "NOTAUTH", "NOTZONE",  nullptr,    nullptr,   nullptr,   nullptr,    nullptr,
      "BADSIG",  "BADKEY",  "BADTIME",  "BADMODE",  "BADNAME", "BADALG",  "BADTRUNC", "BADCOOKIE"};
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
  r.data = static_cast<char>(text.size());
  r.data += text;
  return r;
}

}  // namespace dns
