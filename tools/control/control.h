// The host control tools: the rc.d services (list, status, start, stop,
// restart, enable, disable), reboot and power-off with their cancel, and the
// two read-only tools that say what this agent can do here
// (host.capabilities) and what a control call would do (host.preflight).
// Every changing tool plans first with the code host.preflight answers
// with, refuses with the plan's first blocker, and leaves one journal line.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "host/facts/facts.h"
#include "host/packages/inventory.h"
#include "host/packages/owner.h"
#include "host/power/power.h"
#include "host/rcd/rcd.h"
#include "host/svcrun/svcrun.h"
#include "host/usage/capability.h"
#include "host/usage/recorder.h"
#include "internal/jsonio/describe.h"
#include "tools/core/deps.h"
#include "tools/core/reply.h"
#include "tools/core/typed.h"

namespace tools::control {

// What the control tools use: the service catalogue, the power controller
// and the guard they change the machine through, the service runner of the
// agent hooks, and every adapter host.capabilities reports on.
struct Deps : tools::deps {
  std::shared_ptr<hostfacts::Source> facts;
  std::shared_ptr<pkgowner::Database> owners;
  std::shared_ptr<pkginventory::Source> packages;
  std::shared_ptr<rcd::Services> services;
  std::shared_ptr<power::Controller> power;
  rcd::Guard guard;
  std::shared_ptr<usage::Recorder> usage;  // the running sampler, once started
};

struct ServiceListReply {
  Reporter Agent{};
  std::vector<rcd::Service> Services{};  // [] when there are none

  bool operator==(const ServiceListReply&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("agent", &ServiceListReply::Agent), F("services", &ServiceListReply::Services)};
  }
};

struct ServiceStatusReply {
  Reporter Agent{};
  rcd::Service Service{};
  svcrun::Result Status{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = ServiceStatusReply;
    return std::tuple{F("agent", &R::Agent), F("service", &R::Service), F("status", &R::Status)};
  }
};

struct ServiceActionReply {
  Reporter Agent{};
  std::string Action{};    // start, stop or restart
  std::string Verb{};      // the service(8) verb that was run
  rcd::Service Service{};  // read again after the run
  svcrun::Result Run{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = ServiceActionReply;
    return std::tuple{F("agent", &R::Agent), F("action", &R::Action), F("verb", &R::Verb),
                      F("service", &R::Service), F("run", &R::Run)};
  }
};

struct ServiceEnableReply {
  Reporter Agent{};
  rcd::Service Service{};  // read again after the change
  rcd::Change Change{};
  // What failed after the change was made (a flush: "unflushed"); an empty
  // list when nothing did.
  std::vector<Finding> Warnings{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = ServiceEnableReply;
    return std::tuple{F("agent", &R::Agent), F("service", &R::Service), F("change", &R::Change),
                      F("warnings", &R::Warnings)};
  }
};

struct PowerReply {
  Reporter Agent{};
  power::Pending Scheduled{};
  std::string Signal{};  // SIGINT or SIGUSR2
  std::string Cancel{};  // the tool that withdraws it

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = PowerReply;
    return std::tuple{F("agent", &R::Agent), F("scheduled", &R::Scheduled), F("signal", &R::Signal),
                      F("cancel", &R::Cancel)};
  }
};

struct PowerCancelReply {
  Reporter Agent{};
  bool Cancelled = false;
  power::Pending Request{};  // the withdrawn request, or an empty one

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = PowerCancelReply;
    return std::tuple{F("agent", &R::Agent), F("cancelled", &R::Cancelled), F("request", &R::Request)};
  }
};

// A service the agent protects, and from what.
struct ProtectedService {
  std::string Name{};
  std::string Class{};                 // self or lockout
  std::vector<std::string> Refused{};  // the tools refused for it
  std::string Override{};              // the argument that overrides the refusal; empty for self

  static constexpr auto json_fields() {
    using jsonio::F;
    using P = ProtectedService;
    return std::tuple{F("name", &P::Name), F("class", &P::Class), F("refused", &P::Refused),
                      F("override", &P::Override)};
  }
};

// The limits the control tools work within.
struct Limits {
  int ServiceTimeoutSeconds = 0;
  int ServiceOutputBytes = 0;
  int PowerGraceSeconds = 0;
  int PowerMaxDelaySeconds = 0;
  int ReasonMaxCharacters = 0;

  static constexpr auto json_fields() {
    using jsonio::F;
    using L = Limits;
    return std::tuple{F("service_timeout_seconds", &L::ServiceTimeoutSeconds),
                      F("service_output_bytes", &L::ServiceOutputBytes),
                      F("power_grace_seconds", &L::PowerGraceSeconds),
                      F("power_max_delay_seconds", &L::PowerMaxDelaySeconds),
                      F("reason_max_characters", &L::ReasonMaxCharacters)};
  }
};

struct CapabilitiesReply {
  Reporter Agent{};
  std::vector<Capability> Tools{};  // sorted by tool name
  std::vector<ProtectedService> Protected{};
  control::Limits Limits{};
  std::vector<std::string> ConfirmWith{};  // this host's names
  usage::Capability Usage{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = CapabilitiesReply;
    return std::tuple{F("agent", &R::Agent),
                      F("tools", &R::Tools),
                      F("protected", &R::Protected),
                      F("limits", &R::Limits),
                      F("confirm_with", &R::ConfirmWith),
                      F("usage", &R::Usage)};
  }
};

// The group's table: the twelve control tools, in registration order.
std::vector<Row> Rows(const Deps& d);

}  // namespace tools::control
