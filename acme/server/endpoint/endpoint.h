// The agent's own ACME endpoint: the in-memory ACME server, issuing from the
// installation's authority for names under the internal suffixes and never
// for the appliance's own names, on a loopback listener that nginx
// publishes at /acme/.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "acme/renewal/settings.h"
#include "acme/server/server.h"
#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace acmeserver {

class Listening;

// Receives each finished log line.
using Logf = std::function<void(std::string_view line)>;

// What the endpoint takes from the certificate tools' dependencies.
struct endpointDeps {
  std::string authorityDir;               // the installation authority
  base::Error unplaced;                   // set: the authority has no place, and nothing is issued
  std::string fqdn;                       // the configured FQDN; may be empty
  std::function<std::string()> hostname;  // asked when there is no FQDN
  std::vector<std::string> ownNames;      // see ownNames below
  std::string crlBase;                    // the revocation-list base URL; may be empty
  std::function<base::Time()> now;
  HTTPGetter endpointGet;  // unset: the server's own http-01 fetch
  acmerenewal::acmeEndpointSettings settings;
};

// The appliance's own names: the FQDN, then the host name, each lower-cased,
// empty ones left out (a name given twice stays twice).
std::vector<std::string> ownNames(const std::string& fqdn, const std::string& hostname);

// Whether one order name may be issued here; the refusal says why.
base::Error endpointName(const std::string& name, const std::vector<std::string>& suffixes,
                         const std::set<std::string>& own);

// The policy over the suffixes (as configured, or the defaults) and the own
// names: the first name refused refuses the order.
Policy endpointPolicy(std::vector<std::string> suffixes, const std::vector<std::string>& own);

// Signs finalized orders from the installation authority under its lock
// (waited for at most 60 seconds without holding a signing thread while
// another process holds it). The issues of this process take the lock one
// at a time, in turn, so none of them is put off by another's.
class authorityIssuer : public Issuer {
 public:
  authorityIssuer(endpointDeps d, Logf logf) : d_(std::move(d)), logf_(std::move(logf)) {}
  void Issue(ossl::X509ReqPtr csr, std::vector<std::string> names, Executor ex, IssueDone done) override;
  // How long between two tries of the lock; tests shorten it.
  std::chrono::milliseconds retry{100};

 private:
  friend struct issueAttempt;
  endpointDeps d_;
  Logf logf_;
  std::mutex inTurn_;  // held while one issue holds the authority lock
};

// The server for the settings; null (and no error) when the endpoint is off.
base::Result<std::shared_ptr<Server>> newACMEEndpoint(const endpointDeps& d, const Logf& logf);

// Builds and serves the endpoint when it is configured, logging why when it
// cannot; the endpoint then lives as long as the process. Once per process,
// in serve mode.
void startACMEEndpoint(const Logf& logf, const endpointDeps& d);

// startACMEEndpoint, giving the endpoint to the caller (null when it is
// off or did not start), for tests.
std::unique_ptr<Listening> serveACMEEndpoint(const Logf& logf, const endpointDeps& d);

}  // namespace acmeserver
