// The server's side of the client revocation checks: the checker is made
// before listening, judges every handshake's client certificate, and is
// polled while HTTPS is served. A connection keeps its handshake's verdict
// for its requests and has its certificate judged again only once the
// lists were read anew (or the list that decided came due), so a
// certificate revoked after its handshake is refused from its next request
// on.
#include "crlcheck/checker.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/jsonio/writer.h"
#include "mcp/http/server.h"
#include "mcp/http/tls.h"

namespace mcphttp {

base::Error Server::startClientCRL() {
  std::string dir(base::TrimSpace(settings_.clientCRLDir));
  if (dir.empty()) return {};
  if (settings_.tlsCertFile.empty() || settings_.tlsKeyFile.empty()) {
    return base::Error::New(
        "mcp: clientCRLDir is set but tlsCert/tlsKey are not; client certificates are only seen by an agent "
        "that serves TLS itself, so there would be nothing to check");
  }
  bool verifiesSome = false;
  crlcheck::Options opt;
  {
    std::lock_guard lock(mu_);
    verifiesSome = optionalCAs_ != nullptr;
    // The masters' authorities name the issuers whose lists are judged as
    // they are read, and whose kept lists a restart takes back.
    if (X509_STORE* cas = ossl::Share(optionalCAs_.get()).release()) opt.Authorities.reset(cas, X509_STORE_free);
  }
  if (!verifiesSome) {
    return base::Error::New(
        "mcp: clientCRLDir is set but no client certificate is verified here (set fleetMasterCAFile); the "
        "lists would check nothing");
  }
  opt.Grace = settings_.clientCRLGrace;
  opt.KeptDir = settings_.clientCRLKeptDir;
  auto checker = crlcheck::New(dir, opt);
  if (!checker) return checker.error();
  {
    std::lock_guard lock(mu_);
    crl_ = *checker;
  }
  const int lists = (*checker)->GetStatus().Lists;
  base::Logf("mcp: client certificates are checked against the revocation lists in {} ({} {} read, grace {})",
             dir, lists, lists == 1 ? "list" : "lists", crlcheck::GraceWords((*checker)->Grace()));
  return {};
}

std::shared_ptr<crlcheck::Checker> Server::ClientCRL() const {
  std::lock_guard lock(mu_);
  return crl_;
}

void Server::withClientCRL(TLSSettings& settings) const { settings.revocation = ClientCRL(); }

std::function<void()> Server::runClientCRL() {
  auto checker = ClientCRL();
  if (!checker) return [] {};
  base::StoppingThread poller([checker](const base::StopFlag& stop) { checker->Run(stop); });
  {
    // Swapped, not assigned: assigning over a running poller would join it
    // while the lock is held.
    std::lock_guard lock(mu_);
    crlPoller_.Swap(poller);
  }
  // A poller this replaced, if any, is stopped and joined outside the lock.
  return [this] { stopClientCRL(); };
}

void Server::stopClientCRL() {
  base::StoppingThread poller;
  {
    std::lock_guard lock(mu_);
    crlPoller_.Swap(poller);
  }
  // Stopped and joined outside the lock; an empty thread does nothing.
  poller.RequestStop();
}

bool Server::refuseRevoked(const Request& r, Response& w) const {
  if (!r.tls || r.ssl == nullptr) return false;
  auto checker = ClientCRL();
  if (!checker) return false;
  base::Error err = ConnectionRevocation(r.ssl, *checker);
  if (!err) return false;
  const crlcheck::Refusal* refusal = err.As<crlcheck::Refusal>();
  std::string code =
      refusal && refusal->Code == "revoked" ? "client_certificate_revoked" : "client_certificate_refused";
  std::string reason = refusal ? refusal->Why : err.Text();
  base::Logf("mcp: {} from {}: {}", code, r.remoteAddr, base::Quote(err.Text()));
  jsonio::Writer body;
  body.BeginObject();
  body.Key("error");
  body.String(code);
  body.Key("reason");
  body.String(reason);
  body.EndObject();
  w.status = 403;
  w.Set("Content-Type", "application/json");
  w.body = body.Take() + "\n";
  return true;
}

}  // namespace mcphttp
