/*
 * Builds the handlers through which an agent tells who it is and how it fares, and puts them on
 * the registry at start-up. The descriptions are assembled once as constants; AgentRows pairs each
 * with an empty argument schema and a handler that holds a reference to the shared Runtime. Ping
 * answers from a kept reply while its inputs stay equal, and leaves the resource reporter alone.
 * Heartbeat, identity and register first refresh the digest through the Runtime and then build
 * their document, so each such call costs a run of the reporter when there is one.
 */
#include "agentsvc/agent_tools.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/health.h"
#include "agent/identity.h"
#include "fleet/fence.h"
#include "internal/base/log.h"
#include "internal/jsonio/encode.h"
#include "mcp/registry.h"
#include "tools/core/kept.h"
#include "tools/core/spec.h"
#include "tools/core/typed.h"

namespace agentsvc {

namespace {

// A description is its lines joined by newlines, with an empty line after
// the first (the summary a client shows on its own).
std::string describe(std::initializer_list<std::string_view> lines) {
  std::string out;
  size_t i = 0;
  for (std::string_view line : lines) {
    // Lines A, B and C give A, two newlines, B, one newline, C; a single line gets no newline at
    // all.
    if (i == 1) out += "\n\n";
    if (i > 1) out += "\n";
    out += line;
    ++i;
  }
  return out;
}

// In these lists a comma ends a line, while adjacent literals without one join into the same line.
// agent_tools_test.cpp compares the finished texts word for word, so a change here needs the same
// change there.
const std::string kPingDescription = describe({
    "Liveness check for this host agent.",
    "Call first after connecting to verify bearer auth and identify which system answered.",
    "Returns systemId (which FreeBSD machine), agentId (systemId/service/instanceId), hostId, hostname, "
    "FQDN, service, listen, endpoint, PID.",
    "In a fleet of many hosts, systemId distinguishes identical service MCPs.",
    "No arguments.",
});

const std::string kHealthDescription = describe({
    "Process health snapshot (uptime-style status for monitoring).",
    "Returns service name, version, systemId/hostId, and identity details. Use for probes; use "
    "agent.heartbeat when you also need a resource digest (counts/samples).",
    "No arguments.",
});

const std::string kHeartbeatDescription = describe({
    "Heartbeat with live resource digest for fleet control planes.",
    "Refreshes host resource counts/samples (e.g. jail count, VM names) via the service reporter, then "
    "returns a heartbeat envelope with agent identity + digest.",
    "Prefer this over agent.health when registering or polling inventory summaries.",
    "No arguments.",
});

const std::string kIdentityDescription = describe({
    "Full agent identity document for this MCP process on its FreeBSD system.",
    "Returns systemId (stable machine key), hostId (same as systemId), hostname, FQDN, service, instanceId, "
    "agentId (systemId/service/instanceId), listen/endpoint, capabilities, labels, and the latest resource "
    "digest (refreshed on call).",
    "Fleet clients use systemId to group agents on the same host and agentId for this process.",
    "No arguments.",
});

const std::string kRegisterDescription = describe({
    "Registration document for the Quorvane control plane.",
    "Builds the payload a host agent would send when joining a fleet (identity + capabilities + resource "
    "digest). Useful for debugging enrollment and admin WIRE flows.",
    "No arguments.",
});

// The fence's state as a generic value, so it can sit in the ping map.
boost::json::value fenceValue(const fleet::FenceState& st) {
  boost::json::object o;
  o["term"] = st.term;
  // An empty master and a zero time are left out rather than shown blank, so a newly opened fence
  // at term 0 shows as {"term":0}.
  if (!st.master.empty()) o["master"] = st.master;
  if (!st.at.IsZero()) o["at"] = base::FormatRFC3339Nano(st.at);
  return o;
}

// What agent.ping's answer is made from: the identity it shows is replaced
// only at start-up and the fence's term seldom moves, so nearly every call
// answers the bytes of the one before.
struct pingFrom {
  uint64_t identityChanges = 0;
  std::optional<fleet::FenceState> fence;

