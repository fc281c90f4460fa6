// What the control tools share behind their table: the argument records, the
// package tables, the plan of one call and the control object every handler
// hangs on.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/jsonio/describe.h"
#include "internal/jsonio/raw.h"
#include "mcp/context.h"
#include "tools/control/control.h"
#include "tools/core/spec.h"

namespace tools::control {

struct serviceArgs {
  std::string Name{};
  bool Once = false;
  bool AllowLockout = false;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("name", &serviceArgs::Name), F("once", &serviceArgs::Once),
                      F("allowLockout", &serviceArgs::AllowLockout)};
  }
};

struct powerArgs {
  std::string Confirm{};
  int64_t DelaySeconds = 0;
  std::string Reason{};

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("confirm", &powerArgs::Confirm), F("delaySeconds", &powerArgs::DelaySeconds),
                      F("reason", &powerArgs::Reason)};
  }
};

struct preflightArgs {
  std::string Action{};
  std::string Name{};
  bool Once = false;
  bool AllowLockout = false;
  std::string Confirm{};
  int64_t DelaySeconds = 0;
  std::string Reason{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using A = preflightArgs;
    return std::tuple{F("action", &A::Action),   F("name", &A::Name),
                      F("once", &A::Once),       F("allowLockout", &A::AllowLockout),
                      F("confirm", &A::Confirm), F("delaySeconds", &A::DelaySeconds),
                      F("reason", &A::Reason)};
  }
};

// The limits the replies and plans state; they restate the runner's and the
// power controller's.
inline constexpr int kServiceTimeoutSeconds = 120;
inline constexpr int kServiceOutputBytes = 65536;
inline constexpr const char* kServicePath = "/usr/sbin/service";

// Which verb the guard is asked about for a service tool, and the action of
// its reply; "" for a tool without one.
std::string guardVerb(std::string_view tool);
// The power action a tool means.
const std::map<std::string, power::Action, std::less<>>& powerActions();
// Which arguments each control tool takes, in order.
const std::map<std::string, std::vector<Param>, std::less<>>& controlParams();
// The first name (in byte order) of args that tool does not take, or "".
std::string strayArgument(std::string_view tool, const std::map<std::string, jsonio::Verbatim>& args);
// Closes a rendered input schema and adds its limits; serviceName also
// states the service-name rule on name.
void closeInputAs(boost::json::object& schema, bool serviceName);

// The end of a command's output, for messages.
std::string excerpt(std::string_view output);

// The plan of one control call: what it would do, and what stops it.
struct plan {
  bool offered = true;
  std::string would;
  std::vector<Finding> blockers;
  std::vector<Finding> warnings;
  svcrun::Verb verb;
  rcd::Service service;

  void block(std::string id, std::string message) { blockers.push_back({std::move(id), std::move(message)}); }
  void warn(std::string id, std::string message) { warnings.push_back({std::move(id), std::move(message)}); }
  // The first blocker as the call's refusal; absent without one.
  base::Error refusal() const;
};

// The control object: the adapters every handler reads, and the lock that
// lets one service command run at a time.
class Control {
 public:
  explicit Control(Deps d) : d_(std::move(d)) {}

  plan planService(std::string_view tool, std::string_view name, bool once, bool allowLockout) const;
  base::Result<ServiceListReply> serviceList() const;
  base::Result<ServiceStatusReply> serviceStatus(std::string_view raw) const;
  base::Result<ServiceActionReply> serviceRun(const mcp::Context* ctx, std::string_view tool,
                                              const serviceArgs& args) const;
  base::Result<ServiceEnableReply> serviceEnable(const mcp::Context* ctx, std::string_view tool,
                                                 const serviceArgs& args) const;

  plan planPower(std::string_view tool, const powerArgs& args) const;
  base::Result<PowerReply> powerDown(const mcp::Context* ctx, std::string_view tool,
                                     const powerArgs& args) const;
  base::Result<PowerCancelReply> powerCancel(const mcp::Context* ctx) const;
  std::vector<std::string> hostNames() const;

  CapabilitiesReply capabilities() const;
  // host.preflight over the tools it answers for, in order.
  base::Result<PreflightReply> preflight(std::string_view raw, const std::vector<std::string>& tools) const;

 private:
  svcrun::Verb startVerb(plan& p, bool once, const char* plain, const char* oneShot) const;
  void planEnable(plan& p, bool enable) const;
  base::Result<svcrun::Result> runService(const plan& p) const;
  rcd::Service after(const rcd::Service& planned) const;
  // One journal line; the detail is an error's text, or, for a change
  // made, the warnings of what failed after it (base::Made::WarningText).
  void journal(const mcp::Context* ctx, std::string_view tool, std::string_view target,
               std::string_view outcome, const base::Error& detail) const;
  void journal(const mcp::Context* ctx, std::string_view tool, std::string_view target,
               std::string_view outcome, std::string_view detail) const;
  Reporter reporter() const { return reporterOf(d_); }

  Deps d_;
  mutable std::mutex running_;
};

}  // namespace tools::control
