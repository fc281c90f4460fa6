// Tests and benchmarks only: keys, hand-made JWS requests and a driver that
// calls a server in process, and the tests' view of the server's tables.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "acme/jose/jws.h"
#include "acme/server/server.h"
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

// Calls one server in process, as a client behind the publishing prefix.
class Driver {
 public:
  Driver(Server& s, std::string base) : s_(s), base_(std::move(base)) {}

  HTTPResponse Do(std::string method, std::string target, std::string body = "",
                  std::string contentType = "application/jose+json");
  std::string Nonce();
  // A POST to path signed by the key: by its JWK when kid is empty.
  HTTPResponse Post(const Key& k, std::string_view path, std::string_view payload,
                    const std::string& kid = "");
  // Makes (or finds) the key's account; gives its URL, "" on failure.
  std::string Register(const Key& k, std::string_view payload = R"({"termsOfServiceAgreed":true})");

  const std::string& base() const { return base_; }
  Server& server() { return s_; }

 private:
  Server& s_;
  std::string base_;
};

// An issuer for servers whose tests never finalize.
class RefusingIssuer : public Issuer {
 public:
  base::Result<IssuedChain> Issue(X509_REQ*, const std::vector<std::string>&) override {
    return base::Error::New("this test issues nothing");
  }
};

// A server at https://ca.test/acme with a clock the test moves and its log
// lines kept; opts may set anything else.
class Harness {
 public:
  static constexpr const char* kBase = "https://ca.test/acme";
  explicit Harness(Options opts = {});

  base::Time now = base::Time::FromUnix(1'800'000'000);
  std::vector<std::string> Logs();
  Server& server() { return *server_; }
  Driver& d() { return *driver_; }

 private:
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Driver> driver_;
};

}  // namespace testing
}  // namespace acmeserver
