#include "mcp/audit_call.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "internal/base/log.h"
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

boost::json::value keyList(std::vector<std::string> names) {
  boost::json::array out;
  for (auto& n : names) {
    // The cut may split a character; the trail writes the broken bytes as
    // U+FFFD, which reads back and hashes the same.
    if (n.size() > kMaxAuditedKeyBytes) n = n.substr(0, kMaxAuditedKeyBytes) + "...";
    out.emplace_back(n);
  }
  return out;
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
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "PRIVATE KEY-----";
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    std::string_view line = text.substr(at);
    line = line.substr(0, line.find('\n'));
    if (line.find(kEnd) != std::string_view::npos) return true;
  }
  return false;
}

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
    if (!jsonio::Unmarshal(rawArgs, v, jsonio::Mode::kLenient)) after["arguments"] = redact(v);
    return after;
  }
  std::map<std::string, jsonio::RawJSON> members;
  if (jsonio::Unmarshal(rawArgs, members, jsonio::Mode::kLenient)) return after;
  std::vector<std::string> names;
  names.reserve(members.size());
  for (auto& kv : members) names.push_back(kv.first);  // a map walks its keys in ascending byte order
  if (names.size() > kMaxAuditedKeys) {
    after["argumentKeysOmitted"] = static_cast<int64_t>(names.size() - kMaxAuditedKeys);
    names.resize(kMaxAuditedKeys);
  }
  after["argumentKeys"] = keyList(std::move(names));
  return after;
}

audit::Entry AuditEntryFor(const Context& ctx, const Peer* peer, const std::string& listenAddr,
                           const std::vector<std::string>& auditArgumentsFor, const audit::Sink& sink,
                           std::string_view name, std::string_view rawArgs, const audit::Result& result,
                           std::string_view reason) {
  audit::Entry e = audit::New(std::string(name), resource::Ref{"tool", std::string(name)}, result);
  const Caller* caller = CallerOf(ctx);
  e.actor = actorOfCtx(ctx, peer, caller);
  if (caller != nullptr && !caller->RemoteAddr.empty()) e.actor.sourceIp = caller->RemoteAddr;
  e.where = listenAddr;
  if (!reason.empty())
    e.why = optedIn(name, auditArgumentsFor) ? std::string(reason) : std::string(kWhySeeLog);
  e.after = argSummary(sink, name, rawArgs, auditArgumentsFor);
  return e;
}

void RecordCall(audit::Sink* sink, const Context& ctx, const Peer* peer, const std::string& listenAddr,
                const std::vector<std::string>& auditArgumentsFor, std::string_view name,
                std::string_view rawArgs, const audit::Result& result, std::string_view reason) {
  if (sink == nullptr) return;
  auto err = sink->Write(
      AuditEntryFor(ctx, peer, listenAddr, auditArgumentsFor, *sink, name, rawArgs, result, reason));
  if (err) base::Logf("mcp: AUDIT WRITE FAILED for {}: {}", name, err.Text());
}

}  // namespace mcp
