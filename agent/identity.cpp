/*
 * Turns the agent's configuration and the host's answers into one identity record, and derives
 * registrations, heartbeats and descriptive replies from it. InputsFromConfig gathers the settings
 * and BuildIdentity fills the gaps in a fixed order: the host name first, since both the host id
 * and the FQDN guess may depend on it, then the endpoints, which depend on the FQDN. The labels
 * map is shared with the configuration rather than copied, so building an identity also changes
 * the configuration. The later functions only read the finished identity.
 */
#include "agent/identity.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/advertise.h"
#include "agent/fqdn.h"
#include "host/root/root.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/fsutil/named.h"
#include "internal/ossl/digest.h"

namespace agent {

namespace {

// Firmware and virtualisation products that ship one UUID on every machine;
// none of them tells one host from another.
constexpr std::array<std::string_view, 14> kKnownBogusUUIDs = {
    "00000000-0000-0000-0000-000000000000", "00020003-0004-0005-0006-000700080009",
    "03000200-0400-0500-0006-000700080009", "07090201-0103-0301-0807-060504030201",
    "11111111-1111-1111-1111-111111111111", "11111111-2222-3333-4444-555555555555",
    "12345678-1234-5678-90ab-cddeefaabbcc", "4c4c4544-0000-2010-8020-80c04f202020",
    "58585858-5858-5858-5858-585858585858", "890e2d14-cacd-45d1-ae66-bc80e8bfeb0f",
    "8e275844-178f-44a8-aceb-a7d7e5178c63", "dc698397-fa54-4cf2-82c8-b1b5307a6a7f",
    "fefefefe-fefe-fefe-fefe-fefefefefefe", "01010101-0101-0101-0101-010101010101",
};

constexpr std::string_view kZeroUUID = "00000000-0000-0000-0000-000000000000";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string systemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and its last byte is withheld from the call, so the text stays terminated
  // even if the name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The first 8 bytes of SHA-256 over text, as 16 lower-case hex digits.
std::string shortHash(std::string_view text) {
  // The first 8 bytes: 16 hex digits.
  return ossl::SHA256Hex(text).substr(0, 16);
}

// kern.hostuuid trimmed; empty when it cannot be read or is the zero UUID.
std::string platformID(const HostQueries& host) {
  auto out = host.hostUUID();
  if (!out) return "";
  std::string id = trimmed(*out);
  // The zero UUID becomes empty, so an unset value and an unreadable one contribute the same text
  // to a jail's hash.
  return id == kZeroUUID ? "" : id;
}

// /etc/hostid, read as every named file is: a thing in its place that is no
// file (a named pipe, a socket, a directory) does not hold the start. It is
// the administrator's file and the id has other sources, so one that cannot
// be taken is passed over with a line that says why; a missing one quietly.
constexpr fsutil::FileKind kHostIDFile{
    "the host id file", "this machine's id", 64 * 1024, fsutil::Links::kFollow, true,
    "make it a regular file that holds this machine's id and that this agent's user can read, or set hostId "
    "in the configuration; until then the id comes from kern.hostuuid or the host name"};

std::string hostIDFile() {
  auto path = hostroot::Path("/etc/hostid");
  if (!path) return "";
  auto content = fsutil::ReadNamed(*path, kHostIDFile);
  if (content) return std::move(*content);
  if (content.error().Errno() != ENOENT) base::Logf("agent: {}", content.error().Text());
  return "";
}

// Returns empty both when the suffix is missing and when nothing would be left before it:
// "/mcp/sse" less "/sse" is "/mcp", but "/sse" alone gives "".
std::string endsWithout(std::string_view s, std::string_view suffix) {
  if (s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix) {
    return std::string(s.substr(0, s.size() - suffix.size()));
  }
  return "";
}

// The streamable endpoint when mcp.endpoint is configured.
std::string streamFromEndpoint(const std::string& endpoint, const std::string& legacyPath,
                               const std::string& streamPath) {
  std::string swapped = SwapPath(endpoint, legacyPath, streamPath);
  if (!swapped.empty()) return swapped;
  if (EndpointPathEndsIn(endpoint, streamPath)) return endpoint;
  base::Logf(
      "agent: mcp.endpoint {} does not end in mcp.path {}, so the Streamable HTTP endpoint cannot be "
      "derived. It is "
      "served but will not be advertised; set mcp.endpoint to the {} URL or point it directly at {}.",
      base::Quote(endpoint), base::Quote(legacyPath), legacyPath, base::Quote(streamPath));
  return "";
}

void warnLoopback(const std::string& listen, const std::string& endpoint) {
  // Loopback is advertised for two different reasons, and the remedy differs. If the listen host
  // is itself loopback, the socket must be bound elsewhere; otherwise a wildcard bind found no
  // usable name, and setting the endpoint is enough.
  auto hp = netaddr::SplitHostPort(listen);
  if (hp && IsLoopbackName(hp->host)) {
    base::Logf(
        "agent: mcp.listen {} accepts connections only from this host, so the advertised endpoint {} is "
        "unreachable from anywhere else. That is correct for a same-host control plane; if yours is remote, "
        "bind a routable address in mcp.listen (setting mcp.endpoint alone will not help -- the socket would "
        "still be loopback-only).",
        base::Quote(listen), base::Quote(endpoint));
  } else {
    base::Logf(
        "agent: advertising {} (from mcp.listen {}): the bind is not itself an address and no qualified "
        "hostname could be established, so this falls back to loopback and is reachable only from this host. "
        "If the control plane is remote, set mcp.endpoint to an address it can dial.",
        base::Quote(endpoint), base::Quote(listen));
  }
}

}  // namespace

IdentityInputs InputsFromConfig(ServiceName service, std::string version, config::AgentConfig& cfg) {
  IdentityInputs in;
  in.Service = std::move(service);
  in.Version = std::move(version);
  in.HostID = cfg.hostId;
  in.Hostname = cfg.hostname;
  in.FQDN = cfg.fqdn;
  in.InstanceID = cfg.instanceId;
  in.Listen = cfg.mcp.listen;
  in.Endpoint = cfg.mcp.endpoint;
  in.Path = cfg.mcp.path;
  in.StreamPath = cfg.mcp.streamPath;
  // This points into cfg and is not a copy, so cfg must outlive these inputs, and BuildIdentity's
  // label writes land in it.
  in.Labels = &cfg.labels;
  return in;
}

Identity BuildIdentity(const IdentityInputs& in, const HostQueries& host) {
  std::string hostname = trimmed(in.Hostname);
  if (hostname.empty()) hostname = systemHostname();
  std::string hostID = trimmed(in.HostID);
  if (hostID.empty()) hostID = DetectHostID(hostname, host);
  std::string instanceID = trimmed(in.InstanceID);
  if (instanceID.empty()) instanceID = types::NewULIDLike();
  std::string legacyPath = in.Path.empty() ? "/mcp/sse" : in.Path;

  // A configured name is taken at full confidence and skips the lookups; only an empty one is
  // replaced by the guess, which may wait for the resolver.
  FQDNGuess fqdn{trimmed(in.FQDN), 2};
  if (fqdn.name.empty()) fqdn = GuessFQDN(hostname, host);

  // The source stays empty when there is neither a configured endpoint nor anything to advertise
  // for the listen address.
  std::string source = in.Endpoint.empty() ? "" : "configured";
  std::string endpoint;
  if (!in.Endpoint.empty()) {
    endpoint = in.Endpoint;
  } else if (!in.Listen.empty()) {
    Advertised adv = Advertise(in.Listen, fqdn.name, fqdn.confidence);
    if (!adv.hostPort.empty()) {
      endpoint = "http://" + adv.hostPort + legacyPath;
      source = adv.source;
    }
  }

  std::string streamPath = in.StreamPath;
  if (streamPath.empty()) {
    // The stream path is the legacy path less "/sse", so "/agents/mcp/sse" gives "/agents/mcp". A
    // legacy path that is only "/sse", or does not end in it, gives "/mcp".
    streamPath = endsWithout(legacyPath, "/sse");
    if (streamPath.empty()) streamPath = "/mcp";
  }

  std::string streamEndpoint;
  if (!in.Endpoint.empty()) {
    streamEndpoint = streamFromEndpoint(in.Endpoint, legacyPath, streamPath);
  } else if (!in.Listen.empty()) {
    // The arguments are the same as for the legacy endpoint, so both URLs carry the same host and
    // port and differ only in path.
    Advertised adv = Advertise(in.Listen, fqdn.name, fqdn.confidence);
    if (!adv.hostPort.empty()) streamEndpoint = "http://" + adv.hostPort + streamPath;
  }

  if (source == "loopback") warnLoopback(in.Listen, endpoint);

  Identity id;
  id.AgentID = BuildAgentID(hostID, in.Service, instanceID);
  id.SystemID = hostID;
  id.InstanceID = instanceID;
  id.HostID = hostID;
  id.Hostname = hostname;
  id.FQDN = fqdn.name;
  id.Service = in.Service;
  id.Version = in.Version;
  id.ProtocolVersion = "1";
  id.Listen = in.Listen;
  id.Endpoint = endpoint;
  id.MCPPath = legacyPath;
  id.MCPStreamPath = streamPath;
  id.StreamEndpoint = streamEndpoint;
  id.AdvertiseSource = source;
  id.PID = static_cast<int64_t>(::getpid());
  id.StartedAtEpochMs = types::NowEpochMs();
  id.Capabilities = DefaultCapabilities(in.Service);
  // Both ids are written into the caller's map before it is copied, replacing any configured
  // labels with those keys. Without a map, the identity gets just these two labels.
  if (in.Labels != nullptr) {
    (*in.Labels)["systemId"] = hostID;
    (*in.Labels)["hostId"] = hostID;
    id.Labels = *in.Labels;
  } else {
    id.Labels = {{"systemId", hostID}, {"hostId", hostID}};
  }
  return id;
}

// Tells whether an id can distinguish hosts; it does not check for the shape of a UUID, so any
// other non-empty text passes. The comparison is made in lower case, so entries in the table of
// known duplicates must be lower case to match.
bool UsableHostID(std::string_view id) {
  std::string v = base::LowerASCII(trimmed(id));
  if (v.empty()) return false;
  constexpr std::string_view kAllOnes = "-ffff-ffff-ffff-ffffffffffff";
  // Only the last 28 characters are compared, so the first group of the UUID does not matter: a
  // 36-character id is checked from offset 8. The length test comes first because the unsigned
  // subtraction would wrap on a shorter id.
  if (v.size() >= kAllOnes.size() && v.compare(v.size() - kAllOnes.size(), kAllOnes.size(), kAllOnes) == 0) {
    return false;
  }
  return std::find(kKnownBogusUUIDs.begin(), kKnownBogusUUIDs.end(), v) == kKnownBogusUUIDs.end();
}

// Outside a jail the first usable source wins: /etc/hostid, then kern.hostuuid, then a hash of the
// host name. A usable id is returned trimmed but in its original letter case. A jail takes neither
// id directly and always gets a hashed one.
std::string DetectHostID(std::string_view hostname, const HostQueries& host) {
  auto nameOrSystem = [&] { return hostname.empty() ? systemHostname() : std::string(hostname); };
  if (host.inJail()) {
    // Inside a jail kern.hostuuid is the parent host's, shared by every jail
    // on it: the jail's own name is what tells them apart.
    std::string parent = platformID(host);
    if (!UsableHostID(parent)) {
      base::Logf(
          "agent: WARNING parent kern.hostuuid {} is unset or a known-duplicate value, so this jail's "
          "systemId may not be distinct per host. Jails with the same name on different hosts can collide. "
          "Set hostId in the agent config. (hostname={})",
          base::Quote(parent), base::Quote(hostname));
    }
    // Hashing the parent's id with the jail's name separates jails on one host as well as jails of
    // the same name on different hosts. Renaming the jail, or changing the literal prefix, changes
    // the id.
    return "jail-" + shortHash("quorvane-jail:" + parent + ":" + nameOrSystem());
  }
  if (std::string v = trimmed(hostIDFile()); UsableHostID(v)) return v;
  if (std::string v = platformID(host); UsableHostID(v)) return v;
  return "host-" + shortHash("quorvane-host:" + nameOrSystem());
}

// Blank ids become placeholders so that all three parts are present: a blank system id and
// instance id with service "host" give "unknown-system/host/unknown-instance". The service is
// inserted as it is.
std::string BuildAgentID(std::string_view systemID, std::string_view service, std::string_view instanceID) {
  std::string sys = trimmed(systemID);
  std::string inst = trimmed(instanceID);
  return fmt::format("{}/{}/{}", sys.empty() ? "unknown-system" : sys, service,
                     inst.empty() ? "unknown-instance" : inst);
}

std::vector<std::string> DefaultCapabilities(std::string_view service) {
  // Sibling agents have longer lists of their own; the host, and any service
  // without a list, offers the built-in tools alone.
  (void)service;
  return {"agent.ping", "agent.health", "agent.heartbeat"};
}

Registration NewRegistration(const Identity& id) {
  // One clock reading feeds both start fields, so the number and the text name the same moment.
  base::Time now = base::Time::Now();
  Registration r;
  r.Identity = id;
  if (r.Identity.ProtocolVersion.empty()) r.Identity.ProtocolVersion = "1";
  r.StartedAt = now.UnixMilli();
  r.StartedAtRFC3339 = base::FormatRFC3339Nano(now);
  return r;
}

Heartbeat NewHeartbeat(const Identity& id, ResourceReport report) {
  // A report with content but no time is stamped now. An empty report keeps its zero, and a time
  // already set is left alone.
  if (report.ReportedAtEpochMs == 0 && (!report.Counts.empty() || !report.Samples.empty())) {
    report.ReportedAtEpochMs = types::NowEpochMs();
  }
  Heartbeat hb;
  hb.AgentID = id.AgentID;
  hb.SystemID = id.SystemID;
  hb.HostID = id.HostID;
  hb.Hostname = id.Hostname;
  hb.Service = id.Service;
  hb.InstanceID = id.InstanceID;
  hb.Listen = id.Listen;
  hb.Endpoint = id.Endpoint;
  hb.PID = id.PID;
  hb.TS = types::NowEpochMs();
  hb.Resources = std::move(report);
  return hb;
}

std::string NowRFC3339() { return base::FormatRFC3339Nano(base::Time::Now()); }

// Keeps the pid as a JSON number. Apart from the pid, its keys also appear in MCPServerInfo, so a
// field meant for both must be added in both places.
boost::json::object WhoAmI(const Identity& id) {
  boost::json::object m;
  m["systemId"] = id.SystemID;
  m["hostId"] = id.HostID;
  m["hostname"] = id.Hostname;
  m["fqdn"] = id.FQDN;
  m["service"] = id.Service;
  m["instanceId"] = id.InstanceID;
  m["agentId"] = id.AgentID;
  m["listen"] = id.Listen;
  m["endpoint"] = id.Endpoint;
  m["mcpPath"] = id.MCPPath;
  m["mcpStreamPath"] = id.MCPStreamPath;
  m["streamEndpoint"] = id.StreamEndpoint;
  m["advertiseSource"] = id.AdvertiseSource;
  m["version"] = id.Version;
  m["pid"] = id.PID;
  return m;
}

// The values are all strings, and the pid is left out; "name" is added, with the service behind a
// fixed prefix.
std::map<std::string, std::string> MCPServerInfo(const Identity& id) {
  return {
      {"name", "quorvane-" + id.Service},
      {"version", id.Version},
      {"systemId", id.SystemID},
      {"hostId", id.HostID},
      {"hostname", id.Hostname},
      {"fqdn", id.FQDN},
      {"agentId", id.AgentID},
      {"service", id.Service},
      {"instanceId", id.InstanceID},
      {"endpoint", id.Endpoint},
      {"listen", id.Listen},
      {"mcpPath", id.MCPPath},
      {"mcpStreamPath", id.MCPStreamPath},
      {"streamEndpoint", id.StreamEndpoint},
      {"advertiseSource", id.AdvertiseSource},
  };
}

}  // namespace agent
