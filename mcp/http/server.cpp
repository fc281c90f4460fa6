/*
 * Runs an HTTP or HTTPS listener through its life and decides which requests reach the handler.
 * Prepare stores the client authorities, Listen binds, and Serve loads TLS if LoadTLS has not
 * already done so, then blocks in the listener. mu_ guards the listener, the closed flag, the
 * authorities and the TLS flag, and is released before the listener serves or is closed by Close,
 * so Close can run while Serve does. Admit settles each request by origin, path and bearer token.
 */
#include "mcp/http/server.h"

#include "internal/base/text.h"
#include "internal/netaddr/netaddr.h"
#include "internal/ossl/ossl.h"
#include "mcp/http/address.h"
#include "mcp/http/admission.h"
#include "mcp/http/reload.h"
#include "mcp/http/tls.h"

namespace mcphttp {

namespace {

// substr clamps to the length of s, so a shorter s is no error: "/a" against "/abc" compares "/a"
// and fails. An empty p matches everything.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The client's address without the port, or the whole address when it does
// not split or its host is empty.
std::string remoteHost(const std::string& remote) {
  auto hp = netaddr::SplitHostPort(remote);
  if (!hp || hp->host.empty()) return remote;
  return hp->host;
}

constexpr std::string_view kUnauthorized = R"({"error":"unauthorized"})";

}  // namespace

Server::Server(Settings settings, Admission admission)
    : settings_(std::move(settings)), admission_(std::move(admission)) {}

Server::~Server() { stopClientCRL(); }

bool Server::OriginOK(const Request& r) const {
  return mcphttp::OriginOK(r.Header("Origin"), settings_.allowedOrigins);
}

base::Error Server::Prepare(ossl::X509StorePtr optionalClientCAs) {
  {
    std::lock_guard lock(mu_);
    // tlsConfig reads this store when LoadTLS runs, so a store set after that does not reach the
    // listener's TLS settings.
    optionalCAs_ = std::move(optionalClientCAs);
  }
  return startClientCRL();
}

base::Result<bool> Server::Listen(std::shared_ptr<Handler> handler) {
  if (auto err = RequireTLSOffLoopback(settings_.addr, settings_.tlsCertFile, settings_.tlsKeyFile))
    return err;
  // A token holder's calls come first when the descriptor budget runs out.
  Limits limits = settings_.limits;
  limits.use = fdbudget::Use::kToolCalls;
  auto listener = Listener::Listen(std::move(handler), settings_.addr, limits);
  if (!listener) return listener.error();
  std::lock_guard lock(mu_);
  // Close may have run while the socket was being bound, when it found no listener to close. The
  // new one is closed here, and false, not an error, tells the caller.
  if (closed_) {
    (void)(*listener)->Close();
    return false;
  }
  listener_ = *listener;
  boundAddr_ = listener_->LocalAddr();
  return true;
}

std::string Server::BoundAddr() const {
  std::lock_guard lock(mu_);
  return boundAddr_;
}

base::Error Server::LoadTLS() {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(mu_);
    // A second call does nothing, so an owner may load TLS early to see its errors and still call
    // Serve, which calls this again.
    if (tlsLoaded_ || settings_.tlsCertFile.empty()) return {};
    listener = listener_;
  }
  if (!listener) return ErrServerClosed;
  std::shared_ptr<TLSSettings> tls = tlsConfig();
  auto certs = CertReloader::New(settings_.tlsCertFile, settings_.tlsKeyFile);
  if (!certs) {
    (void)listener->Close();
    return certs.error();
  }
  tls->certs = *certs;
  withClientCRL(*tls);
  if (auto err = listener->UseTLS(tls)) {
    (void)listener->Close();
    return err;
  }
  std::lock_guard lock(mu_);
  tlsLoaded_ = true;
  return {};
}

