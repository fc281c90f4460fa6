// A small ACME server (RFC 8555) that keeps everything in memory and issues
// through an Issuer it is given. It is an HTTP handler and nothing more: no
// listener, TLS, files or authority of its own, so the agent serves it on a
// loopback listener behind nginx and tests call it directly. What may take
// long runs on task loops of its own: validating a challenge on one thread
// for all of them, so no request and no validation holds a thread while it
// waits; issuing on a few threads of its own, so signings run side by side
// and never hold up a validation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>
#include <openssl/x509.h>

#include "acme/jose/jwk.h"
#include "acme/server/http.h"
#include "acme/server/nonces.h"
#include "acme/server/objects.h"
#include "acme/server/problem.h"
#include "acme/server/slots.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/base/timefmt.h"
#include "internal/dns/resolver.h"
#include "internal/jsonio/raw.h"
#include "internal/ossl/ossl.h"

namespace acmeserver {

// A task loop of the server's, where validations or issues run.
using Executor = boost::asio::any_io_executor;

// What an issuer hands back: the leaf, then the certificates to send after
// it in the order they are sent.
struct IssuedChain {
  ossl::X509Ptr leaf;
  std::vector<ossl::X509Ptr> chain;
};
using IssueDone = std::function<void(base::Result<IssuedChain>)>;

// Signs finalized orders.
class Issuer {
 public:
  virtual ~Issuer() = default;
  // Signs csr for the order's names (sorted and normalised, wildcards with
  // their "*."). Called once per finalization that gets this far, without
  // the server's lock, on one of the server's signing threads, whose loop
  // is ex: several issues run at once, none on the validations' loop. The
  // signing itself runs on the thread it is called on; a wait of its own
  // (for a lock another process holds) is a timer on ex, never a sleep.
  // done is called exactly once, from any thread; the finalization's answer
  // waits for it.
  virtual void Issue(ossl::X509ReqPtr csr, std::vector<std::string> names, Executor ex, IssueDone done) = 0;
};

// May refuse a new order's names; remoteAddr is the requester's "host:port".
using Policy = std::function<base::Error(const std::vector<std::string>& names, std::string_view remoteAddr)>;

// What a validation's fetch or lookup runs with: the task loop, which it
// must not block, and the moment the validation gives up (its own answer
// is not waited for past it).
struct Task {
  Executor ex;
  std::chrono::steady_clock::time_point deadline;
};

// Fetches an http-01 answer from a host (a DNS name or an address); done is
// called once, from any thread, with the body or why there is none.
using Fetched = std::function<void(base::Result<std::string>)>;
using HTTPGetter = std::function<void(const Task& t, std::string host, std::string token, Fetched done)>;

// The TXT strings of a DNS name, for dns-01; done as for HTTPGetter.
using TXTFound = std::function<void(base::Result<std::vector<std::string>>)>;
using TXTLookup = std::function<void(const Task& t, std::string name, TXTFound done)>;

// The http-01 fetch: GET http://<host>/.well-known/acme-challenge/<token>,
// port 80, dialling dial ("host:port") instead of the host when it is not
// empty (the host stays in the URL and the Host header). A transport of its
// own, no proxy, no redirect followed; 10 seconds to dial a fixed address,
// 30 seconds in all (or less, by the task's deadline); a status other than
// 200 fails; at most 4096 bytes of the body are read.
void HTTPGetVia(const Task& t, std::string dial, std::string host, std::string token, Fetched done);
// HTTPGetVia to the host itself, an IPv6 address put in brackets: the
// server's HTTPGet unless it is given another. The host's name is looked up
// in this machine's hosts file and resolv.conf's name servers, each lookup
// on its own and within the task's deadline, so a name that never answers
// holds up no other validation.
void DefaultHTTPGet(const Task& t, std::string host, std::string token, Fetched done);
// DefaultHTTPGet with the name looked up in the resolver given and the port
// given asked, for tests and embedders with name servers of their own.
void HTTPGetLookingUp(const Task& t, const dns::ResolverConfig& resolver, std::string port, std::string host,
                      std::string token, Fetched done);
// The TXT strings of name from the name servers of the system's
// resolv.conf: the server's LookupTXT unless it is given another.
void DefaultLookupTXT(const Task& t, std::string name, TXTFound done);

struct Options {
  // Where the routes are published; every URL handed out begins with it.
  // Must begin "http://" or "https://"; one trailing "/" is cut.
  std::string BaseURL;
  std::shared_ptr<acmeserver::Issuer> Issuer;
  acmeserver::Policy Policy;  // unset: every name is admitted
  HTTPGetter HTTPGet;         // unset: DefaultHTTPGet
  TXTLookup LookupTXT;        // unset: DefaultLookupTXT
  // External account binding: key id to MAC key. Any key makes a binding
  // required for new accounts.
  std::map<std::string, base::Secret> EAB;
  // A URL; when set, new accounts must agree to it.
  std::string TermsOfService;
  bool HTTP01Only = false;
  int64_t RateLimitOrders = 0;  // orders made over the server's life; 0 or less is no limit
  int64_t MaxAccounts = 0;      // 0 or less: 1000
  int64_t MaxOrders = 0;        // unexpired orders held; 0 or less: 1000
  int64_t MaxNonces = 0;        // 0 or less: 10000
  // How long one validation may take, its fetch or lookup included; 0 or
  // less: 30 seconds. Tests shorten it.
  std::chrono::nanoseconds ValidationTime{0};
  std::function<base::Time()> Now;
  // Receives each finished log line; unset logs nothing.
  std::function<void(std::string_view line)> Logf;
};

class taskLoop;

class Server {
 public:
  // Fails with "acmeserver: an Issuer is needed" or "acmeserver: BaseURL %q
  // is not an http or https address", in that order. Starts the task loops.
  static base::Result<std::unique_ptr<Server>> New(Options opts);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  using Reply = std::function<void(HTTPResponse)>;
  // Answers one request: done is called once, at once for every route but
  // finalization, which answers once the issuer has. Safe to call from many
  // threads at once.
  void Serve(HTTPRequest r, Reply done);
  // Serve, waiting for the answer: for tests and benchmarks, never from the
  // task loop.
  HTTPResponse ServeHTTP(const HTTPRequest& r);

