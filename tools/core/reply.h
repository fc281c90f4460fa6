// The reply shapes several tool families share: who answered (the agent
// member of every reply), the findings of a plan, the preflight reply and one
// row of a capabilities reply.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/identity.h"
#include "internal/base/made.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "pki/finding.h"

namespace tools {

// The agent member of every reply: who answered.
struct Reporter {
  std::string AgentID{};
  std::string SystemID{};
  std::string Hostname{};
  std::string Version{};

  bool operator==(const Reporter&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("agent_id", &Reporter::AgentID), F("system_id", &Reporter::SystemID),
                      F("hostname", &Reporter::Hostname), F("version", &Reporter::Version)};
  }
};

Reporter reporterOf(const agent::Identity& id);

// The tool layer's time form: "" for the zero time, else UTC to the second
// with a closing Z.
std::string Stamp(base::Time t);

// The blocker of a changing tool sent neither or both of dry_run and
// confirm.
inline constexpr std::string_view kDryOrConfirmID = "dry-run-or-confirm";
inline constexpr std::string_view kDryOrConfirm =
    "send exactly one of dry_run: true (say what would be done) and confirm: true (do it)";

// One blocker or warning of a plan.
using Finding = pki::Finding;

// The warnings of what a call made, as a reply's `warnings` carry them: each
// one's id and its sentence, in order.
std::vector<Finding> WarningsOf(const base::Made& made);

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
    return std::tuple{F("agent", &P::Agent),      F("action", &P::Action), F("offered", &P::Offered),
                      F("viable", &P::Viable),    F("would", &P::Would),   F("blockers", &P::Blockers),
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

}  // namespace tools
