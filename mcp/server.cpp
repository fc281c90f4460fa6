/*
 * Builds the tool server and decides which handler answers each request, while the HTTP core does
 * the socket work. Construction fixes the endpoint paths once from the settings, and routing, body
 * limits and the start-up log all read those same members. A request passes Admit, then Serve,
 * which gathers caller, agent and transport facts into a Context and hands it to route. Start runs
 * Prepare, Listen, LoadTLS and Serve in that order, and the first error ends it. Shutdown stops
 * the background work before it ends the sessions and closes the listener.
 */
#include "mcp/server.h"

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/fsutil/watch.h"
#include "mcp/fleetgate.h"
#include "mcp/paths.h"
#include "mcp/protocol.h"

namespace mcp {

namespace {

// substr cuts the count to what is there, so a string shorter than the prefix compares unequal
// instead of reading past its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void methodNotAllowed(mcphttp::Response& w, std::string allow) {
  w.Set("Allow", std::move(allow));
  mcphttp::TextError(w, 405, "Method Not Allowed");
}

// The core's admission with the tool server's own paths and CORS answer.
mcphttp::Admission admissionOf(const ServerParts& p) {
  // Called in the constructor after other members of the parts were moved out, so it may read only
  // fields that no earlier initializer has taken.
  mcphttp::Admission a;
  a.validator = p.validator;
  a.identifyAgent = p.identifyAgent;
  a.acceptSharedToken = p.acceptSharedToken;
  a.healthPath = std::string(kHealthPath);
  a.openPrefix = std::string(kConsolePrefix);
  a.allowMethods = "GET, POST, DELETE, OPTIONS";
  a.allowHeaders = "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, Last-Event-ID";
  a.exposeHeaders = "Mcp-Session-Id, MCP-Protocol-Version";
  a.maxAge = "600";
  return a;
}

ServerSettings withDefaults(ServerSettings s) {
  // Replaces the info only as a whole: a caller that sets just a name gets no default version
  // added.
  if (s.serverInfo.empty()) s.serverInfo = {{"name", "quorvane-mcp"}, {"version", "0.1.0"}};
  return s;
}

}  // namespace

std::string LegacyPath(const ServerSettings& s) {
  return s.path.empty() ? std::string(kDefaultLegacyPath) : s.path;
}

std::string StreamPath(const ServerSettings& s) {
  return s.streamPath.empty() ? StreamPathOf(LegacyPath(s)) : s.streamPath;
}

// Equal paths are the off switch: one path cannot serve both transports, and the legacy one keeps
// it.
bool StreamEnabled(const ServerSettings& s) { return StreamPath(s) != LegacyPath(s); }

std::shared_ptr<Server> NewServer(ServerSettings settings, ServerParts parts) {
  // Listen calls shared_from_this, which needs a shared_ptr owner; the private Key steers
  // construction through here.
  return std::make_shared<Server>(Server::Key{}, std::move(settings), std::move(parts));
}

// Members initialize in the order the class declares them, and the paths and timing read
// settings_, not the moved-from argument. Moving settings_ below them in the class would break
// this.
Server::Server(Key, ServerSettings settings, ServerParts parts)
    : settings_(withDefaults(std::move(settings))),
      path_(LegacyPath(settings_)),
      streamPath_(StreamPath(settings_)),
      messagePath_(MessagePathOf(path_)),
      streamOn_(mcp::StreamEnabled(settings_)),
      timing_(DeriveSessionTiming(settings_.sessionTTL, settings_.keepAlive, settings_.maxSessions)),
      tools_(parts.tools ? std::move(parts.tools) : NewRegistry()),
      audit_(std::move(parts.audit)),
      fleet_(std::move(parts.fleet)),
      console_(std::move(parts.console)),
      http_(settings_.http, admissionOf(parts)),
      pool_(std::make_shared<ToolPool>(settings_.toolWorkers, settings_.toolQueue)),
      refusals_(std::make_shared<ToolPool>(1, kRefusalQueue)) {}

Server::~Server() { reaper_.Stop(); }

bool Server::warnIfStreamDisabled() const {
  if (streamOn_) return false;
  base::Logf(
      "mcp: WARNING streamable HTTP is DISABLED: mcp.path={} collides with the streamable endpoint, so only "
      "the deprecated 2024-11-05 transport is served. Set mcp.path to {} (or any /sse path) to enable it.",
      base::Quote(path_), base::Quote(path_ + "/sse"));
  return true;
}

