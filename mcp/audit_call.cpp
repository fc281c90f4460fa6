#include "mcp/audit_call.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/raw.h"
#include "internal/jsonio/reader.h"

namespace mcp {

namespace {

constexpr std::array<std::string_view, 10> kSensitiveWords = {
    "password",   "passwd",     "secret",      "token",  "credential",
    "passphrase", "privatekey", "private_key", "apikey", "api_key",
};

// Members that carry key material whole (a key or PKCS#12 file, an ACME
// account's MAC key) under names the words above miss. Matched the way a
// tool's arguments are decoded, so any spelling that reaches the member is
// masked too.
constexpr std::array<std::string_view, 4> kKeyMaterialNames = {"pem", "key_pem", "pkcs12", "eab_hmac"};

// The name lower-cased, "-" dropped. Besides ASCII, the three letters whose
// folding lands on an ASCII letter are folded as well (Kelvin sign, dotted
// capital I, long s), so none of them can smuggle a word past the check.
std::string normalised(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = base::DecodeRune(name, i);
    if (n == 0) break;
    if (r == U'-') {
      // dropped
    } else if (r >= U'A' && r <= U'Z') {
      out += static_cast<char>(r - U'A' + U'a');
    } else if (r == 0x212A) {
      out += 'k';
    } else if (r == 0x0130) {
      out += 'i';
    } else if (r == 0x017F) {
      out += 's';
    } else {
      out.append(name.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The first max bytes of s followed by "..." when s is longer. The cut may
// split a character; the trail writes the broken bytes as U+FFFD, which
// reads back and hashes the same.
std::string cut(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  std::string out(s.substr(0, max));
  out += "...";
  return out;
}

boost::json::value keyList(const std::vector<std::string>& names) {
  boost::json::array out;
  for (const auto& n : names) out.emplace_back(cut(n, kMaxAuditedKeyBytes));
  return out;
}

// Whether the text before at on its line ends in an armour's dashes.
bool dashesBefore(std::string_view text, size_t at) {
  size_t dashes = 0;
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) at--;
  while (at > 0 && text[at - 1] == '-') {
    at--;
    dashes++;
  }
  return dashes >= 3;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

size_t findFold(std::string_view text, std::string_view word, size_t from = 0) {
  for (size_t i = from; i + word.size() <= text.size(); i++) {
    if (equalFold(text.substr(i, word.size()), word)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool optedIn(std::string_view name, const std::vector<std::string>& optIn) {
  return std::find(optIn.begin(), optIn.end(), name) != optIn.end();
}

bool isSensitive(std::string_view name) {
  std::string n = normalised(name);
  for (auto w : kSensitiveWords) {
    if (n.find(w) != std::string::npos) return true;
  }
  for (auto k : kKeyMaterialNames) {
    if (jsonio::NameMatches(name, k, false)) return true;
  }
  return false;
}

bool holdsPrivateKey(std::string_view text) {
  // Any armour's opening line: PEM's and OpenPGP's five dashes, the four of
  // SSH's public key file format, whatever the key's kind ("RSA", "EC",
  // "ENCRYPTED", "OPENSSH", "PGP ... BLOCK").
  constexpr std::string_view kBegin = "BEGIN";
  constexpr std::string_view kPrivateKey = "PRIVATE KEY";
  // One pass, line by line: only the first armoured BEGIN of a line is
  // followed by a search for the key's words, since any later one on the
  // same line would find them after the first as well. Each byte is looked
  // at a bounded number of times, whatever the text repeats.
  for (size_t start = 0; start <= text.size();) {
    size_t stop = text.find_first_of("\r\n", start);
    if (stop == std::string_view::npos) stop = text.size();
    std::string_view line = text.substr(start, stop - start);
    for (size_t at = findFold(line, kBegin); at != std::string_view::npos;
         at = findFold(line, kBegin, at + kBegin.size())) {
      if (!dashesBefore(line, at)) continue;
      if (findFold(line, kPrivateKey, at + kBegin.size()) != std::string_view::npos) return true;
      break;
    }
    start = stop + 1;
  }
  return false;
}

namespace {

// Whether an array is masked whole: one of its elements is a text holding a
// private key, or an array masked whole (a key sent line by line would
// otherwise lose only its armour line).
bool maskWhole(const boost::json::array& arr) {
  for (const auto& item : arr) {
    if (const auto* s = item.if_string(); s != nullptr && holdsPrivateKey(*s)) return true;
    if (const auto* inner = item.if_array(); inner != nullptr && maskWhole(*inner)) return true;
  }
  return false;
}

}  // namespace

boost::json::value redact(const boost::json::value& v) {
  if (const auto* obj = v.if_object()) {
    boost::json::object out;
    for (const auto& kv : *obj) {
      if (isSensitive(kv.key())) {
        out[kv.key()] = kRedacted;
      } else {
        out[kv.key()] = redact(kv.value());
      }
    }
    return out;
  }
  if (const auto* arr = v.if_array()) {
    if (maskWhole(*arr)) return boost::json::string(kRedacted);
    boost::json::array out;
    for (const auto& item : *arr) out.push_back(redact(item));
    return out;
  }
  if (const auto* s = v.if_string()) {
    if (holdsPrivateKey(*s)) return boost::json::string(kRedacted);
  }
  return v;
}

audit::Actor actorOfCtx(const Context& ctx, const Peer* peer, const Caller* caller) {
  audit::Actor a;
  if (!Agent(ctx).empty()) {
    a.apiKeyId = Agent(ctx);
    a.serviceName = "agent";
  } else if (peer != nullptr) {
    a.apiKeyId = peer->Fingerprint;
    a.serviceName = peer->CommonName;
  } else if (caller != nullptr && !caller->TokenID.empty()) {
    a.apiKeyId = caller->TokenID;
    a.serviceName = "bearer-token";
  } else if (caller != nullptr && !caller->TokenFP.empty()) {
    a.apiKeyId = "fp:" + caller->TokenFP;
    a.serviceName = "bearer-token";
  } else {
    a.serviceName = "unidentified";
  }
  return a;
}

audit::Object argSummary(const audit::Sink& sink, std::string_view name, std::string_view rawArgs,
                         const std::vector<std::string>& optIn) {
  audit::Object after;
  if (rawArgs.empty()) return after;
  after["argsDigest"] = sink.Digest(rawArgs);
  if (optedIn(name, optIn)) {
    if (rawArgs.size() > kMaxAuditedArgs) {
      after["argumentsOmitted"] = fmt::format("{} bytes, over the {} limit", rawArgs.size(), kMaxAuditedArgs);
      return after;
    }
    boost::json::value v;
    if (!jsonio::Decode(rawArgs, v, jsonio::Mode::kLenient)) after["arguments"] = redact(v);
    return after;
  }
  std::map<std::string, jsonio::Verbatim> members;
  if (jsonio::Decode(rawArgs, members, jsonio::Mode::kLenient)) return after;
  std::vector<std::string> names;
  names.reserve(members.size());
  for (auto& kv : members) names.push_back(kv.first);  // a map walks its keys in ascending byte order
  if (names.size() > kMaxAuditedKeys) {
    after["argumentKeysOmitted"] = static_cast<int64_t>(names.size() - kMaxAuditedKeys);
    names.resize(kMaxAuditedKeys);
  }
  after["argumentKeys"] = keyList(names);
  return after;
}

audit::Entry AuditEntryFor(const Context& ctx, const Peer* peer, const std::string& listenAddr,
                           const std::vector<std::string>& auditArgumentsFor, const audit::Sink& sink,
                           std::string_view name, std::string_view rawArgs, const audit::Result& result,
                           std::string_view reason) {
  // A name the registry does not know comes from the caller and may be
  // huge; cut, it keeps the line under the limit, so the call has its line.
  std::string shown = cut(name, kMaxAuditedNameBytes);
  audit::Entry e = audit::New(shown, resource::Ref{"tool", shown}, result);
  const Caller* caller = CallerOf(ctx);
  e.actor = actorOfCtx(ctx, peer, caller);
  if (caller != nullptr && !caller->RemoteAddr.empty()) e.actor.sourceIp = caller->RemoteAddr;
  e.where = listenAddr;
  if (!reason.empty()) {
    e.why = optedIn(name, auditArgumentsFor) ? cut(reason, kMaxAuditedReasonBytes) : std::string(kWhySeeLog);
  }
  e.after = argSummary(sink, name, rawArgs, auditArgumentsFor);
  return e;
}

std::optional<audit::Entry> NoteCall(const audit::Sink* sink, const Context& ctx, const Peer* peer,
                                     const std::string& listenAddr,
                                     const std::vector<std::string>& auditArgumentsFor, std::string_view name,
                                     std::string_view rawArgs, const audit::Result& result,
                                     std::string_view reason) {
  // The trail sends readers of a failed call here for its reason. Both
  // texts are quoted: a caller's tool name, or a reason that quotes the
  // caller, cannot start a line of its own.
  if (result != audit::kSuccess) {
    base::Logf("mcp: tools/call of {} {}: {}", base::QuoteN(name, kLoggedNameChars),
               result == audit::kDenied ? "denied" : "failed", base::QuoteN(reason, kLoggedReasonChars));
  }
  if (sink == nullptr) return std::nullopt;
  return AuditEntryFor(ctx, peer, listenAddr, auditArgumentsFor, *sink, name, rawArgs, result, reason);
}

void LogAuditFailure(std::string_view name, const base::Error& err) {
  if (err) base::Logf("mcp: AUDIT WRITE FAILED for {}: {}", base::QuoteN(name, kLoggedNameChars), err.Text());
}

void RecordCall(audit::Sink* sink, const Context& ctx, const Peer* peer, const std::string& listenAddr,
                const std::vector<std::string>& auditArgumentsFor, std::string_view name,
                std::string_view rawArgs, const audit::Result& result, std::string_view reason) {
  auto e = NoteCall(sink, ctx, peer, listenAddr, auditArgumentsFor, name, rawArgs, result, reason);
  if (e) LogAuditFailure(name, sink->Write(std::move(*e)));
}

}  // namespace mcp