  // Ends the task loops: validations and issues still running are dropped
  // and their requests never answered. Once is enough; the destructor does
  // it too. Whoever serves the server stops answering first.
  void Stop();

  std::string DirectoryURL() const { return url("/directory"); }

 private:
  friend struct ServerPeer;  // the tests' view of the tables

  // One signed request, held while its handler may answer later.
  struct exchange {
    HTTPRequest http;
    request q;
    HTTPResponse w;
    Reply done;
  };
  using outcome = std::variant<std::string, problem>;

  enum class signedBy { none, jwk, kid };
  using signedHandler = outcome (Server::*)(request& r);
  using laterHandler = void (Server::*)(std::shared_ptr<exchange> x);
  using plainHandler = void (Server::*)(const HTTPRequest& r, bool head, HTTPResponse& w);
  struct route {
    std::string_view method;
    std::string_view pattern;  // "{id}" stands for one path segment
    signedBy signer;
    signedHandler handle;
    plainHandler serve;
    laterHandler later;  // answers through finish, maybe later
  };
  static const route kRoutes[];

  explicit Server(Options opts);

  std::string url(std::string_view path) const { return opts_.BaseURL + std::string(path); }
  std::string nextID();  // the lock held
  std::string mintNonce();
  bool useNonce(const std::string& nonce);
  void sweep(base::Time now);  // the lock held
  order& keepOrder(order o);    // the lock held

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    if (opts_.Logf) opts_.Logf(fmt::format(f, std::forward<Args>(args)...));
  }

