// A small ACME server (RFC 8555) that keeps everything in memory and issues
// through an Issuer it is given. It is an HTTP handler and nothing more: no
// listener, TLS, files or authority of its own, so the agent serves it on a
// loopback listener behind nginx and tests call it directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <openssl/x509.h>

#include "acme/jose/jwk.h"
#include "acme/server/http.h"
#include "acme/server/nonces.h"
#include "acme/server/objects.h"
#include "acme/server/problem.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/raw.h"
#include "internal/ossl/ossl.h"

namespace acmeserver {

// What an issuer hands back: the leaf, then the certificates to send after
// it in the order they are sent.
struct IssuedChain {
  ossl::X509Ptr leaf;
  std::vector<ossl::X509Ptr> chain;
};

// Signs finalized orders. names are the order's names, sorted and
// normalised, wildcards with their "*.".
class Issuer {
 public:
  virtual ~Issuer() = default;
  virtual base::Result<IssuedChain> Issue(X509_REQ* csr, const std::vector<std::string>& names) = 0;
};

// May refuse a new order's names; remoteAddr is the requester's "host:port".
using Policy = std::function<base::Error(const std::vector<std::string>& names, std::string_view remoteAddr)>;

// Fetches an http-01 answer from a host (a DNS name or an address).
using HTTPGetter = std::function<base::Result<std::string>(std::stop_token cancel, std::string_view host,
                                                           std::string_view token)>;

// The TXT strings of a DNS name, for dns-01.
using TXTLookup =
    std::function<base::Result<std::vector<std::string>>(std::stop_token cancel, std::string_view name)>;

struct Options {
  // Where the routes are published; every URL handed out begins with it.
  // Must begin "http://" or "https://"; one trailing "/" is cut.
  std::string BaseURL;
  std::shared_ptr<acmeserver::Issuer> Issuer;
  acmeserver::Policy Policy;  // unset: every name is admitted
  HTTPGetter HTTPGet;
  TXTLookup LookupTXT;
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
  std::function<base::Time()> Now;
  // Receives each finished log line; unset logs nothing.
  std::function<void(std::string_view line)> Logf;
};

class Server {
 public:
  // Fails with "acmeserver: an Issuer is needed" or "acmeserver: BaseURL %q
  // is not an http or https address", in that order.
  static base::Result<std::unique_ptr<Server>> New(Options opts);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Answers one request. Safe to call from many threads at once.
  HTTPResponse ServeHTTP(const HTTPRequest& r);

  std::string DirectoryURL() const { return url("/directory"); }

 private:
  friend struct ServerPeer;  // the tests' view of the tables

  enum class signedBy { none, jwk, kid };
  using signedHandler = std::variant<std::string, problem> (Server::*)(request& r);
  using plainHandler = void (Server::*)(const HTTPRequest& r, bool head, HTTPResponse& w);
  struct route {
    std::string_view method;
    std::string_view pattern;  // "{id}" stands for one path segment
    signedBy signer;
    signedHandler handle;
    plainHandler serve;
  };
  static const route kRoutes[];

  explicit Server(Options opts) : opts_(std::move(opts)) {}

  std::string url(std::string_view path) const { return opts_.BaseURL + std::string(path); }
  std::string nextID();  // the lock held
  std::string mintNonce();
  bool useNonce(const std::string& nonce);
  void sweep(base::Time now);  // the lock held

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    if (opts_.Logf) opts_.Logf(fmt::format(f, std::forward<Args>(args)...));
  }

  void serveSigned(const route& rt, const HTTPRequest& r, std::string path, std::string id, HTTPResponse& w);

  // Request authentication.
  std::optional<problem> verify(request& r, bool jwkMode);
  std::optional<problem> signer(request& r, const std::string& kid, const jsonio::RawJSON& jwk, bool jwkMode);

  // Routes.
  void directory(const HTTPRequest& r, bool head, HTTPResponse& w);
  void newNonce(const HTTPRequest& r, bool head, HTTPResponse& w);
  std::variant<std::string, problem> newAccount(request& r);
  std::variant<std::string, problem> accountRoute(request& r);
  std::variant<std::string, problem> revokeCert(request& r);
  std::variant<std::string, problem> keyChange(request& r);

  // Accounts.
  std::optional<problem> checkEAB(const jsonio::RawJSON& binding, const std::string& thumb);
  std::string accountJSON(const account& a) const;  // the lock held

  Options opts_;
  std::mutex mu_;
  uint64_t counter_ = 0;
  nonceTable nonces_;
  std::unordered_map<std::string, account> accounts_;
  std::unordered_map<std::string, std::string> thumbs_;  // thumbprint to account id
  std::unordered_map<std::string, order> orders_;
  std::unordered_map<std::string, authz> authzs_;
  std::unordered_map<std::string, challenge> challenges_;
  std::unordered_map<std::string, std::string> chains_;  // certificate id to PEM
  int64_t ordersMade_ = 0;
};

// Request authentication's two pure steps, shared with the external account
// binding check.
base::Result<ossl::EVPPKeyPtr> parseJWK(std::string_view raw);
base::Error verifySignature(std::string_view alg, EVP_PKEY* key, std::string_view input,
                            std::string_view signature);
// SHA-384 or SHA-512 for those choices, SHA-256 for any other.
std::string digest(jose::Hash h, std::string_view data);

}  // namespace acmeserver