  // Equality decides whether the kept reply still holds. An absent fence differs from a fence at
  // term 0, because an empty optional never equals a filled one.
  bool operator==(const pingFrom&) const = default;
};

base::Result<mcp::Reply> ping(const Runtime& rt, tools::KeptReply<pingFrom>& kept) {
  // The count is read before the identity. If SetIdentity comes in between, the newer identity is
  // kept under the older count, and the next call sees the new count and builds again; read the
  // other way round, an old identity could stay kept under the new count.
  pingFrom from{.identityChanges = rt.IdentityChanges(), .fence = std::nullopt};
  // The state is taken once and serves both as key and as content, so the kept reply cannot show
  // another term than the one it is filed under.
  if (rt.Fence) from.fence = rt.Fence->State();
  if (auto r = kept.Find(from)) return *r;
  boost::json::object m = agent::WhoAmI(rt.ID());
  m["pong"] = true;
  if (from.fence) m["fleetTerm"] = fenceValue(*from.fence);
  return kept.Keep(std::move(from), boost::json::value(std::move(m)));
}

}  // namespace

std::vector<tools::Row> AgentRows(Runtime& rt, const Options& opts) {
  // The arguments are never read: the schema admits none, and a client that
  // sends some anyway still gets its answer.
  std::vector<tools::Row> rows;
  // The kept reply sits behind a shared_ptr so that it outlives this function and copies of the
  // handler share the same one.
  rows.push_back(tools::Literal("agent.ping", kPingDescription, tools::EmptyObjectSchema(),
                                [&rt, kept = std::make_shared<tools::KeptReply<pingFrom>>()](std::string_view) {
                                  return ping(rt, *kept);
                                }));
  rows.push_back(tools::Literal(
      "agent.health", kHealthDescription, tools::EmptyObjectSchema(),
      [&rt, service = opts.Service, version = opts.Version](std::string_view) -> base::Result<mcp::Reply> {
        // One copy serves all the fields below, so they come from the same identity even if it is
        // replaced meanwhile.
        agent::Identity id = rt.ID();
        health::Report r = health::OK(service, version);
        r.HostID = id.HostID;
        r.Details = {{"systemId", id.SystemID},
                     {"agentId", id.AgentID},
                     {"hostname", id.Hostname},
                     {"endpoint", id.Endpoint},
                     {"service", id.Service}};
        return mcp::Reply(std::move(r));
      }));
  rows.push_back(tools::Literal("agent.heartbeat", kHeartbeatDescription, tools::EmptyObjectSchema(),
                                [&rt](std::string_view) -> base::Result<mcp::Reply> {
                                  agent::ResourceReport report = rt.RefreshResources();
                                  return mcp::Reply(agent::NewHeartbeat(rt.ID(), std::move(report)));
                                }));
  rows.push_back(tools::Literal("agent.identity", kIdentityDescription, tools::EmptyObjectSchema(),
                                [&rt](std::string_view) -> base::Result<mcp::Reply> {
                                  // The returned digest can be dropped: RefreshResources also
                                  // stores it, and ID copies the stored one into the identity. The
                                  // refresh must therefore come first.
                                  rt.RefreshResources();
                                  return mcp::Reply(rt.ID());
                                }));
  rows.push_back(tools::Literal("agent.register", kRegisterDescription, tools::EmptyObjectSchema(),
                                [&rt](std::string_view) -> base::Result<mcp::Reply> {
                                  rt.RefreshResources();
                                  return mcp::Reply(agent::NewRegistration(rt.ID()));
                                }));
  return rows;
}

void RegisterAgentTools(Runtime& rt, const Options& opts, mcp::Registry& reg) {
  // Written rows with their handlers: registration cannot refuse them.
  if (base::Error err = tools::registerAll(reg, AgentRows(rt, opts))) {
    base::Log("agent tools: " + err.Text());
  }
}

}  // namespace agentsvc
