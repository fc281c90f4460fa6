// Benchmarks only: an ACME client that finds its way by the server's
// directory, so that the same steps (new order, authorization, challenge,
// poll, finalize) run against the agent's endpoint and against pebble.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "acme/server/testing/client.h"
#include "internal/base/error.h"

namespace benchacme {

using acmeserver::HTTPResponse;
using acmeserver::testing::Account;
using acmeserver::testing::Key;
using acmeserver::testing::Transport;

// Sends each request over one keep-alive HTTPS connection to
// 127.0.0.1:port, trusting only caFile; the status is 0 when no answer came.
Transport OverHTTPS(int port, const std::string& caFile);

class Flow {
 public:
  // base: what every URL of the server starts with; a request's target is
  // its URL with base cut off.
  Flow(Transport send, std::string base) : send_(std::move(send)), base_(std::move(base)) {}

  // Reads the directory at base + path.
  base::Error Open(const std::string& path);
  // A new account for a fresh P-256 key.
  base::Result<Account> Register();
  // Sets the http-01 answer before the challenge is asked for.
  using Answer = std::function<void(const std::string& token, const std::string& keyAuthorization)>;
  // One whole issuance of name: new order, the authorization read, the
  // http-01 answer set and its challenge asked for, the authorization read
  // until it is no longer pending, finalize, and the order read until it
  // is no longer processing. It never waits between reads.
  base::Error Issue(const Account& a, const std::string& name, const Answer& answer);

 private:
  // A POST of payload to url signed by the key (by its JWK when kid is
  // empty), with the nonce of the last answer; once more with a fresh one
  // when the server refuses the nonce.
  HTTPResponse post(const Key& k, const std::string& url, std::string_view payload, const std::string& kid);
  std::string target(const std::string& url) const;
  HTTPResponse send(const std::string& method, const std::string& url, std::string body);

  Transport send_;
  std::string base_;
  std::string nonce_;
  std::string newNonce_, newAccount_, newOrder_;
};

}  // namespace benchacme
