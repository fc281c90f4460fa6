// Tests and benchmarks only: bind9 as the name server the DNS providers
// update and the ACME client's dns-01 answers are read from, on 127.0.0.1
// at a free port above 20000 in a directory of the caller's, and stopped by
// its pid; the TSIG keys it knows, made by tsig-keygen.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "testsupport/peer.h"

namespace dnsprovider::testing {

// A TSIG key bind9 knows, as tsig-keygen writes it: `key "<name>" {
// algorithm <algorithm>; secret "<base64>"; };`.
struct NamedKey {
  std::string name;
  std::string keyFile;  // the clause, as tsig-keygen gives it
  bool grant = true;    // may update TXT records in every zone
};

// A key made by tsig-keygen ("hmac-sha256" and so on).
base::Result<NamedKey> MakeTSIGKey(const std::string& algorithm, const std::string& name);

// The base64 secret of a key clause.
std::string KeySecret(const NamedKey& k);

// bind9 with one zone, authoritative, on 127.0.0.1:port() (UDP and TCP).
class Named {
 public:
  static base::Result<std::unique_ptr<Named>> Start(const std::string& dir, const std::string& zone);
  // Zones whose TXT records the granted keys may update.
  static base::Result<std::unique_ptr<Named>> Start(const std::string& dir,
                                                    const std::vector<std::string>& zones,
                                                    const std::vector<NamedKey>& keys);
  int port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  // The TXT values at name, as dig gives them (quoted), sorted.
  base::Result<std::vector<std::string>> TXT(const std::string& name) const;

 private:
  std::unique_ptr<testsupport::Process> p_;
  int port_ = 0;
};

// Runs a command to completion; its output on failure.
base::Result<std::string> Run(const std::vector<std::string>& argv);

}  // namespace dnsprovider::testing
