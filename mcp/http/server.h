// The HTTP core of a server, apart from what it serves: the listen address,
// TLS with the certificate reloaded during handshakes, client certificates
// asked for, revocation checks of presented certificates, and the admission
// middleware (CORS, revoked certificates, bearer token). A server built on
// it provides the Handler and calls Admit from the handler's own admission
// step.
//
// Order of use: construct; Prepare; Listen; LoadTLS; Serve (in a task of
// its own); Close (once, from another task). The settings are fixed at
// construction and read without a lock afterwards.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "internal/base/error.h"
#include "internal/base/stopthread.h"
#include "internal/ossl/ossl.h"
#include "mcp/http/handler.h"
#include "mcp/http/listener.h"
#include "mcp/http/message.h"

namespace crlcheck {
class Checker;
}

namespace mcphttp {

struct TLSSettings;

struct Settings {
  std::string addr;         // listen address, host and port
  std::string tlsCertFile;  // empty: plain HTTP
  std::string tlsKeyFile;
  std::string clientCRLDir;                    // revocation lists of client certificates; empty: none
  std::chrono::nanoseconds clientCRLGrace{0};  // 0: one day
  // Where the list in force of each list file is kept for the next start;
  // empty: nowhere.
  std::string clientCRLKeptDir;
  std::vector<std::string> allowedOrigins;     // browser origins allowed besides loopback ones
  // Time-outs of the connections and their number (listener.h).
  Limits limits;
};

using IdentifyAgentFn = std::function<std::pair<std::string, bool>(std::string_view token)>;

// Who admission lets in, and the paths and cross-origin answer it gives.
struct Admission {
  std::shared_ptr<auth::Validator> validator;  // the shared bearer token
  IdentifyAgentFn identifyAgent;               // maps a token to a named agent
  bool acceptSharedToken = false;              // with identifyAgent: the shared token still admits
  std::string healthPath;                      // needs no token and skips the revocation check
  std::string openPrefix;                      // paths under it need no token; empty: none
  // The cross-origin preflight's answer.
  std::string allowMethods;
  std::string allowHeaders;
  std::string exposeHeaders;
  std::string maxAge;
};

class Server {
 public:
  Server(Settings settings, Admission admission);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Settings& settings() const { return settings_; }

  // Builds the revocation checker (its poller runs while HTTPS is served).
  // optionalClientCAs holds the authorities whose certificates handshakes
  // ask for without requiring one (a store shared with its owner, which
  // never changes it); null: none.
  base::Error Prepare(ossl::X509StorePtr optionalClientCAs);

  // Refuses an address reachable from the network without TLS, then binds
  // it for handler. False (and nothing bound) when Close came first.
  base::Result<bool> Listen(std::shared_ptr<Handler> handler);

  // The bound address ("127.0.0.1:40123"); empty before Listen.
  std::string BoundAddr() const;

  // With a certificate file: the TLS settings, the reloader (which reads
  // the certificate and key) and the revocation hook, put on the bound
  // listener; its errors close the listener. Nothing without one.
  base::Error LoadTLS();

  // Serves until the listener fails (its error) or Close (ErrServerClosed).
  // LoadTLS first, when it was not done, then the revocation poller; their
  // errors are returned before serving.
  base::Error Serve();

  // Stops the revocation poller and closes the listener and every open
  // connection at once, without draining requests in flight. Returns the
  // error of closing the listening socket.
  base::Error Close();

  // The admission middleware: CORS, the revocation check, then the bearer
  // token. Fills r.admitted; false when it answered w itself.
  bool Admit(Request& r, Response& w) const;

  // The browser origin rule over the allowed origins.
  bool OriginOK(const Request& r) const;

  // The revocation checker of client certificates, made by Prepare; null
  // without a list folder. Its poller reads a changed folder within
  // seconds; Refresh reads it at once.
  std::shared_ptr<crlcheck::Checker> ClientCRL() const;

 private:
  // Whether a token is admitted, the agent it names, and the shared
  // token's validator when that is what admitted it.
  struct TokenAdmission {
    std::string agent;
    bool admitted = false;
    const auth::Validator* shared = nullptr;
  };
  TokenAdmission admit(std::string_view token) const;
  TokenAdmission admitIdentified(std::string_view token) const;
  std::unique_ptr<TLSSettings> tlsConfig() const;

  // Client revocation checks (revocation.cpp).
  base::Error startClientCRL();
  void withClientCRL(TLSSettings& settings) const;
  std::function<void()> runClientCRL();  // returns what stops the poller
  void stopClientCRL();
  bool refuseRevoked(const Request& r, Response& w) const;

  const Settings settings_;
  const Admission admission_;

  // Everything below.
  mutable std::mutex mu_;
  ossl::X509StorePtr optionalCAs_;
  std::shared_ptr<Listener> listener_;
  bool tlsLoaded_ = false;
  std::string boundAddr_;
  bool closed_ = false;
  std::shared_ptr<crlcheck::Checker> crl_;
  base::StoppingThread crlPoller_;
};

}  // namespace mcphttp