base::Error Server::Serve() {
  if (auto err = LoadTLS()) return err;
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(mu_);
    listener = listener_;
  }
  if (!listener) return ErrServerClosed;
  if (settings_.tlsCertFile.empty()) return listener->Serve();
  // The poller runs just as long as the listener serves, and is stopped whether Serve ended in an
  // error or not.
  std::function<void()> stopPoller = runClientCRL();
  base::Error served = listener->Serve();
  stopPoller();
  return served;
}

base::Error Server::Close() {
  stopClientCRL();
  std::shared_ptr<Listener> l;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the read of listener_: either this call sees the listener, or
    // Listen sees the flag and closes it.
    closed_ = true;
    l = listener_;
  }
  if (l) return l->Close();
  return {};
}

std::unique_ptr<TLSSettings> Server::tlsConfig() const {
  auto s = std::make_unique<TLSSettings>();
  std::lock_guard lock(mu_);
  // These authorities' holders may call with their certificate; everyone
  // else is still served without one. Handshakes verify against the very
  // store the owner judges by.
  if (optionalCAs_) s->clientCAs = ossl::Share(optionalCAs_.get());
  return s;
}

Server::TokenAdmission Server::admit(std::string_view token) const {
  token = base::TrimSpace(token);
  if (token.empty()) return {};
  // With agents identified, the shared token counts only if acceptSharedToken is set; without
  // them, it is the sole way in.
  if (admission_.identifyAgent) return admitIdentified(token);
  const auth::Validator* shared = admission_.validator.get();
  if (!auth::Valid(shared, token)) return {};
  return {"", true, shared};
}

Server::TokenAdmission Server::admitIdentified(std::string_view token) const {
  auto [name, found] = admission_.identifyAgent(token);
  const auth::Validator* shared = admission_.validator.get();
  if (found) {
    std::string trimmed(base::TrimSpace(name));
    // A named agent's token must differ from the shared token.
    if (trimmed.empty() || auth::Valid(shared, token)) return {};
    return {std::move(trimmed), true};
  }
  if (admission_.acceptSharedToken && auth::Valid(shared, token)) return {"(shared token)", true, shared};
  return {};
}

bool Server::Admit(Request& r, Response& w) const {
  // Added ahead of every return, so refusals and preflight answers carry it too.
  w.Add("Vary", "Origin");
  std::string_view origin = r.Header("Origin");
  if (!origin.empty()) {
    if (OriginOK(r)) {
      w.Set("Access-Control-Allow-Origin", std::string(origin));
      w.Set("Access-Control-Allow-Methods", admission_.allowMethods);
      w.Set("Access-Control-Allow-Headers", admission_.allowHeaders);
      w.Set("Access-Control-Expose-Headers", admission_.exposeHeaders);
      // Only a preflight is refused for its origin. Other methods go on without the allow headers,
      // and the path and token decide.
      w.Set("Access-Control-Max-Age", admission_.maxAge);
    } else if (r.method == "OPTIONS") {
      w.status = 403;
      return false;
    }
  }
  // Answered before the token check, as browsers send preflights without credentials. False here
  // means the response is complete, not that the caller was refused.
  if (r.method == "OPTIONS") {
    w.status = 204;
    return false;
  }

  const bool health = r.path == admission_.healthPath;
  if (!health && refuseRevoked(r, w)) return false;
  // The empty check matters: an empty prefix would match every path and open them all. These
  // requests pass with r.admitted left unset.
  if (health || (!admission_.openPrefix.empty() && startsWith(r.path, admission_.openPrefix))) return true;
  std::string_view authorization = r.Header("Authorization");
  TokenAdmission a = admit(BearerFromAuthorization(authorization));
  if (!a.admitted) {
    TextError(w, 401, kUnauthorized);
    return false;
  }
  // The shared token is the one the validator holds, whose fingerprint it
  // keeps; a named agent's token is hashed here.
  r.admitted.caller = Caller{auth::TokenID(authorization),
                             a.shared ? a.shared->Fingerprint() : auth::TokenFingerprint(authorization),
                             remoteHost(r.remoteAddr)};
  r.admitted.agent = std::string(base::TrimSpace(a.agent));
  return true;
}

}  // namespace mcphttp