  void serveSigned(const route& rt, std::shared_ptr<exchange> x, std::string path, std::string id);
  // Frames a signed route's outcome and sends it.
  void finish(exchange& x, outcome out);

  // Request authentication.
  std::optional<problem> verify(request& r, bool jwkMode);
  std::optional<problem> signer(request& r, const std::string& kid, const jsonio::Verbatim& jwk, bool jwkMode);

  // Routes.
  void directory(const HTTPRequest& r, bool head, HTTPResponse& w);
  void newNonce(const HTTPRequest& r, bool head, HTTPResponse& w);
  outcome newAccount(request& r);
  outcome accountRoute(request& r);
  outcome newOrder(request& r);
  outcome orderRoute(request& r);
  outcome authzRoute(request& r);
  outcome challengeRoute(request& r);
  void finalize(std::shared_ptr<exchange> x);
  outcome certRoute(request& r);
  outcome revokeCert(request& r);
  outcome keyChange(request& r);

  // Accounts.
  std::optional<problem> checkEAB(const jsonio::Verbatim& binding, const std::string& thumb);
  std::string accountJSON(const account& a) const;  // the lock held

  // Orders, authorizations and challenges (the lock held unless said).
  std::string newAuthz(const std::string& account, const std::string& name, base::Time expires);
  void refreshOrder(order& o);
  void setOrder(const std::string& id, std::string status, std::optional<problem> why);  // takes the lock
  std::string orderJSON(const order& o) const;
  std::string authzJSON(const authz& a) const;
  std::string challengeJSON(const challenge& c) const;

  // Validation: runs on the task loop; records its outcome by id under the
  // lock, and nothing when the objects were swept meanwhile; then hands its
  // slot on to the validations waiting for one.
  void validate(validationJob job);
  void validated(const validationJob& job, const base::Error& err);
  void startValidations(std::vector<validationJob> jobs);
  std::chrono::nanoseconds validationTime() const;

  // Finalization's last step, once the issuer answered.
  void issued(std::shared_ptr<exchange> x, const std::string& orderID, base::Result<IssuedChain> got);

  Options opts_;
  std::mutex mu_;
  uint64_t counter_ = 0;
  nonceTable nonces_;
  std::unordered_map<std::string, account> accounts_;
  std::unordered_map<std::string, std::string> thumbs_;  // thumbprint to account id
  std::unordered_map<std::string, order> orders_;
  // The soonest expiry among orders_ (when there are any): until it has
  // passed, a sweep has nothing to do and does not walk the table.
  base::Time soonestExpiry_;
  std::unordered_map<std::string, authz> authzs_;
  std::unordered_map<std::string, challenge> challenges_;
  std::unordered_map<std::string, std::string> chains_;  // certificate id to PEM
  int64_t ordersMade_ = 0;
  validationSlots slots_;
  // Last, so they go first: nothing pending on them outlives the tables.
  std::unique_ptr<taskLoop> tasks_;    // validations
  std::unique_ptr<taskLoop> signers_;  // issues, several at once
};

// One identifier of a new order ("dns" or "ip" and its value) as the name
// the order keeps, or the problem that refuses it.
std::variant<std::string, problem> normalName(const std::string& type, const std::string& value);

// Whether a certificate request names exactly the order's names (its DNS
// names lowered, its addresses in canonical text; a common name, when it
// has one, among them); the problem that refuses it when not.
std::optional<problem> csrNamesMatch(X509_REQ* req, const std::vector<std::string>& orderNames);

// Request authentication's two pure steps, shared with the external account
// binding check.
base::Result<ossl::EVPPKeyPtr> parseJWK(std::string_view raw);
base::Error verifySignature(std::string_view alg, EVP_PKEY* key, std::string_view input,
                            std::string_view signature);
// SHA-384 or SHA-512 for those choices, SHA-256 for any other.
std::string digest(jose::Hash h, std::string_view data);

}  // namespace acmeserver
