// How every tool of the command package reads its arguments, names its
// caller in journal lines, and the reply shapes several tool families share.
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

#include "agent/identity.h"
#include "agentsvc/spec.h"
#include "internal/base/error.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/describe.h"
#include "internal/jsonio/raw.h"
#include "mcp/context.h"

namespace cmd {

// The most argument bytes a control-family tool reads.
inline constexpr size_t kControlArgsLimit = 8192;

namespace detail {
// Decodes the first JSON value of its text into the target and returns what
// follows it.
using DecodeFirstFn = std::function<base::Result<std::string_view>(std::string_view)>;
base::Error decodeStrict(std::string_view raw, const DecodeFirstFn& decodeFirst);
base::Error controlSize(std::string_view raw);
base::Error checkNames(const std::map<std::string, jsonio::RawJSON>& given, const std::vector<agentsvc::Param>& params);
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
// of its names: decodeControl, then every given name must be one of this
// tool's parameters, spelled exactly (letter case counts here).
template <class T>
base::Error decodeFor(std::string_view raw, const std::vector<agentsvc::Param>& params, T& out) {
  if (auto err = decodeControl(raw, out)) return err;
  std::map<std::string, jsonio::RawJSON> given;
  if (auto err = decodeStrict(raw, given)) return err;
  return detail::checkNames(given, params);
}

// The caller's name for journal lines: "agent:<name>", "certificate:<common
// name>", "token:<id>", "token-fingerprint:<fingerprint>", or "unidentified"
// (also for no context at all, nullptr).
std::string callerName(const mcp::Context* ctx);

// The agent member of every reply: who answered.
struct Reporter {
  std::string AgentID{};
  std::string SystemID{};
  std::string Hostname{};
  std::string Version{};

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("agent_id", &Reporter::AgentID), F("system_id", &Reporter::SystemID),
                      F("hostname", &Reporter::Hostname), F("version", &Reporter::Version)};
  }
};

Reporter reporterOf(const agent::Identity& id);

// One blocker or warning of a plan.
struct Finding {
  std::string ID{};       // short kebab-case code, such as "root-key-absent"
  std::string Message{};  // one sentence: what is wrong and what to do

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("id", &Finding::ID), F("message", &Finding::Message)};
  }
};

// The reply of the preflight tools. Viable is true exactly when Offered is
// and there are no blockers; the first blocker is the refusal the action
// itself would give. Both lists are always written, [] when empty.
struct PreflightReply {
  Reporter Agent{};
  std::string Action{};
  bool Offered = false;
  bool Viable = false;
  std::string Would{};  // what the action would do
  std::vector<Finding> Blockers{};
  std::vector<Finding> Warnings{};

  static constexpr auto json_fields() {
    using P = PreflightReply;
    using jsonio::F;
    return std::tuple{F("agent", &P::Agent),       F("action", &P::Action),     F("offered", &P::Offered),
                      F("viable", &P::Viable),     F("would", &P::Would),       F("blockers", &P::Blockers),
                      F("warnings", &P::Warnings)};
  }
};

// One row of a capabilities reply.
struct Capability {
  std::string Tool{};
  bool Changes = false;  // whether the tool changes the machine
  bool Offered = false;
  std::string Reason{};    // why it is not offered; empty when offered
  bool Preflight = false;  // whether its plan can be asked for without acting

  static constexpr auto json_fields() {
    using C = Capability;
    using jsonio::F;
    return std::tuple{F("tool", &C::Tool), F("changes", &C::Changes), F("offered", &C::Offered),
                      F("reason", &C::Reason), F("preflight", &C::Preflight)};
  }
};

}  // namespace cmd
