/*
 * Checks a tool's raw argument text and words each refusal for the calling agent, and picks the
 * caller's name for the journal. decodeArgs runs the size check first, then the object decode, and
 * compares exact names last, so the cheapest refusal comes first. The name check decodes the text
 * a second time.
 */
#include "tools/core/args.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace tools {

namespace detail {

base::Error decodeObject(std::string_view raw, const DecodeFirstFn& decodeFirst) {
  std::string_view text = base::TrimSpace(raw);
  if (text.empty() || text == "null") text = "{}";
  if (text.front() != '{')
    return base::Error::New("arguments: must be a JSON object; send {} when there are none");
  auto rest = decodeFirst(text);
  if (!rest) {
    return base::Fail("arguments: {}; send only the arguments in the tool's input schema",
                        base::Cause(rest.error()));
  }
  // The text was trimmed beforehand, so a final newline leaves nothing here, while "{}{}" leaves
  // "{}".
  if (!rest->empty())
    return base::Error::New("arguments: trailing data after the arguments object; send one object only");
  return {};
}

base::Error overCap(std::string_view raw, const ArgRules& rules) {
  if (rules.maxBytes == 0 || raw.size() <= rules.maxBytes) return {};
  return base::Error::New(fmt::format("arguments: {} bytes is more than this tool takes (at most {}){}",
                                      raw.size(), rules.maxBytes, rules.overHint));
}

base::Error checkNames(std::string_view raw, const std::vector<Param>& params) {
  // Decoding into a map keeps each name as it was spelled, which the record has already lost. The
  // map is sorted, so of several stray names the alphabetically first is reported.
  std::map<std::string, jsonio::Verbatim> given;
  if (auto err = decodeArgs(raw, given)) return err;
  for (const auto& [key, _] : given) {
    bool known = false;
    for (const auto& p : params) {
      if (p.Name == key) {
        known = true;
        break;
      }
    }
    if (!known) {
      return base::Error::New(fmt::format(
          "arguments: {} is not an argument of this tool; send only the arguments in its input schema",
          base::QuoteN(key, 40)));
    }
  }
  return {};
}

}  // namespace detail

ArgRules controlRules(const std::vector<Param>* params) {
  // Only the pointer is kept, so the vector must outlive the rules.
  return ArgRules{.maxBytes = kControlArgsLimit,
                  .overHint = "; send only the arguments in its input schema",
                  .only = params};
}

std::string callerName(const mcp::Context* ctx) {
  if (ctx == nullptr) return "unidentified";
  // An empty agent name falls through to the next source instead of yielding a bare "agent:".
  if (const auto& agent = mcp::Agent(*ctx); !agent.empty()) return "agent:" + agent;
  if (const auto* peer = mcp::ClientIdentity(*ctx); peer != nullptr && !peer->CommonName.empty()) {
    return "certificate:" + peer->CommonName;
  }
  if (const auto* caller = mcp::CallerOf(*ctx); caller != nullptr) {
    if (!caller->TokenID.empty()) return "token:" + caller->TokenID;
    if (!caller->TokenFP.empty()) return "token-fingerprint:" + caller->TokenFP;
  }
  return "unidentified";
}

}  // namespace tools
