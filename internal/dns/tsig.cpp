/*
 * Signs DNS messages with an HMAC and checks such signatures. Signing encodes the message, passes
 * it to mac together with the signature's variables, then appends the TSIG record and raises the
 * header's count. Verifying undoes this: ReadTSIG parses the last record from the raw bytes, then
 * VerifyTSIG cuts the message off there, restores its id and count, and calls the same mac. The
 * raw bytes and the decoded Message must be one and the same message, since the record's offset in
 * one indexes the other.
 */
#include "internal/dns/tsig.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "internal/base/text.h"
#include "internal/dns/wire.h"
#include "internal/ossl/ossl.h"

namespace dns {

namespace {

// Lower-cases the name and drops one final dot, so "HMAC-SHA256." and "hmac-sha256" pick the same
// digest. Null means unsupported, and callers must check for it.
const EVP_MD* digestOf(std::string_view algorithm) {
  std::string a = base::LowerASCII(algorithm);
  if (!a.empty() && a.back() == '.') a.pop_back();
  if (a == "hmac-sha256") return EVP_sha256();
  if (a == "hmac-sha384") return EVP_sha384();
  if (a == "hmac-sha512") return EVP_sha512();
  return nullptr;
}

// Writes the upper 16 of the 48 bits, then the lower 32; higher bits are dropped. 1700000000
// (0x6553f100) becomes 00 00 65 53 f1 00.
void put48(std::string& out, uint64_t v) {
  wire::put16(out, static_cast<uint16_t>((v >> 32) & 0xffff));
  wire::put32(out, static_cast<uint32_t>(v & 0xffffffff));
}

// The signature's variables as the MAC covers them: names in canonical form
// (lower case, uncompressed), class ANY and TTL 0.
base::Error putVariables(std::string& out, std::string_view keyName, const TSIG& t) {
  if (auto err = wire::putName(out, base::LowerASCII(keyName))) return err;
  wire::put16(out, kClassANY);
  wire::put32(out, 0);
  if (auto err = wire::putName(out, base::LowerASCII(t.algorithm))) return err;
  put48(out, t.timeSigned);
  wire::put16(out, t.fudge);
  wire::put16(out, t.error);
  wire::put16(out, static_cast<uint16_t>(t.other.size()));
  out += t.other;
  return {};
}

base::Result<std::string> mac(const TSIGKey& key, const TSIG& t, std::string_view requestMAC,
                              std::string_view unsignedWire) {
  ossl::ClearErrorOnReturn guard;
  const EVP_MD* md = digestOf(t.algorithm);
  if (md == nullptr)
    return base::Fail("dns: TSIG algorithm {} is not supported", base::QuoteN(t.algorithm, 40));
  if (key.secret.empty()) return base::Error::New("dns: the TSIG key is empty");
  std::string input;
  // The request's MAC goes in behind its two-byte length, so 32 bytes of MAC add 34 bytes of
  // input. Without one nothing is added, not even a zero length.
  if (!requestMAC.empty()) {
    wire::put16(input, static_cast<uint16_t>(requestMAC.size()));
    input += requestMAC;
  }
  input += unsignedWire;
  if (auto err = putVariables(input, key.name, t)) return err;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.secret.view().data(), static_cast<int>(key.secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len) == nullptr) {
    return base::Fail("dns: computing the TSIG: {}", ossl::TakeError());
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

bool TSIGAlgorithmKnown(std::string_view algorithm) { return digestOf(algorithm) != nullptr; }

base::Result<Signed> SignTSIG(const Message& m, const TSIGKey& key, uint64_t timeSigned, uint16_t fudge,
                              std::string_view requestMAC) {
  // A second signature would not be the last record's alone, and a peer
  // checks only the last: refuse rather than send what cannot verify.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      if (r.type == kTypeTSIG) return base::Error::New("dns: the message carries a TSIG already");
    }
  }
  auto w = Encode(m);
  if (!w) return w.error();
  // The header's count has 16 bits and must still hold one record more: 65535 + 1 would wrap to 0.
  if (m.additionals.size() >= 0xffff) return base::Error::New("dns: too many records");
  TSIG t;
  t.algorithm = key.algorithm;
  t.timeSigned = timeSigned;
  t.fudge = fudge;
  t.originalID = m.id;
  // The MAC is taken before the record is appended and the count raised, which is why VerifyTSIG
  // has to undo both. The error and other data of t stay at zero and empty, matching what is
  // written to rdata below.
  auto sum = mac(key, t, requestMAC, *w);
  if (!sum) return sum.error();

