// One conversation with an ACME server: its directory, the nonce handed on
// from answer to answer, JWS-signed requests with the retry policy, and
// waiting as the server asks. Internal to the client.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "acme/client/http.h"
#include "acme/client/problem.h"
#include "internal/deadline/deadline.h"
#include "internal/jsonio/describe.h"
#include "pki/cert.h"

namespace acmecert {

struct directoryMeta {
  std::string TermsOfService;
  bool ExternalAccountRequired = false;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("termsOfService", &directoryMeta::TermsOfService),
                      F("externalAccountRequired", &directoryMeta::ExternalAccountRequired)};
  }
};

struct directory {
  std::string NewNonce;
  std::string NewAccount;
  std::string NewOrder;
  directoryMeta Meta;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("newNonce", &directory::NewNonce), F("newAccount", &directory::NewAccount),
                      F("newOrder", &directory::NewOrder), F("meta", &directory::Meta)};
  }
};

// Whether a failed request is tried again, and after how long: never for
// 429, never after the second attempt (n counts from 1), else after 1 s.
std::optional<std::chrono::seconds> retryBackoff(int n, int status);

// How long a poll waits: a positive Retry-After (seconds or an HTTP date),
// else 1 s.
std::chrono::seconds pollDelay(const libcurl::Response& r, std::chrono::system_clock::time_point now);

class session {
 public:
  session(std::shared_ptr<HTTP> http, std::string directoryURL, pki::Key key = {}, std::string kid = "")
      : http_(std::move(http)), url_(std::move(directoryURL)), key_(std::move(key)), kid_(std::move(kid)) {}

  // Reads the directory (once).
  base::Error discover(const deadline::Context& ctx);
  const directory& dir() const { return dir_; }
  const pki::Key& key() const { return key_; }

  // A JWS-signed POST: with the key's JWK when withJWK, else the key id.
  // Answers of 400 and above fail as the server's problem; a bad nonce and
  // 5xx answers are tried again under the retry policy.
  base::Result<libcurl::Response> post(const deadline::Context& ctx, const std::string& url,
                                       const std::string& payload, bool withJWK = false,
                                       const std::string& accept = "");
  // POST-as-GET.
  base::Result<libcurl::Response> fetch(const deadline::Context& ctx, const std::string& url,
                                        const std::string& accept = "") {
    return post(ctx, url, "", false, accept);
  }

 private:
  base::Result<libcurl::Response> send(const deadline::Context& ctx, libcurl::Request r);
  base::Result<std::string> nonce(const deadline::Context& ctx);

  std::shared_ptr<HTTP> http_;
  std::string url_;
  pki::Key key_;
  std::string kid_;
  directory dir_;
  bool discovered_ = false;
  std::string nonce_;  // the last one an answer carried, unused yet
};

// The problem an answer of 400 or above carries, as an error.
base::Error answerError(const libcurl::Response& r);

}  // namespace acmecert
