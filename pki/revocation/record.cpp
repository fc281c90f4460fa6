/*
 * Keeps the record of revoked certificates in state.json and answers questions about it. Serials
 * typed by people and serials read from certificates both pass through NormalSerial, so entries
 * can be compared as plain strings. Revoke loads the record, refuses a duplicate, saves the longer
 * record and then publishes the lists, in that order, so a list is not issued for a revocation the
 * record lacks. Failures before the save are errors; a failed publish becomes a warning worded by
 * Unpublished.
 */
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/text.h"
#include "internal/fsutil/bounded.h"
#include "internal/fsutil/files.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"
#include "pki/checks.h"
#include "pki/files.h"
#include "pki/revocation/lists.h"

namespace revocation {

namespace {

constexpr const char* kStateFile = "state.json";
// Counted after colons and the 0x prefix are gone but before leading zeros are stripped, so a zero
// followed by 64 digits is refused.
constexpr size_t kMaxSerialDigits = 64;

struct Reason {
  std::string_view name;
  int code;
};

// RFC 5280's reason codes; 2 (cACompromise), 6 (certificateHold), 8
// (removeFromCRL) and 10 (aACompromise) are not offered.
constexpr Reason kReasons[] = {{"unspecified", 0}, {"keyCompromise", 1},        {"affiliationChanged", 3},
                               {"superseded", 4},  {"cessationOfOperation", 5}, {"privilegeWithdrawn", 9}};

// Lower case is not accepted here; NormalSerial raises letters to upper case before it asks.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

const std::vector<std::string>& ReasonNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& r : kReasons) out.emplace_back(r.name);
    return out;
  }();
  return names;
}

// Names match exactly, case included. A result of -1 means the name is not offered, while 0 is a
// real code (unspecified).
int reasonCode(std::string_view name) {
  for (const auto& r : kReasons) {
    if (r.name == name) return r.code;
  }
  return -1;
}

// Gives an empty string for a code outside the table, such as 6.
std::string reasonName(int code) {
  for (const auto& r : kReasons) {
    if (r.code == code) return std::string(r.name);
  }
  return {};
}

// Brings a serial to one spelling: " 0x0a:1B " is trimmed, loses its colon and becomes "0X0A1B",
// then "0A1B" without the prefix and "A1B" without the leading zero. An empty result means the
// text was refused.
std::string NormalSerial(std::string_view text) {
  std::string s;
  for (char c : base::TrimSpace(text)) {
    if (c == ':') continue;
    s += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // Upper-casing came first, so this one test covers both 0x and 0X. The prefix goes once: "0x0x1"
  // leaves "0X1", and its X is then refused.
  if (s.starts_with("0X")) s.erase(0, 2);
  // Every character must be a digit: a sign, a space or anything else makes
  // the text something other than one serial.
  if (s.empty() || s.size() > kMaxSerialDigits || !std::all_of(s.begin(), s.end(), isHex)) return {};
  size_t first = s.find_first_not_of('0');
  // Nothing but zeros: serial zero is refused like malformed text.
  if (first == std::string::npos) return {};
  return s.substr(first);
}

// Compares strings exactly, so the serial has to be in NormalSerial's form. The pointer refers
// into Entries and is invalid once that vector grows.
const Entry* State::Find(std::string_view serial, std::string_view issuer) const {
  for (const auto& e : Entries) {
    if (e.Serial == serial && e.Issuer == issuer) return &e;
  }
  return nullptr;
}

// BN_bn2hex writes whole bytes, so A1B arrives as "0A1B"; NormalSerial makes it comparable with
// recorded serials. A negative serial keeps its minus sign and so comes back empty, as does a null
// certificate.
std::string SerialOf(const pki::Cert& c) {
  if (!c) return {};
  ossl::ClearErrorOnReturn guard;
  ossl::BNPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.get()), nullptr));
  if (!bn) return {};
  ossl::CharsPtr hex(BN_bn2hex(bn.get()));
  return hex ? NormalSerial(hex.get()) : std::string();
}

// Gives the first entry in record order that matches by serial, key or name. The issuer plays no
// part, unlike in Find.
const Entry* State::Revoking(const pki::Cert& leaf, std::string_view name, base::Time created) const {
  const std::string serial = SerialOf(leaf);
  const std::string key = pki::KeySHA256(X509_get0_pubkey(leaf.get()));
  for (const auto& e : Entries) {
    if (!serial.empty() && e.Serial == serial) return &e;
    // An entry that holds a key hash is not tried by name, so a different key under the same name
    // is not caught by it. An entry without one matches by name if it was revoked at or after
    // created; equal times count.
    if (!e.KeySHA256.empty()) {
      if (!key.empty() && e.KeySHA256 == key) return &e;
    } else if (!name.empty() && e.Name == name && !(e.RevokedAt < created)) {
      return &e;
    }
  }
  return nullptr;
}

