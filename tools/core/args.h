// How every tool reads its arguments and names its caller in journal lines.
// All tools refuse malformed arguments alike, with a message that tells the
// calling agent what to send instead.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/describe.h"
#include "internal/jsonio/raw.h"
#include "mcp/context.h"
#include "tools/core/spec.h"

namespace tools {

// The arguments of a tool without parameters: any member is refused.
struct NoArgs {
  static constexpr auto json_fields() { return std::tuple{}; }
};

// The most argument bytes a control-family tool reads.
inline constexpr size_t kControlArgsLimit = 8192;

// What a tool admits besides one JSON object of its record's names.
struct ArgRules {
  // The most argument bytes read, counted before any trimming; 0: no cap
  // beyond the request's own.
  size_t maxBytes = 0;
  // Said after the cap's refusal.
  std::string_view overHint{};
  // For families whose tools share one argument record but each take only
  // some of its names: every given name must be one of these, spelled
  // exactly (letter case counts here). Null: any name of the record.
  const std::vector<Param>* only = nullptr;
};

// The control family's rules: at most kControlArgsLimit bytes, and only the
// names of params when given.
ArgRules controlRules(const std::vector<Param>* params = nullptr);

namespace detail {
// Decodes the first JSON value of its text into the target and returns what
// follows it.
using DecodeFirstFn = std::function<base::Result<std::string_view>(std::string_view)>;
base::Error decodeObject(std::string_view raw, const DecodeFirstFn& decodeFirst);
base::Error overCap(std::string_view raw, const ArgRules& rules);
base::Error checkNames(std::string_view raw, const std::vector<Param>& params);
}  // namespace detail

// How every tool reads its arguments: one JSON object into out, where
// absent, empty or null arguments are {}; names out does not describe and
// anything after the object are refused, and then what rules add. Names
// match without regard to letter case; a name given twice takes the later
// value. After a failure out may be partly filled and is not to be used.
template <class T>
base::Error decodeArgs(std::string_view raw, T& out, const ArgRules& rules = {}) {
  if (auto err = detail::overCap(raw, rules)) return err;
  if (auto err = detail::decodeObject(raw, [&out](std::string_view text) {
        return jsonio::DecodeFirst(text, out, jsonio::Mode::kStrict);
      })) {
    return err;
  }
  if (rules.only != nullptr) return detail::checkNames(raw, *rules.only);
  return {};
}

// The caller's name for journal lines: "agent:<name>", "certificate:<common
// name>", "token:<id>", "token-fingerprint:<fingerprint>", or "unidentified"
// (also for no context at all, nullptr).
std::string callerName(const mcp::Context* ctx);

}  // namespace tools
