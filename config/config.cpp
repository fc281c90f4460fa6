/*
 * Builds the agent's configuration in layers: built-in defaults, the service's own port, the JSON
 * file decoded over both, then a pass that fills what the file left blank. The caller's service
 * name wins over the file's, and the exact fallback address is swapped last for the service's own.
 */
#include "config/config.h"

#include <climits>
#include <unistd.h>

namespace config {

namespace {

// Ports of the agent services, by service name. Only the host agent runs from
// this program, so only its row is kept.
const std::map<std::string, std::string, std::less<>>& defaultPorts() {
  static const std::map<std::string, std::string, std::less<>> ports = {
      {"host", "9745"},
  };
  return ports;
}

std::string osHostname() {
  // The array is zeroed and gethostname is given one byte less, so even a name that fills the
  // space ends in a null.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string DefaultListenFor(std::string_view service) {
  const auto& ports = defaultPorts();
  auto it = ports.find(service);
  if (it == ports.end()) return std::string(kFallbackListen);
  return "127.0.0.1:" + it->second;
}

AgentConfig DefaultAgent() {
  AgentConfig c;
  c.hostname = osHostname();
  c.listenAddr = "127.0.0.1";
  c.heartbeatIntervalSec = 15;
  c.logLevel = "info";
  c.mcp.listen = std::string(kFallbackListen);
  c.mcp.path = "/mcp/sse";
  return c;
}

void AgentConfig::Normalize() {
  if (hostname.empty()) hostname = osHostname();
  if (listenAddr.empty()) listenAddr = "127.0.0.1";
  if (heartbeatIntervalSec <= 0) heartbeatIntervalSec = 15;
  if (logLevel.empty()) logLevel = "info";
  if (mcp.path.empty()) mcp.path = "/mcp/sse";
  if (mcp.listen.empty())
    mcp.listen = service.empty() ? std::string(kFallbackListen) : DefaultListenFor(service);
}

base::Result<AgentConfig> LoadAgent(const std::string& path, std::string_view service, bool allowMissing) {
  AgentConfig c = DefaultAgent();
  c.service = std::string(service);
  c.mcp.listen = DefaultListenFor(service);
  if (auto err = LoadJSON(path, c, allowMissing)) return err;
  // Decoding may have replaced the service with the file's value. It is set back before Normalize,
  // which picks the port for an empty mcp.listen by it.
  c.service = std::string(service);
  c.Normalize();
  // The generic fallback port stands for "this service's own port".
  if (c.mcp.listen.empty() || c.mcp.listen == kFallbackListen) c.mcp.listen = DefaultListenFor(c.service);
  return c;
}

}  // namespace config
