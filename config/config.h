// The agent's configuration: one JSON file named by -config, read once at
// start-up. Keys are matched without regard to letter case, unknown keys are
// ignored at every level (the same file carries an "acme" object that ACME
// reads on its own), null keeps a default, and absent keys take defaults.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/fsutil/named.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/describe.h"

namespace config {

// The listen address of a service without a port of its own.
inline constexpr std::string_view kFallbackListen = "127.0.0.1:9740";

struct MCPConfig {
  std::string listen;
  std::string path;
  std::string tlsCert;
  std::string tlsKey;
  std::string endpoint;
  std::string streamPath;
  std::vector<std::string> allowedOrigins;
  std::string auditTrail;
  std::string fleetTermFile;
  std::string fleetMasterCAFile;
  bool fleetMasterCertByProxy = false;
  std::string clientCRLDir;
  int64_t clientCRLGraceSec = 0;
  std::vector<std::string> auditArgumentsFor;
  int64_t sessionTtlSec = 0;
  int64_t keepAliveSec = 0;
  int64_t maxSessions = 0;

  static constexpr auto json_fields() {
    using C = MCPConfig;
    using jsonio::F;
    return std::tuple{F("listen", &C::listen),
                      F("path", &C::path),
                      F("tlsCert", &C::tlsCert),
                      F("tlsKey", &C::tlsKey),
                      F("endpoint", &C::endpoint),
                      F("streamPath", &C::streamPath),
                      F("allowedOrigins", &C::allowedOrigins),
                      F("auditTrail", &C::auditTrail),
                      F("fleetTermFile", &C::fleetTermFile),
                      F("fleetMasterCAFile", &C::fleetMasterCAFile),
                      F("fleetMasterCertByProxy", &C::fleetMasterCertByProxy),
                      F("clientCRLDir", &C::clientCRLDir),
                      F("clientCRLGraceSec", &C::clientCRLGraceSec),
                      F("auditArgumentsFor", &C::auditArgumentsFor),
                      F("sessionTtlSec", &C::sessionTtlSec),
                      F("keepAliveSec", &C::keepAliveSec),
                      F("maxSessions", &C::maxSessions)};
  }
};

struct AuthConfig {
  std::string tokenFile;
  // Held only until the validator is built from it; never logged or written.
  std::string token;

  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("tokenFile", &AuthConfig::tokenFile), jsonio::F("token", &AuthConfig::token)};
  }
};

struct AgentConfig {
  std::string hostId;
  std::string hostname;
  std::string fqdn;
  std::string instanceId;
  std::string service;
  std::string controlPlaneUrl;
  std::string listenAddr;
  int64_t listenPort = 0;
  int64_t heartbeatIntervalSec = 0;
  std::string dataDir;
  std::string logLevel;
  std::map<std::string, std::string> labels;
  MCPConfig mcp;
  AuthConfig auth;

  static constexpr auto json_fields() {
    using C = AgentConfig;
    using jsonio::F;
    return std::tuple{F("hostId", &C::hostId),
                      F("hostname", &C::hostname),
                      F("fqdn", &C::fqdn),
                      F("instanceId", &C::instanceId),
                      F("service", &C::service),
                      F("controlPlaneUrl", &C::controlPlaneUrl),
                      F("listenAddr", &C::listenAddr),
                      F("listenPort", &C::listenPort),
                      F("heartbeatIntervalSec", &C::heartbeatIntervalSec),
                      F("dataDir", &C::dataDir),
                      F("logLevel", &C::logLevel),
                      F("labels", &C::labels),
                      F("mcp", &C::mcp),
                      F("auth", &C::auth)};
  }

  // Fills the gaps a file may leave, in place.
  void Normalize();
};

// The defaults, with the operating system's host name ("" if unreadable).
AgentConfig DefaultAgent();

// "127.0.0.1:" and the service's port, or the fallback for a service the
// table does not know.
std::string DefaultListenFor(std::string_view service);

// The configuration file as the one reader of named files takes it: a
// regular file (a link to one is followed) of at most kMaxConfigFile bytes.
inline constexpr size_t kMaxConfigFile = 1 << 20;
inline constexpr fsutil::FileKind kConfigFile{
    "the configuration file",
    "",
    kMaxConfigFile,
    fsutil::Links::kFollow,
    false,
    "give -config a regular file of at most 1048576 bytes that holds the JSON configuration and that this "
    "agent's user can read"};

// Reads the file at path into target with the lenient rules. An empty path
// reads nothing; a missing file is fine when allowed; any other read error
// and any decoding error are returned unchanged.
template <class T>
base::Error LoadJSON(const std::string& path, T& target, bool allowMissing) {
  if (path.empty()) return {};
  auto content = fsutil::ReadNamed(path, kConfigFile);
  if (!content) {
    if (allowMissing && content.error().Errno() == ENOENT) return {};
    return content.error();
  }
  return jsonio::Decode(*content, target, jsonio::Mode::kLenient);
}

// The configuration of the named service. On error the record must not be used.
base::Result<AgentConfig> LoadAgent(const std::string& path, std::string_view service, bool allowMissing);

}  // namespace config
