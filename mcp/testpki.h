// Tests only: certificates made by the openssl command as an operator
// would make them (an authority with its database, issued, revoked and
// listed by `openssl ca`), and a TLS client that presents a certificate and
// keeps its connection open across requests.
#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/timefmt.h"
#include "internal/ossl/ossl.h"
#include "mcp/testhttp.h"

namespace mcp::testing_pki {

// Runs the openssl command in dir; a failure fails the test. Its output.
std::string OpenSSL(const std::string& dir, const std::vector<std::string>& args);

// Where curl is, or "" when this machine has none.
std::string CurlPath();

// An authority in dir (ca.crt, ca.key, its database and openssl.cnf).
class FleetCA {
 public:
  FleetCA(std::string dir, const std::string& cn);

  // Issues a client certificate for subject (as "/OU=master/CN=m1") into
  // <dir>/<name>.crt and .key; withDP adds a CRL distribution point.
  void Issue(const std::string& name, const std::string& subject, bool withDP = true);
  void Revoke(const std::string& name);
  // Writes the authority's revocation list (PEM) to out; the update times
  // default to now and a week from now.
  void GenCRL(const std::string& out, std::optional<base::Time> last = {}, std::optional<base::Time> next = {});

  std::string Path(const std::string& file) const { return dir_ + "/" + file; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// A self-signed server pair for 127.0.0.1, <dir>/<name>.crt and .key, with
// common name cn.
void ServerPair(const std::string& dir, const std::string& name, const std::string& cn);

ossl::X509Ptr ReadCert(const std::string& path);

// A finished log line without its time prefix and line feed.
std::string LogMessage(std::string_view line);

// One TLS connection to the server, with a client certificate when given.
class TLSClient {
 public:
  TLSClient(const std::string& addr, const std::string& cert = "", const std::string& key = "");
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // Whether the handshake succeeded and a first read does not show it
  // refused (TLS 1.3 reports a refused client certificate only then).
  bool ok() const { return ok_; }
  // One request on the connection; status 0 when no answer came.
  testing_http::Response Do(const std::string& method, const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& body = "");

 private:
  bool readSome(std::string& buf);
  int fd_ = -1;
  std::unique_ptr<SSL_CTX, ossl::Deleter<SSL_CTX, SSL_CTX_free>> ctx_;
  std::unique_ptr<SSL, ossl::Deleter<SSL, SSL_free>> ssl_;
  bool ok_ = false;
};

}  // namespace mcp::testing_pki