std::vector<Entry> entriesOf(const State& s, std::string_view issuer) {
  std::vector<Entry> out;
  for (const auto& e : s.Entries) {
    if (e.Issuer == issuer) out.push_back(e);
  }
  return out;
}

std::string Lists::listPath(std::string_view id) const {
  return fsutil::Join(fsutil::Join(Public, "crl"), std::string(id) + ".crl");
}

std::string Lists::currentPath() const { return fsutil::Join(Public, "crl.der"); }

base::Result<State> Lists::Load() const {
  const std::string path = fsutil::Join(Dir, kStateFile);
  auto text = fsutil::ReadBounded(path, fsutil::kMaxOwnList);
  if (!text.ok()) {
    // No file yet means nothing has been revoked. Other read errors are returned, since treating
    // them as an empty record would let the next save drop the existing entries.
    if (text.error().Errno() == ENOENT) return State{};
    return text.error();
  }
  State s;
  if (auto err = jsonio::Decode(*text, s)) return base::Fail("{}: {}", path, base::Cause(err));
  return s;
}

base::Error Lists::save(const State& s, base::Made& made) const {
  if (auto err = fsutil::MkdirAll(Dir, 0700)) return err;
  auto text = jsonio::EncodeIndented(s);
  if (!text.ok()) return text.error();
  return pki::WriteFileSync(fsutil::Join(Dir, kStateFile), *text, 0600, made);
}

// Writes the same file as save, but with no made to carry a warning: a failure can come back only
// as the returned error.
base::Error Lists::reserve(const State& s) const {
  if (auto err = fsutil::MkdirAll(Dir, 0700)) return err;
  auto text = jsonio::EncodeIndented(s);
  if (!text.ok()) return text.error();
  return pki::WriteWorkFile(fsutil::Join(Dir, kStateFile), *text, 0600);
}

namespace {

// What issues a list that lags the record.
constexpr std::string_view kIssuesThem =
    "cert.revoke repeated, cert.authority_ensure, or the agent's next start issues them";

}  // namespace

base::Error Unpublished(std::string_view serial, const base::Error& cause) {
  return base::Fail("serial {} is recorded as revoked, but the revocation lists could not be issued again: {}; {}",
                    serial, base::Cause(cause), kIssuesThem);
}

// Number 0 stands for no list at all and changes the sentence: "X serves no list at P naming
// serials A, B" against "the list X serves at P (number 7) does not name serial A".
base::Error Lagging(const Info& served) {
  const std::string which =
      served.Number == 0 ? fmt::format("{} serves no list at {}", served.Issuer, served.PublicPath)
                         : fmt::format("the list {} serves at {} (number {}) does not name", served.Issuer,
                                       served.PublicPath, served.Number);
  return base::Fail("{}{} serial{} {}, which the revocation record holds as revoked: the lists were not issued "
                    "again after it was recorded; {}",
                    which, served.Number == 0 ? " naming" : "", served.Unlisted.size() == 1 ? "" : "s",
                    fmt::join(served.Unlisted, ", "), kIssuesThem);
}

base::Result<State> Lists::Revoke(const pki::Authority& a, Entry e, base::Time now, base::Made& made) const {
  auto s = Load();
  if (!s.ok()) return s.error();
  // The same serial under another issuer is a separate entry and passes.
  if (s->Find(e.Serial, e.Issuer) != nullptr)
    return base::Error::New(fmt::format("serial {} is revoked already", e.Serial));
  e.RevokedAt = now;
  // Copied now because e is moved into the record on the next line, and the messages below still
  // need it.
  const std::string serial = e.Serial;
  s->Entries.push_back(std::move(e));
  if (auto err = save(*s, made)) return err;
  made.Change(fmt::format("recorded serial {} as revoked", serial));
  // The record holds the revocation, flushed or not: the lists follow it,
  // and what stops them is a warning, never a revocation left unlisted
  // behind an error.
  State recorded = *s;
  // publish is handed s itself; the copy taken before it holds what was saved, and that is the
  // answer if publishing fails.
  if (auto err = publish(*s, a, now, true, nullptr, made)) {
    made.Warn(base::kListsUnpublished, Unpublished(serial, err));
    return recorded;
  }
  return std::move(*s);
}

}  // namespace revocation
