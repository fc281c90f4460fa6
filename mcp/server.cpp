#include "mcp/server.h"

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "mcp/admission.h"
#include "mcp/fence.h"
#include "mcp/listener.h"
#include "mcp/paths.h"
#include "mcp/peer.h"
#include "mcp/reload.h"
#include "mcp/tlspair.h"

namespace mcp {

const base::Error ErrServerClosed = base::Error::New("mcp: server closed");

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The client's address without the port, or the whole address when it does
// not split or its host is empty.
std::string remoteHost(const std::string& remote) {
  auto hp = netaddr::SplitHostPort(remote);
  if (!hp || hp->host.empty()) return remote;
  return hp->host;
}

void methodNotAllowed(HttpResponse& w, std::string allow) {
  w.Set("Allow", std::move(allow));
  TextError(w, 405, "Method Not Allowed");
}

}  // namespace

std::shared_ptr<Server> NewServer(std::string addr, std::string path, std::shared_ptr<auth::Validator> validator,
                                  std::shared_ptr<Registry> tools) {
  auto s = std::make_shared<Server>(Server::Key{});
  s->Addr = std::move(addr);
  s->Path = path.empty() ? std::string(kDefaultLegacyPath) : std::move(path);
  s->Validator = std::move(validator);
  s->Tools = tools ? std::move(tools) : NewRegistry();
  s->StreamPath = StreamPathOf(s->Path);
  s->ServerInfo = {{"name", "quorvane-mcp"}, {"version", "0.1.0"}};
  return s;
}

Server::~Server() { reaper_.Stop(); }

bool Server::StreamEnabled() const {
  std::lock_guard lock(mu_);
  std::string effective = StreamPath.empty() ? StreamPathOf(Path) : StreamPath;
  return effective != Path;
}

std::string Server::BoundAddr() const {
  std::lock_guard lock(mu_);
  return boundAddr_;
}

bool Server::warnIfStreamDisabled() const {
  if (StreamPath != Path) return false;
  base::Logf(
      "mcp: WARNING streamable HTTP is DISABLED: mcp.path={} collides with the streamable endpoint, so only the "
      "deprecated 2024-11-05 transport is served. Set mcp.path to {} (or any /sse path) to enable it.",
      base::Quote(Path), base::Quote(Path + "/sse"));
  return true;
}

base::Error Server::validateAdmitPeer() const {
  if (!AdmitPeer) return {};
  if (TLSCertFile.empty() || TLSKeyFile.empty() || base::TrimSpace(ClientCAFile).empty()) {
    return base::Error::New(
        "mcp: AdmitPeer admits by client certificate: set TLSCertFile, TLSKeyFile and ClientCAFile (configuration "
        "tlsCert, tlsKey, clientCAFile) so the handshake verifies one");
  }
  if (Validator || IdentifyAgent) {
    return base::Error::New(
        "mcp: AdmitPeer replaces bearer admission: remove Validator and IdentifyAgent (the token settings) so that "
        "one credential decides who is admitted");
  }
  return {};
}

base::Error Server::ListenAndServe() {
  {
    std::lock_guard lock(mu_);
    if (StreamPath.empty()) StreamPath = StreamPathOf(Path);
  }
  if (auto err = ValidatePathSet(StreamPath, Path)) return err;
  if (auto err = loadFleetMasters()) return err;
  if (auto err = validateAdmitPeer()) return err;
  // Only validates and builds the checker; its poller runs while HTTPS is
  // served.
  if (auto err = startClientCRL()) return err;
  streamOn_ = !warnIfStreamDisabled();
  messagePath_ = MessagePathOf(Path);
  timing_ = DeriveSessionTiming(SessionTTL, KeepAlive, MaxSessions);
  if (auto err = RequireTLSOffLoopback(Addr, TLSCertFile, TLSKeyFile)) return err;

  auto listener = detail::Listener::Listen(shared_from_this(), Addr);
  if (!listener) return listener.error();
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      (*listener)->Close();
      return {};
    }
    listener_ = *listener;
    boundAddr_ = (*listener)->LocalAddr();
  }
  base::Logf("mcp: listening on {} [{}] (streamable={}, legacy-sse={}, protocol={})", (*listener)->LocalAddr(),
             TLSCertFile.empty() ? "http" : "https", streamOn_ ? StreamPath : "DISABLED", Path, kNewestProtocol);
  reaper_.Start(sessions_, timing_);
  if (TLSCertFile.empty()) return (*listener)->Serve();

  auto settings = tlsConfigWithMasters();
  if (!settings) {
    (*listener)->Close();
    return settings.error();
  }
  std::shared_ptr<TLSSettings> tls = std::move(*settings);
  if (!tls) tls = std::make_shared<TLSSettings>();
  auto certs = CertReloader::New(TLSCertFile, TLSKeyFile);
  if (!certs) {
    (*listener)->Close();
    return certs.error();
  }
  tls->certs = *certs;
  withClientCRL(*tls);
  if (auto err = (*listener)->UseTLS(tls)) {
    (*listener)->Close();
    return err;
  }
  std::function<void()> stopPoller = runClientCRL();
  base::Error served = (*listener)->Serve();
  stopPoller();
  return served;
}

base::Error Server::Shutdown() {
  stopClientCRL();
  reaper_.Stop();
  sessions_.EndAll();
  std::shared_ptr<detail::Listener> l;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    l = listener_;
  }
  if (l) l->Close();
  return {};
}

bool Server::originOK(const HttpRequest& r) const { return OriginOK(r.Header("Origin"), AllowedOrigins); }

