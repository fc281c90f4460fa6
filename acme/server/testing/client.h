// Tests and benchmarks only: keys, hand-made JWS requests and a driver that
// calls a server in process, and the tests' view of the server's tables.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "acme/jose/jws.h"
#include "acme/server/server.h"
#include "internal/jsonio/decode.h"
#include "internal/ossl/ossl.h"

namespace acmeserver {

// Reaches the tables a test must count or set up; nothing else uses it.
struct ServerPeer {
  static size_t Nonces(Server& s);
  static std::string MintNonce(Server& s) { return s.mintNonce(); }
  static bool UseNonce(Server& s, const std::string& n) { return s.useNonce(n); }
  static std::string NextID(Server& s);
  static size_t Accounts(Server& s);
  // The JWS algorithm each account's key signs with, in no order.
  static std::vector<std::string> AccountAlgs(Server& s);
  // Stores an order of one name with one authorization, its challenges and,
  // when issued, a chain; gives the ids made (order, authz, challenges...).
  static std::vector<std::string> AddOrder(Server& s, const std::string& account, base::Time expires,
                                           bool issued);
  static void Sweep(Server& s, base::Time now);
  // How many of each table's entries remain: orders, authzs, challenges, chains.
  static std::vector<size_t> Objects(Server& s);
  // The status of a challenge, "" when it is not held.
  static std::string ChallengeStatus(Server& s, const std::string& id);
};

namespace testing {

struct Key {
  ossl::EVPPKeyPtr pkey;
  std::string alg;  // what it signs as
  std::string jwk;  // its public JWK
};

// "P-256", "P-384", "P-521", or "RSA" followed by the bits ("RSA2048").
Key NewKey(std::string_view kind);

// A flattened JWS of payload under the header, signed by the key.
std::string Sign(const Key& k, const jose::Header& h, std::string_view payload);

// The protected header of a request to path on the server at base, with a
// nonce: with the key's JWK when kid is empty, else with kid.
jose::Header HeaderFor(const Key& k, const std::string& base, std::string_view path, std::string nonce,
                       std::string kid = "");

// Hands one request to a server and gives its answer.
using Transport = std::function<HTTPResponse(const HTTPRequest& r)>;

// Sends each request over one keep-alive plain HTTP connection to addr
// ("127.0.0.1:port"), as nginx passes requests on to a listener; the status
// is 0 when no answer came.
Transport OverHTTP(std::string addr);

// Calls one server, as a client behind the publishing prefix: in process,
// or through a transport.
class Driver {
 public:
  Driver(Server& s, std::string base)
      : send_([&s](const HTTPRequest& r) { return s.ServeHTTP(r); }), base_(std::move(base)) {}
  Driver(Transport send, std::string base) : send_(std::move(send)), base_(std::move(base)) {}

  HTTPResponse Do(std::string method, std::string target, std::string body = "",
                  std::string contentType = "application/jose+json");
  std::string Nonce();
  // A POST to path signed by the key: by its JWK when kid is empty.
  HTTPResponse Post(const Key& k, std::string_view path, std::string_view payload,
                    const std::string& kid = "");
  // Makes (or finds) the key's account; gives its URL, "" on failure.
  std::string Register(const Key& k, std::string_view payload = R"({"termsOfServiceAgreed":true})");

  const std::string& base() const { return base_; }

 private:
  Transport send_;
  std::string base_;
};

// An issuer that answers at once with what a function gives, on the task
// loop.
class FuncIssuer : public Issuer {
 public:
  using Fn = std::function<base::Result<IssuedChain>(X509_REQ* csr, const std::vector<std::string>& names)>;
  explicit FuncIssuer(Fn fn) : fn_(std::move(fn)) {}
  void Issue(ossl::X509ReqPtr csr, std::vector<std::string> names, Executor, IssueDone done) override {
    done(fn_(csr.get(), names));
  }

