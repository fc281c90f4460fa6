// The tool server: the agent's one HTTP listener. Every tool call passes
// through it: the admission middleware (CORS, fleet claim, the master's
// transport, revoked client certificates, bearer token), then the streamable
// HTTP transport or the older event-stream transport, which hand each
// JSON-RPC message to the dispatcher.
//
// Order of use: NewServer; set the settings; ListenAndServe (once, in a task
// of its own); Shutdown (once, from another task). Settings are written only
// before listening and read without a lock afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "auth/auth.h"
#include "internal/base/error.h"
#include "internal/ossl/ossl.h"
#include "mcp/context.h"
#include "mcp/httpmsg.h"
#include "mcp/registry.h"
#include "mcp/rpc.h"
#include "mcp/session.h"

namespace audit {
class Sink;
}

namespace crlcheck {
class Checker;
}

namespace mcp {

class TermFence;
struct TLSSettings;

namespace detail {
class Listener;
struct ServerAccess;
}

// What ListenAndServe returns once Shutdown closed a server that was serving.
extern const base::Error ErrServerClosed;

// The header read time-out of every request.
inline constexpr std::chrono::seconds kHeaderTimeout{10};
// Each event-stream write must be done within this.
inline constexpr std::chrono::seconds kStreamWriteTimeout{10};

class Server : public std::enable_shared_from_this<Server> {
  struct Key {};

 public:
  using IdentifyAgentFn = std::function<std::pair<std::string, bool>(std::string_view token)>;
  using AdmitPeerFn = std::function<std::pair<std::string, bool>(const Peer& peer)>;
  using Handler = std::function<void(const HttpRequest& r, HttpResponse& w)>;

  explicit Server(Key) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Settings.
  std::string Addr;        // listen address, host and port
  std::string Path;        // the legacy event-stream path
  std::string StreamPath;  // the streamable path; empty: derived from Path
  std::shared_ptr<auth::Validator> Validator;
  IdentifyAgentFn IdentifyAgent;  // maps a token to a named agent
  AdmitPeerFn AdmitPeer;          // admits by client certificate instead of a token
  bool AcceptSharedToken = false;
  std::string TLSCertFile;  // empty: plain HTTP
  std::string TLSKeyFile;
  std::string ClientCAFile;
  std::shared_ptr<audit::Sink> Audit;  // absent: the trail is off
  std::vector<std::string> AuditArgumentsFor;
  std::shared_ptr<Registry> Tools;
  std::map<std::string, std::string> ServerInfo;  // answered by initialize
  std::chrono::nanoseconds KeepAlive{0};
  std::chrono::nanoseconds SessionTTL{0};
  std::vector<std::string> AllowedOrigins;
  int64_t MaxSessions = 0;
  Handler Console;  // served at GET /console/{ticket}
  std::shared_ptr<TermFence> Fence;
  std::string FleetMasterCAFile;
  bool FleetMasterCertByProxy = false;
  std::string ClientCRLDir;
  std::chrono::nanoseconds ClientCRLGrace{0};

  // Listens and serves until the listener fails (its error) or Shutdown
  // (ErrServerClosed; no error when Shutdown came before listening began).
  // Every configuration error is returned before anything is served.
  base::Error ListenAndServe();

  // Stops the session reaper, ends every session, and closes the listener
  // and every open connection at once, without draining requests in flight.
  base::Error Shutdown();

  // Whether the streamable endpoint is on: the stream path in effect differs
  // from the legacy path.
  bool StreamEnabled() const;

  // The listener's actual address once listening ("127.0.0.1:40123"); empty
  // before.
  std::string BoundAddr() const;

  // The JSON-RPC dispatcher: one decoded request to one response, with the
  // protocol version of the session. Never fails.
  RPCResponse Dispatch(const Context& ctx, std::string_view version, const RPCRequest& req);

 private:
  friend std::shared_ptr<Server> NewServer(std::string, std::string, std::shared_ptr<auth::Validator>,
                                           std::shared_ptr<Registry>);
  friend class detail::Listener;
  friend struct detail::ServerAccess;