std::pair<std::string, bool> Server::admit(std::string_view token) const {
  token = base::TrimSpace(token);
  if (token.empty()) return {"", false};
  if (IdentifyAgent) return admitIdentified(token);
  return {"", auth::Valid(Validator.get(), token)};
}

std::pair<std::string, bool> Server::admitIdentified(std::string_view token) const {
  auto [name, found] = IdentifyAgent(token);
  if (found) {
    std::string trimmed(base::TrimSpace(name));
    // A named agent's token must differ from the shared token.
    if (trimmed.empty() || auth::Valid(Validator.get(), token)) return {"", false};
    return {trimmed, true};
  }
  if (AcceptSharedToken && auth::Valid(Validator.get(), token)) return {"(shared token)", true};
  return {"", false};
}

bool Server::middleware(const HttpRequest& r, const SSL* ssl, HttpResponse& w, Context& ctx) {
  w.Add("Vary", "Origin");
  std::string_view origin = r.Header("Origin");
  if (!origin.empty()) {
    if (originOK(r)) {
      w.Set("Access-Control-Allow-Origin", std::string(origin));
      w.Set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
      w.Set("Access-Control-Allow-Headers",
            "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, Last-Event-ID");
      w.Set("Access-Control-Expose-Headers", "Mcp-Session-Id, MCP-Protocol-Version");
      w.Set("Access-Control-Max-Age", "600");
    } else if (r.method == "OPTIONS") {
      w.status = 403;
      return false;
    }
  }
  if (r.method == "OPTIONS") {
    w.status = 204;
    return false;
  }

  ctx.claim = FleetClaimFrom([&r](std::string_view name) { return r.Header(name); });
  // Only a claim's check reads the master's transport; verifying the
  // certificate again is spared for the requests that carry none.
  if (ctx.claim.Present) {
    ctx.transport = masterTransportOfRequest(r, ssl);
  } else {
    ctx.transport.tls = r.tls;
  }

  const bool health = r.path == kHealthPath;
  if (!health && refuseRevoked(r, ssl, w)) return false;
  if (AdmitPeer && !health) return serveAdmittedPeer(r, ssl, w, ctx);
  if (health || startsWith(r.path, kConsolePrefix)) return true;
  std::string_view authorization = r.Header("Authorization");
  auto [agentName, admitted] = admit(BearerFromAuthorization(authorization));
  if (!admitted) {
    TextError(w, 401, R"({"error":"unauthorized"})");
    return false;
  }
  ctx.caller = Caller{auth::TokenID(authorization), auth::TokenFingerprint(authorization), remoteHost(r.remoteAddr)};
  ctx.agent = std::string(base::TrimSpace(agentName));
  if (requireClientCert()) {
    ctx.peer = PeerFromTLS(ssl);
    if (!ctx.peer) {
      TextError(w, 401, R"({"error":"client certificate required"})");
      return false;
    }
  }
  return true;
}

// Admission by the verified client certificate alone, in place of a token.
bool Server::serveAdmittedPeer(const HttpRequest& r, const SSL* ssl, HttpResponse& w, Context& ctx) const {
  std::optional<Peer> peer = PeerFromTLS(ssl);
  if (!peer) {
    TextError(w, 401, R"({"error":"client certificate required"})");
    return false;
  }
  auto [name, admitted] = AdmitPeer(*peer);
  std::string trimmed(base::TrimSpace(name));
  if (!admitted || trimmed.empty() || trimmed == "(shared token)") {
    TextError(w, 401, R"({"error":"unauthorized"})");
    return false;
  }
  ctx.caller = Caller{"", "", remoteHost(r.remoteAddr)};
  ctx.peer = std::move(peer);
  ctx.agent = std::move(trimmed);
  return true;
}

void Server::route(HttpRequest& r, HttpResponse& w, const Context& ctx) {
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
  if (streamOn_ && p == StreamPath) {
    if (m == "POST") return handleStreamPost(r, w, ctx);
    if (get) return handleStreamGet(r, w);
    if (m == "DELETE") return handleStreamDelete(r, w);
    return methodNotAllowed(w, "DELETE, GET, HEAD, POST");
  }
  if (p == Path) {
    if (get) return handleSSE(r, w);
    if (m == "POST") return handleMessage(r, w, ctx);
    return methodNotAllowed(w, "GET, HEAD, POST");
  }
  if (p == messagePath_) {
    if (m == "POST") return handleMessage(r, w, ctx);
    return methodNotAllowed(w, "POST");
  }
  if (Console && startsWith(p, kConsolePrefix)) {
    std::string_view ticket = std::string_view(p).substr(kConsolePrefix.size());
    if (!ticket.empty() && ticket.find('/') == std::string_view::npos) {
      if (!get) return methodNotAllowed(w, "GET, HEAD");
      return Console(r, w);
    }
  }
  TextError(w, 404, "404 page not found");
}

size_t Server::bodyLimit(std::string_view method, std::string_view path) const {
  if (method != "POST") return 0;
  // One byte past the limit tells the streamable transport that the body
  // was too large; the legacy transport cuts the body at the limit.
  if (streamOn_ && path == StreamPath) return kMaxMessageBody + 1;
  if (path == Path || path == messagePath_) return kMaxMessageBody;
  return 0;
}

std::string Server::frame(bool legacy, const std::string& msg) {
  if (legacy) return "event: message\ndata: " + msg + "\n\n";
  uint64_t id = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  return "id: " + std::to_string(id) + "\nevent: message\ndata: " + msg + "\n\n";
}

void Server::streamEnded(const StreamPlan& plan) {
  if (plan.legacy) {
    sessions_.Drop(plan.session->id());
  } else {
    plan.session->streaming.store(false);
  }
}

}  // namespace mcp