base::Error Server::ListenAndServe() {
  if (auto err = Prepare()) return err;
  auto listening = Listen();
  if (!listening) return listening.error();
  // False without an error means Shutdown came first, so this ends as a normal return.
  if (!*listening) return {};
  if (auto err = LoadTLS()) return err;
  return Serve();
}

base::Error Server::Prepare() {
  if (auto err = ValidatePathSet(streamPath_, path_)) return err;
  ossl::X509StorePtr clientAuthority;
  if (fleet_) {
    auto authority = fleet_->ClientAuthority();
    if (!authority) return authority.error();
    clientAuthority = std::move(*authority);
  }
  // Only validates and builds the revocation checker; its poller runs while
  // HTTPS is served.
  if (auto err = http_.Prepare(std::move(clientAuthority))) return err;
  warnIfStreamDisabled();
  return {};
}

base::Result<bool> Server::Listen() {
  auto listening = http_.Listen(shared_from_this());
  // A failed or forestalled bind leaves here, so the reaper starts only for a server that listens.
  if (!listening || !*listening) return listening;
  base::Logf("mcp: listening on {} [{}] (streamable={}, legacy-sse={}, protocol={})", http_.BoundAddr(),
             settings_.http.tlsCertFile.empty() ? "http" : "https", streamOn_ ? streamPath_ : "DISABLED",
             path_, kNewestProtocol);
  reaper_.Start(sessions_, timing_);
  return true;
}

base::Error Server::Shutdown() {
  reaper_.Stop();
  pool_->Stop();
  refusals_->Stop();
  sessions_.EndAll();
  return http_.Close();
}

bool Server::Admit(mcphttp::Request& r, mcphttp::Response& w) { return http_.Admit(r, w); }

size_t Server::BodyLimit(const mcphttp::Request& r) const {
  // Paths are matched as in route, so a new POST route there needs its limit here too.
  if (r.method != "POST") return 0;
  // One byte past the limit tells the streamable transport that the body
  // was too large; the legacy transport cuts the body at the limit.
  if (streamOn_ && r.path == streamPath_) return kMaxMessageBody + 1;
  if (r.path == path_ || r.path == messagePath_) return kMaxMessageBody;
  return 0;
}

void Server::Serve(mcphttp::Request& r, mcphttp::Response& w, const mcphttp::Later& later) {
  Context ctx;
  ctx.arrived = fsutil::CheckMoment();
  // Moved out of the request: handlers must take caller and agent from the context.
  ctx.caller = std::move(r.admitted.caller);
  ctx.agent = std::move(r.admitted.agent);
  if (fleet_) {
    fleet_->Read(r, ctx);
  } else {
    ctx.transport.TLS = r.tls;
  }
  route(r, w, ctx, later);
}

void Server::route(mcphttp::Request& r, mcphttp::Response& w, Context& ctx, const mcphttp::Later& later) {
  const std::string& p = r.path;
  const std::string& m = r.method;
  const bool get = m == "GET" || m == "HEAD";
  if (p == kHealthPath) {
    if (!get) return methodNotAllowed(w, "GET, HEAD");
    w.status = 200;
    w.Set("Content-Type", "application/json");
    w.body = R"({"status":"ok"})";
    return;
  }
  // With streaming off both paths are equal, so without the streamOn_ test this branch would
  // swallow the legacy endpoint.
  if (streamOn_ && p == streamPath_) {
    if (m == "POST") return handleStreamPost(r, w, ctx, later);
    if (get) return handleStreamGet(r, w);
    if (m == "DELETE") return handleStreamDelete(r, w);
    return methodNotAllowed(w, "DELETE, GET, HEAD, POST");
  }
  if (p == path_) {
    if (get) return handleSSE(r, w);
    if (m == "POST") return handleMessage(r, w, ctx, later);
    return methodNotAllowed(w, "GET, HEAD, POST");
  }
  if (p == messagePath_) {
    if (m == "POST") return handleMessage(r, w, ctx, later);
    return methodNotAllowed(w, "POST");
  }
  if (console_ && startsWith(p, kConsolePrefix)) {
    std::string_view ticket = std::string_view(p).substr(kConsolePrefix.size());
    // The rest must be one nonempty segment: "abc" reaches the console, while an empty rest or
    // "a/b" falls through to the 404, whatever the method.
    if (!ticket.empty() && ticket.find('/') == std::string_view::npos) {
      if (!get) return methodNotAllowed(w, "GET, HEAD");
      return console_(r, w);
    }
  }
  mcphttp::TextError(w, 404, "404 page not found");
}

}  // namespace mcp
