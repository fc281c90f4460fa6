// The machine's and this agent process's identity, and the documents built
// from it (registration, heartbeat). Member names are camelCase, unlike the
// snake_case tool replies.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/types.h"
#include "config/config.h"
#include "internal/jsonio/describe.h"

namespace agent {

using ServiceName = std::string;

// The latest resource digest a service reports about what it manages.
struct ResourceReport {
  std::map<std::string, int64_t> Counts;
  std::map<std::string, std::vector<std::string>> Samples;
  types::EpochMs ReportedAtEpochMs = 0;

  bool json_empty() const { return Counts.empty() && Samples.empty() && ReportedAtEpochMs == 0; }

  static constexpr auto json_fields() {
    using jsonio::F;
    using jsonio::kSkipEmpty;
    return std::tuple{F("counts", &ResourceReport::Counts, kSkipEmpty),
                      F("samples", &ResourceReport::Samples, kSkipEmpty),
                      F("reportedAtEpochMs", &ResourceReport::ReportedAtEpochMs, kSkipEmpty)};
  }
};

struct Identity {
  std::string AgentID;
  std::string SystemID;
  std::string InstanceID;
  std::string HostID;
  std::string Hostname;
  std::string FQDN;
  ServiceName Service;
  std::string Version;
  std::string ProtocolVersion;
  std::string Listen;
  std::string Endpoint;
  std::string MCPPath;
  std::string MCPStreamPath;
  std::string StreamEndpoint;
  std::string AdvertiseSource;
  int64_t PID = 0;
  types::EpochMs StartedAtEpochMs = 0;
  std::vector<std::string> Capabilities;
  std::vector<std::string> ResourceKinds;
  ResourceReport Resources;
  std::map<std::string, std::string> Labels;

  static constexpr auto json_fields() {
    using I = Identity;
    using jsonio::F;
    using jsonio::kSkipEmpty;
    return std::tuple{F("agentId", &I::AgentID),
                      F("systemId", &I::SystemID),
                      F("instanceId", &I::InstanceID),
                      F("hostId", &I::HostID),
                      F("hostname", &I::Hostname),
                      F("fqdn", &I::FQDN, kSkipEmpty),
                      F("service", &I::Service),
                      F("version", &I::Version),
                      F("protocolVersion", &I::ProtocolVersion),
                      F("listen", &I::Listen, kSkipEmpty),
                      F("endpoint", &I::Endpoint, kSkipEmpty),
                      F("mcpPath", &I::MCPPath, kSkipEmpty),
                      F("mcpStreamPath", &I::MCPStreamPath, kSkipEmpty),
                      F("streamEndpoint", &I::StreamEndpoint, kSkipEmpty),
                      F("advertiseSource", &I::AdvertiseSource, kSkipEmpty),
                      F("pid", &I::PID, kSkipEmpty),
                      F("startedAtEpochMs", &I::StartedAtEpochMs, kSkipEmpty),
                      F("capabilities", &I::Capabilities),
                      F("resourceKinds", &I::ResourceKinds, kSkipEmpty),
                      F("resources", &I::Resources, kSkipEmpty),
                      F("labels", &I::Labels, kSkipEmpty)};
  }
};

// The document a host agent sends when it joins a fleet.
struct Registration {
  agent::Identity Identity;
  types::EpochMs StartedAt = 0;
  std::string StartedAtRFC3339;

  static constexpr auto json_fields() {
    using R = Registration;
    using jsonio::F;
    return std::tuple{F("identity", &R::Identity), F("startedAtEpochMs", &R::StartedAt),
                      F("startedAt", &R::StartedAtRFC3339, jsonio::kSkipEmpty)};
  }
};

// The periodic liveness document with the latest resource digest. This agent
// never fills Load1, UptimeSec or Extra.
struct Heartbeat {
  std::string AgentID;
  std::string SystemID;
  std::string HostID;
  std::string Hostname;
  ServiceName Service;
  std::string InstanceID;
  std::string Listen;
  std::string Endpoint;
  types::EpochMs TS = 0;
  double Load1 = 0;
  int64_t UptimeSec = 0;
  int64_t PID = 0;
  ResourceReport Resources;
  std::map<std::string, boost::json::value> Extra;

  static constexpr auto json_fields() {
    using H = Heartbeat;
    using jsonio::F;
    using jsonio::kSkipEmpty;
    return std::tuple{F("agentId", &H::AgentID),
                      F("systemId", &H::SystemID),
                      F("hostId", &H::HostID),
                      F("hostname", &H::Hostname, kSkipEmpty),
                      F("service", &H::Service),
                      F("instanceId", &H::InstanceID, kSkipEmpty),
                      F("listen", &H::Listen, kSkipEmpty),
                      F("endpoint", &H::Endpoint, kSkipEmpty),
                      F("ts", &H::TS),
                      F("load1", &H::Load1, kSkipEmpty),
                      F("uptimeSec", &H::UptimeSec, kSkipEmpty),
                      F("pid", &H::PID, kSkipEmpty),
                      F("resources", &H::Resources, kSkipEmpty),
                      F("extra", &H::Extra, kSkipEmpty)};
  }
};

// What the identity is built from: the program's service name and version,
// then the configuration after its defaults were applied.
struct IdentityInputs {
  ServiceName Service;
  std::string Version;
  std::string HostID;
  std::string Hostname;
  std::string FQDN;
  std::string InstanceID;
  std::string Listen;      // mcp.listen
  std::string Endpoint;    // mcp.endpoint
  std::string Path;        // mcp.path
  std::string StreamPath;  // mcp.streamPath
  // The configured labels, borrowed: the map itself receives systemId and
  // hostId, so the configuration shows what the identity carries. Absent
  // when none are configured.
  std::map<std::string, std::string>* Labels = nullptr;
};

// The inputs from a loaded configuration; cfg's labels are borrowed.
IdentityInputs InputsFromConfig(ServiceName service, std::string version, config::AgentConfig& cfg);

// Builds the identity once at start-up. Never fails: every value that cannot
// be found falls back, and the warnings about unreachable endpoints are
// logged.
Identity BuildIdentity(const IdentityInputs& in);

// The machine's id: /etc/hostid, then kern.hostuuid, then a hash of the host
// name; inside a jail a hash of the parent's UUID and the host name.
std::string DetectHostID(std::string_view hostname);

// Whether a machine id is worth using: not empty, not all-ones in its last
// groups and not one of the UUIDs that firmware ships on many machines.
bool UsableHostID(std::string_view id);

// "system/service/instance", with placeholders for the empty ids.
std::string BuildAgentID(std::string_view systemID, std::string_view service, std::string_view instanceID);

std::vector<std::string> DefaultCapabilities(std::string_view service);

Registration NewRegistration(const Identity& id);
Heartbeat NewHeartbeat(const Identity& id, ResourceReport report);

// Now in UTC, RFC 3339 with the fraction's trailing zeros dropped.
std::string NowRFC3339();

// The who-am-I members of agent.ping: the identity's names and endpoints as
// strings (present even when empty) and pid as an integer.
boost::json::object WhoAmI(const Identity& id);

// The server information's members taken from the identity (every one but
// "instructions"), keyed by name.
std::map<std::string, std::string> MCPServerInfo(const Identity& id);

}  // namespace agent
