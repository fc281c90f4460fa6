// Tests and benchmarks only: the real peers of the ACME client, each on
// 127.0.0.1 at a free port above 20000 in a directory of the caller's, and
// stopped by its pid: bind9 serving a test zone whose every name is
// 127.0.0.1 (from the DNS providers' test peers), nginx serving an http-01
// web root, and pebble, a test ACME server, validating through them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acme/client/accounts.h"
#include "acme/client/client.h"
#include "acme/dnsprovider/testing/bind9.h"
#include "internal/base/error.h"
#include "testsupport/peer.h"

namespace acmecert::testing {

// The peers' ports and processes are the shared test ones.
using testsupport::FreePort;
using testsupport::ListenLoopback;
using testsupport::Process;

// bind9 and its keys are the DNS providers' test peers, below the client.
using dnsprovider::testing::KeySecret;
using dnsprovider::testing::MakeTSIGKey;
using dnsprovider::testing::Named;
using dnsprovider::testing::NamedKey;
using dnsprovider::testing::Run;

// nginx serving root at 127.0.0.1:port(), as its worker user; the root and
// its parents must be readable by that user.
class WebRoot {
 public:
  static base::Result<std::unique_ptr<WebRoot>> Start(const std::string& dir, const std::string& root);
  int port() const { return port_; }
  void Stop() { p_->Stop(); }
  // Starts it again, stopped or not, on the same port: an outage over.
  base::Error Restart();

 private:
  std::unique_ptr<Process> p_;
  int port_ = 0;
  std::string dir_;
};

struct PebbleOptions {
  int httpPort = 0;    // where http-01 answers are fetched
  int dnsPort = 0;     // the DNS server it resolves names with
  int authzReuse = 0;  // percent of valid authorizations reused
  // Percent of good nonces refused as bad (pebble's own default is 5). The
  // client tries a request three times, so at 5 percent one request in
  // eight thousand fails for good: enough to break a test suite now and
  // then. Tests that exercise the retry ask for a few.
  int nonceReject = 0;
  // Seconds the certificates it issues live; 0 leaves pebble's own (five
  // years). Renewal tests make them short and move the client's clock.
  long validitySeconds = 0;
  // kid -> base64url MAC key; when given, every account must be bound.
  std::map<std::string, std::string> eab{};
  std::vector<std::string> env{};  // more of pebble's settings ("PEBBLE_VA_SLEEPTIME=2")
};

class Pebble {
 public:
  static base::Result<std::unique_ptr<Pebble>> Start(const std::string& dir, const PebbleOptions& o);
  std::string Directory() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }
  // The listener's certificate, which clients must trust.
  const std::string& caFile() const { return ca_; }
  // The root it issues under (made anew at each start), as PEM.
  base::Result<std::string> RootPEM() const;
  // Registers an account with a new key here, through client, and files it
  // in accounts under name, replacing one filed there before.
  base::Error RegisterAccount(const Client& client, const Accounts& accounts, const std::string& name) const;

 private:
  std::unique_ptr<Process> p_;
  int port_ = 0;
  int mgmt_ = 0;
  std::string ca_;
};

}  // namespace acmecert::testing
