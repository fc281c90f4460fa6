// The machine's and this agent process's identity, and the documents built
// from it (registration, heartbeat). Member names are camelCase, unlike the
// snake_case tool replies.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal/jsonio/describe.h"
#include "types/types.h"

namespace agent {

using ServiceName = std::string;

// The latest resource digest a service reports about what it manages.
struct ResourceReport {
  std::map<std::string, int64_t> counts;
  std::map<std::string, std::vector<std::string>> samples;
  types::EpochMs reportedAtEpochMs = 0;

  bool json_empty() const { return counts.empty() && samples.empty() && reportedAtEpochMs == 0; }

  static constexpr auto json_fields() {
    using jsonio::F;
    using jsonio::kOmitEmpty;
    return std::tuple{F("counts", &ResourceReport::counts, kOmitEmpty),
                      F("samples", &ResourceReport::samples, kOmitEmpty),
                      F("reportedAtEpochMs", &ResourceReport::reportedAtEpochMs, kOmitEmpty)};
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
    using jsonio::kOmitEmpty;
    return std::tuple{F("agentId", &I::AgentID),
                      F("systemId", &I::SystemID),
                      F("instanceId", &I::InstanceID),
                      F("hostId", &I::HostID),
                      F("hostname", &I::Hostname),
                      F("fqdn", &I::FQDN, kOmitEmpty),
                      F("service", &I::Service),
                      F("version", &I::Version),
                      F("protocolVersion", &I::ProtocolVersion),
                      F("listen", &I::Listen, kOmitEmpty),
                      F("endpoint", &I::Endpoint, kOmitEmpty),
                      F("mcpPath", &I::MCPPath, kOmitEmpty),
                      F("mcpStreamPath", &I::MCPStreamPath, kOmitEmpty),
                      F("streamEndpoint", &I::StreamEndpoint, kOmitEmpty),
                      F("advertiseSource", &I::AdvertiseSource, kOmitEmpty),
                      F("pid", &I::PID, kOmitEmpty),
                      F("startedAtEpochMs", &I::StartedAtEpochMs, kOmitEmpty),
                      F("capabilities", &I::Capabilities),
                      F("resourceKinds", &I::ResourceKinds, kOmitEmpty),
                      F("resources", &I::Resources, kOmitEmpty),
                      F("labels", &I::Labels, kOmitEmpty)};
  }
};

}  // namespace agent
