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

namespace detail {
// Decodes the first JSON value of its text into the target and returns what
// follows it.
using DecodeFirstFn = std::function<base::Result<std::string_view>(std::string_view)>;
base::Error decodeStrict(std::string_view raw, const DecodeFirstFn& decodeFirst);
base::Error controlSize(std::string_view raw);
base::Error checkNames(const std::map<std::string, jsonio::Verbatim>& given, const std::vector<Param>& params);
}  // namespace detail

// Decodes one JSON object into out: absent, empty or null arguments are {};
// names out does not describe and anything after the object are refused.
// Names match without regard to letter case; a name given twice takes the
// later value. After a failure out may be partly filled and is not to be used.
template <class T>
base::Error decodeStrict(std::string_view raw, T& out) {
  return detail::decodeStrict(
      raw, [&out](std::string_view text) { return jsonio::DecodeFirst(text, out, jsonio::Mode::kStrict); });
}

// decodeStrict behind the control family's size cap (kControlArgsLimit bytes,
// counted before any trimming).
template <class T>
base::Error decodeControl(std::string_view raw, T& out) {
  if (auto err = detail::controlSize(raw)) return err;
  return decodeStrict(raw, out);
}

// For families whose tools share one argument record but each take only some
// of its names: decodeStrict, then every given name must be one of this
// tool's parameters, spelled exactly (letter case counts here).
template <class T>
base::Error decodeNamed(std::string_view raw, const std::vector<Param>& params, T& out) {
  if (auto err = decodeStrict(raw, out)) return err;
  std::map<std::string, jsonio::Verbatim> given;
  if (auto err = decodeStrict(raw, given)) return err;
  return detail::checkNames(given, params);
}

// decodeNamed behind the control family's size cap.
template <class T>
base::Error decodeFor(std::string_view raw, const std::vector<Param>& params, T& out) {
  if (auto err = detail::controlSize(raw)) return err;
  return decodeNamed(raw, params, out);
}

// The caller's name for journal lines: "agent:<name>", "certificate:<common
// name>", "token:<id>", "token-fingerprint:<fingerprint>", or "unidentified"
// (also for no context at all, nullptr).
std::string callerName(const mcp::Context* ctx);

}  // namespace tools
