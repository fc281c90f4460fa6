// Tests and benchmarks only: nginx in front of the server's loopback
// listener (acmeserver::Listening) with TLS, and an HTTPS client, so a test
// sees the server as a real ACME client does.
#pragma once

#include <memory>
#include <string>

#include "acme/server/http.h"
#include "internal/base/error.h"
#include "testsupport/peer.h"

namespace acmeserver::testing {

// nginx on 127.0.0.1 at a free port above 20000, with a fresh self-signed
// certificate for 127.0.0.1, passing /acme/ to upstream with the prefix cut
// and waiting 90 seconds for an answer (a finalization may wait a minute
// for the authority's lock).
class Front {
 public:
  static base::Result<std::unique_ptr<Front>> Start(const std::string& upstream, const std::string& dir);
  ~Front();  // stops nginx by its pid
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/acme"; }
  const std::string& caFile() const { return ca_; }

 private:
  Front() = default;
  std::unique_ptr<testsupport::Process> nginx_;
  int port_ = 0;
  std::string ca_;
};

using testsupport::FreePort;

// One keep-alive HTTPS connection that trusts only caFile.
class HTTPSClient {
 public:
  HTTPSClient(const std::string& host, int port, const std::string& caFile);
  ~HTTPSClient();
  HTTPSClient(const HTTPSClient&) = delete;
  HTTPSClient& operator=(const HTTPSClient&) = delete;

  base::Result<HTTPResponse> Do(const std::string& method, const std::string& target,
                                const std::string& body = "", const std::string& contentType = "");

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace acmeserver::testing