 private:
  Fn fn_;
};

// An issuer for servers whose tests never finalize.
class RefusingIssuer : public FuncIssuer {
 public:
  RefusingIssuer()
      : FuncIssuer([](X509_REQ*, const std::vector<std::string>&) -> base::Result<IssuedChain> {
          return base::Error::New("this test issues nothing");
        }) {}
};

// An account a test made: its key, and its URL, the key id it signs with.
struct Account {
  Key key;
  std::string kid;
};

// The objects of an order as a client reads them.
struct Identifier {
  std::string type, value;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("type", &Identifier::type), F("value", &Identifier::value)};
  }
};
struct ChallengeView {
  std::optional<problem> error;
  std::string status, token, type, url, validated;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("error", &ChallengeView::error), F("status", &ChallengeView::status),
                      F("token", &ChallengeView::token), F("type", &ChallengeView::type),
                      F("url", &ChallengeView::url),     F("validated", &ChallengeView::validated)};
  }
};
struct AuthzView {
  std::vector<ChallengeView> challenges;
  std::string expires;
  Identifier identifier;
  std::string status;
  bool wildcard = false;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("challenges", &AuthzView::challenges), F("expires", &AuthzView::expires),
                      F("identifier", &AuthzView::identifier), F("status", &AuthzView::status),
                      F("wildcard", &AuthzView::wildcard)};
  }
};
struct OrderView {
  std::vector<std::string> authorizations;
  std::string certificate;
  std::optional<problem> error;
  std::string expires, finalize;
  std::vector<Identifier> identifiers;
  std::string status;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("authorizations", &OrderView::authorizations),
                      F("certificate", &OrderView::certificate),
                      F("error", &OrderView::error),
                      F("expires", &OrderView::expires),
                      F("finalize", &OrderView::finalize),
                      F("identifiers", &OrderView::identifiers),
                      F("status", &OrderView::status)};
  }
};

// A reply's body read as T; the test fails when it does not read.
template <class T>
T Read(const HTTPResponse& w) {
  T out;
  base::Error err = jsonio::Decode(w.body, out);
  if (err) ADD_FAILURE() << "reply does not read: " << err.Text() << ": " << w.body;
  return out;
}

// An http-01 responder in memory, the server's HTTPGet: answers a token
// with the body the test set for it, or fails with "no answer". It records
// the hosts asked.
class Responder {
 public:
  void Set(const std::string& token, std::string body);
  std::vector<std::string> Hosts();
  HTTPGetter Getter();

 private:
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> hosts_;
};

// The key authorization of a token for the account.
std::string KeyAuthorization(const Account& a, const std::string& token);

// A clock the test sets and moves while the server's task loop reads it.
class Clock {
 public:
  base::Time Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(base::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  base::Time now_ = base::Time::FromUnix(1'800'000'000);
};

// A server at https://ca.test/acme with a clock the test moves and its log
// lines kept; opts may set anything else.
class Harness {
 public:
  static constexpr const char* kBase = "https://ca.test/acme";
  explicit Harness(Options opts = {});

  Clock clock;
  std::vector<std::string> Logs();
  // Waits up to a minute for a log line holding part; whether one came.
  bool WaitLog(std::string_view part);
  Server& server() { return *server_; }
  Driver& d() { return *driver_; }

  // A new account with a fresh key of the kind (NewKey's kinds).
  Account NewAccount(std::string_view kind = "P-256");
  // A POST signed by the account's key id, to a path or to a full URL
  // under the base.
  HTTPResponse As(const Account& a, std::string_view pathOrURL, std::string_view payload);
  // A new order of DNS names; the reply.
  HTTPResponse Order(const Account& a, const std::vector<std::string>& names);
  // Reads the authorization at url until it is no longer "pending" (at
  // most a minute); its last reading.
  AuthzView Settled(const Account& a, const std::string& url);

 private:
  std::mutex mu_;
  std::condition_variable logged_;
  std::vector<std::string> logs_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Driver> driver_;
};

}  // namespace testing
}  // namespace acmeserver