  // Admission and routing (server.cpp). The middleware needs only the
  // request's header and its connection's TLS state (null over plain HTTP):
  // it runs before any body is read, and answers w itself (returning false)
  // when the request goes no further.
  bool middleware(const HttpRequest& r, const SSL* ssl, HttpResponse& w, Context& ctx);
  bool serveAdmittedPeer(const HttpRequest& r, const SSL* ssl, HttpResponse& w, Context& ctx) const;
  void route(HttpRequest& r, HttpResponse& w, const Context& ctx);
  bool originOK(const HttpRequest& r) const;
  void touch(const std::string& sessionID) { sessions_.Touch(sessionID); }
  std::pair<std::string, bool> admit(std::string_view token) const;
  std::pair<std::string, bool> admitIdentified(std::string_view token) const;
  base::Error validateAdmitPeer() const;
  bool warnIfStreamDisabled() const;
  // How many body bytes the route of a request keeps (0: none is read).
  size_t bodyLimit(std::string_view method, std::string_view path) const;
  std::string frame(bool legacy, const std::string& msg);
  void streamEnded(const StreamPlan& plan);
  std::chrono::nanoseconds keepAlive() const { return timing_.keepAlive; }

  // Streamable transport (streamable.cpp).
  void handleStreamPost(HttpRequest& r, HttpResponse& w, const Context& ctx);
  void handleStreamGet(HttpRequest& r, HttpResponse& w);
  void handleStreamDelete(HttpRequest& r, HttpResponse& w);
  // Legacy transport (sse.cpp).
  void handleSSE(HttpRequest& r, HttpResponse& w);
  void handleMessage(HttpRequest& r, HttpResponse& w, const Context& ctx);

  // Dispatch steps (dispatch.cpp). The three calls into the fleet masters'
  // transport check, the fence and the audit trail sit here and nowhere else.
  std::string initializeResult(std::string_view version) const;
  RPCResponse toolCall(const Context& ctx, RPCResponse resp, std::string_view params);
  base::Error checkMasterTransport(const Context& ctx) const;
  base::Error checkFence(const Context& ctx) const;
  void auditCall(const Context& ctx, const Peer* peer, std::string_view name, std::string_view args,
                 std::string_view result, std::string_view reason) const;

  // Client certificates and the fleet masters' transport (master.cpp).
  base::Error loadFleetMasters();
  X509_STORE* masterPool() const;  // null until the masters' authority is read
  bool requireClientCert() const;
  // The TLS settings the client authority, and then the masters' authority,
  // call for; null when neither does.
  base::Result<std::unique_ptr<TLSSettings>> tlsConfig() const;
  base::Result<std::unique_ptr<TLSSettings>> tlsConfigWithMasters() const;
  MasterTransport masterTransportOfRequest(const HttpRequest& r, const SSL* ssl) const;

  // Client revocation checks (revocation.cpp).
  base::Error startClientCRL();
  void withClientCRL(TLSSettings& settings) const;
  std::function<void()> runClientCRL();  // returns what stops the poller
  void stopClientCRL();
  std::shared_ptr<crlcheck::Checker> clientCRL() const;
  bool refuseRevoked(const HttpRequest& r, const SSL* ssl, HttpResponse& w) const;

  // StreamPath while derived, boundAddr_, closed_, listener_, the masters'
  // authority, the revocation checker and its poller.
  mutable std::mutex mu_;
  std::string boundAddr_;
  bool closed_ = false;
  std::shared_ptr<detail::Listener> listener_;
  std::string masterPEM_;
  ossl::X509StorePtr masterPool_;
  std::shared_ptr<crlcheck::Checker> crl_;
  std::jthread crlPoller_;

  SessionTable sessions_;
  Reaper reaper_;
  std::atomic<uint64_t> seq_{0};  // event ids of streamable streams

  // Fixed when listening starts.
  SessionTiming timing_{};
  std::string messagePath_;
  bool streamOn_ = true;
};

// A new server: an empty legacy path becomes /mcp/sse, an absent registry a
// new empty one; the stream path is derived from the legacy path and the
// server information is {name: quorvane-mcp, version: 0.1.0}.
std::shared_ptr<Server> NewServer(std::string addr, std::string path, std::shared_ptr<auth::Validator> validator,
                                  std::shared_ptr<Registry> tools);

}  // namespace mcp