  std::string rdata;
  if (auto err = wire::putName(rdata, base::LowerASCII(key.algorithm))) return err;
  put48(rdata, timeSigned);
  wire::put16(rdata, fudge);
  wire::put16(rdata, static_cast<uint16_t>(sum->size()));
  rdata += *sum;
  wire::put16(rdata, m.id);
  wire::put16(rdata, 0);  // no error
  wire::put16(rdata, 0);  // no other data
  std::string& out = *w;
  if (auto err = wire::putName(out, base::LowerASCII(key.name))) return err;
  wire::put16(out, kTypeTSIG);
  wire::put16(out, kClassANY);
  wire::put32(out, 0);
  wire::put16(out, static_cast<uint16_t>(rdata.size()));
  out += rdata;
  uint16_t arcount = static_cast<uint16_t>(m.additionals.size() + 1);
  // Bytes 10 and 11 of the header hold the additional count, high byte first. A message that had
  // no additional records now says 00 01.
  out[10] = static_cast<char>(arcount >> 8);
  out[11] = static_cast<char>(arcount & 0xff);
  return Signed{std::move(out), std::move(*sum)};
}

base::Result<TSIG> ReadTSIG(std::string_view w, const Message& m) {
  if (m.additionals.empty() || m.additionals.back().type != kTypeTSIG) {
    return base::Error::New("dns: the message carries no TSIG");
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (size_t i = 0; i < section->size(); ++i) {
      // The exempt record is recognised by its address, because the same index in another section
      // is a different record.
      if ((*section)[i].type == kTypeTSIG && &(*section)[i] != &m.additionals.back())
        return base::Error::New("dns: the message carries a TSIG that is not its last record");
    }
  }
  const Record& rec = m.additionals.back();
  auto malformed = [] { return base::Error::New("dns: the message's TSIG record is malformed"); };
  if (rec.cls != kClassANY) return malformed();
  // The record's data as it stands in the message, so that a compressed
  // algorithm name still reads.
  wire::reader r(w, rec.offset);
  // Skips the owner name, type, class and TTL, which leaves the reader at the data's length.
  if (!r.name() || !r.u16() || !r.u16() || !r.u32()) return malformed();
  auto rdlen = r.u16();
  if (!rdlen) return malformed();
  size_t start = r.pos();
  TSIG t;
  auto alg = r.name();
  auto hi = r.u16();
  auto lo = r.u32();
  auto fudge = r.u16();
  auto macLen = r.u16();
  // The reads above run on even after one has failed; that is harmless because no value is used
  // until all of them are checked. The MAC's length must be known before its bytes can be read.
  if (!alg || !hi || !lo || !fudge || !macLen) return malformed();
  auto sum = r.bytes(*macLen);
  auto orig = r.u16();
  auto error = r.u16();
  auto otherLen = r.u16();
  if (!sum || !orig || !error || !otherLen) return malformed();
  auto other = r.bytes(*otherLen);
  // The fields must fill the announced length exactly, so neither spare bytes nor a field running
  // past the record's end is accepted.
  if (!other || r.pos() != start + *rdlen) return malformed();
  t.algorithm = std::move(*alg);
  t.timeSigned = (static_cast<uint64_t>(*hi) << 32) | *lo;
  t.fudge = *fudge;
  t.mac = std::move(*sum);
  t.originalID = *orig;
  t.error = *error;
  t.other = std::move(*other);
  return t;
}

base::Error VerifyTSIG(std::string_view w, const Message& m, const TSIGKey& key, std::string_view requestMAC,
                       uint64_t now) {
  ossl::ClearErrorOnReturn guard;
  auto t = ReadTSIG(w, m);
  if (!t) return t.error();
  const Record& rec = m.additionals.back();
  if (!SameName(rec.name, key.name)) {
    return base::Fail("dns: the TSIG is by key {}, not {}", base::QuoteN(rec.name, 80),
                        base::QuoteN(key.name, 80));
  }
  if (!SameName(t->algorithm, key.algorithm)) {
    return base::Fail("dns: the TSIG uses {}, not {}", base::QuoteN(t->algorithm, 40), key.algorithm);
  }
  // Looked at before the MAC, since a server that rejects a key or signature answers with an error
  // and no usable MAC; its reason then shows instead of a length mismatch.
  if (t->error != 0) return base::Fail("dns: the TSIG reports {}", RcodeName(t->error));
  // The message as it was signed: without its TSIG, under its original id.
  std::string unsignedWire(w.substr(0, rec.offset));
  unsignedWire[0] = static_cast<char>(t->originalID >> 8);
  unsignedWire[1] = static_cast<char>(t->originalID & 0xff);
  // ReadTSIG has succeeded, so there is at least one additional record and the subtraction cannot
  // go below zero.
  uint16_t arcount = static_cast<uint16_t>(m.additionals.size() - 1);
  unsignedWire[10] = static_cast<char>(arcount >> 8);
  unsignedWire[11] = static_cast<char>(arcount & 0xff);
  auto want = mac(key, *t, requestMAC, unsignedWire);
  if (!want) return want.error();
  // The lengths must match before the comparison, which reads want->size() bytes from both sides.
  // A MAC cut short is refused here too.
  if (t->mac.size() != want->size()) {
    return base::Fail("dns: the TSIG's MAC is {} bytes, not {}", t->mac.size(), want->size());
  }
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
  // how much of a guessed MAC was right.
  if (CRYPTO_memcmp(t->mac.data(), want->data(), want->size()) != 0) {
    return base::Error::New("dns: the TSIG does not verify: another key, or the message was altered");
  }
  // Both times are unsigned, so the smaller is taken from the larger to avoid wrapping. With a
  // fudge of 300, 300 seconds apart passes and 301 fails. Coming after the MAC check, this judges
  // a time that the signature covers.
  uint64_t apart = now > t->timeSigned ? now - t->timeSigned : t->timeSigned - now;
  if (apart > t->fudge) {
    return base::Fail("dns: the TSIG was made {} seconds from this machine's time, past its fudge of {}",
                        apart, t->fudge);
  }
  return {};
}

}  // namespace dns
