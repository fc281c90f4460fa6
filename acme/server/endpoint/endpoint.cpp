#include "acme/server/endpoint/endpoint.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "acme/server/listen/listen.h"
#include "internal/base/text.h"
#include "internal/dns/resolver.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "pki/current.h"
#include "pki/judge.h"
#include "pki/lock.h"
#include "pki/summary.h"

namespace acmeserver {

namespace {

const std::vector<std::string> kDefaultSuffixes = {"internal", "lan", "home.arpa"};

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : std::string(sep)) + i;
  return out;
}

}  // namespace

std::vector<std::string> ownNames(const std::string& fqdn, const std::string& hostname) {
  std::vector<std::string> out;
  for (const std::string& n : {fqdn, hostname}) {
    if (!n.empty()) out.push_back(base::LowerASCII(n));
  }
  return out;
}

base::Error endpointName(const std::string& name, const std::vector<std::string>& suffixes,
                         const std::set<std::string>& own) {
  if (name.starts_with("*.") || !dns::CanonicalIP(name).empty()) {
    return base::Fail("{}: this endpoint issues for single internal DNS names only, by http-01", name);
  }
  if (own.contains(name)) {
    return base::Fail("{} is a name of this appliance itself, which this endpoint never issues for", name);
  }
  for (const std::string& s : suffixes) {
    if (name.ends_with("." + acmerenewal::normalSuffix(s))) return {};
  }
  return base::Fail("{} is not under an internal suffix this endpoint issues for ({})", name,
                    joined(suffixes, ", "));
}

Policy endpointPolicy(std::vector<std::string> suffixes, const std::vector<std::string>& own) {
  std::set<std::string> set;
  for (const std::string& n : own) set.insert(base::LowerASCII(n));
  return [suffixes = std::move(suffixes), set = std::move(set)](const std::vector<std::string>& names,
                                                                std::string_view) -> base::Error {
    for (const std::string& n : names) {
      if (auto err = endpointName(n, suffixes, set)) return err;
    }
    return {};
  };
}

// One issue: tries the authority lock on a signing thread until it is free
// or 60 seconds have passed, then issues at once, under the lock. The
// issues of this process wait for one another on inTurn_, a signing at a
// time, not on the file lock: a busy file lock is another process's, worth
// a retry on the timer.
struct issueAttempt : std::enable_shared_from_this<issueAttempt> {
  issueAttempt(authorityIssuer& i, Executor ex) : issuer(i), timer(std::move(ex)) {}

  void Try() {
    std::unique_lock inTurn(issuer.inTurn_);
    auto lock = pki::Lock(issuer.d_.authorityDir, std::chrono::milliseconds(0));
    if (!lock && lock.error().Errno() == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
      inTurn.unlock();
      timer.expires_after(issuer.retry);
      timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->Try();
      });
      return;
    }
    if (!lock) {
      inTurn.unlock();
      return finish(lock.error());
    }
    base::Result<IssuedChain> got = issue();
    (*lock)();
    inTurn.unlock();
    // The certificate is described for the log once the next issue may
    // sign: the lock covers the issuance, not its record.
    if (issued && issuer.logf_) {
      issuer.logf_(fmt::format("host: certificates: acme endpoint issued {} serial={} sha256={} until {}",
                               joined(names, ","), pki::Describe(*issued, issuedAt).Serial,
                               pki::Fingerprint(*issued), base::FormatRFC3339(pki::NotAfter(*issued))));
    }
    finish(std::move(got));
  }

  base::Result<IssuedChain> issue() {
    // The authority as last read while its files are unchanged: an issuance
    // reads and parses no key or certificate of it.
    auto opened = pki::Current(issuer.d_.authorityDir);
    if (!opened) return opened.error();
    const pki::Authority* a = opened->get();
    base::Time now = issuer.d_.now();
    auto leaf = a->Issue({.CommonName = names.front(),
                          .Names = names,
                          .Purpose = pki::kPurposeServer,
                          .PublicKey = pki::Key::Share(X509_REQ_get0_pubkey(csr.get())),
                          .CRLBase = issuer.d_.crlBase,
                          .Now = now});
    if (!leaf) return leaf.error();
    issued = *leaf;
    issuedAt = now;
    // Shared, not copied: an issuance parses no certificate again.
    IssuedChain out;
    out.leaf = ossl::Share(leaf->get());
    for (const pki::Cert& c : a->ChainAt(now)) out.chain.push_back(ossl::Share(c.get()));
    return out;
  }

  void finish(base::Result<IssuedChain> r) {
    IssueDone d = std::move(done);
    done = nullptr;
    if (d) d(std::move(r));
  }

  authorityIssuer& issuer;
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + pki::kLockWait;
  ossl::X509ReqPtr csr;
  std::vector<std::string> names;
  IssueDone done;
  // What issue signed, and when, for the log.
  std::optional<pki::Cert> issued;
  base::Time issuedAt;
};

void authorityIssuer::Issue(ossl::X509ReqPtr csr, std::vector<std::string> names, Executor ex,
                            IssueDone done) {
  if (d_.unplaced) return done(d_.unplaced);
  auto a = std::make_shared<issueAttempt>(*this, std::move(ex));
  a->csr = std::move(csr);
  a->names = std::move(names);
  a->done = std::move(done);
  a->Try();
}

base::Result<std::shared_ptr<Server>> newACMEEndpoint(const endpointDeps& d, const Logf& logf) {
  const acmerenewal::acmeEndpointSettings& s = d.settings;
  if (s.Listen.empty()) return std::shared_ptr<Server>();
  if (auto err = s.check()) return err;
  std::string base = s.BaseURL;
  if (base.empty()) {
    std::string name = !d.fqdn.empty() ? d.fqdn : (d.hostname ? d.hostname() : "");
    if (name.empty())
      return base::Error::New("acme.endpoint: no baseUrl, and this machine has no name to make one from");
    base = "https://" + name + "/acme";
  }
  std::vector<std::string> suffixes = s.Suffixes.empty() ? kDefaultSuffixes : s.Suffixes;
  std::vector<std::string> own = d.ownNames;
  own.push_back("localhost");
  Options o;
  o.BaseURL = base;
  o.Issuer = std::make_shared<authorityIssuer>(d, logf);
  o.Policy = endpointPolicy(std::move(suffixes), own);
  o.HTTPGet = d.endpointGet;
  o.HTTP01Only = true;
  o.Now = d.now;
  o.Logf = logf;
  auto srv = Server::New(std::move(o));
  if (!srv) return srv.error();
  return std::shared_ptr<Server>(std::move(*srv));
}

std::unique_ptr<Listening> serveACMEEndpoint(const Logf& logf, const endpointDeps& d) {
  const std::string& listen = d.settings.Listen;
  if (listen.empty()) return nullptr;
  auto notServed = [&](const base::Error& err) {
    if (logf) logf(fmt::format("host: certificates: the ACME endpoint is not served: {}", err));
  };
  auto srv = newACMEEndpoint(d, logf);
  if (!srv) {
    notServed(srv.error());
    return nullptr;
  }
  // 10 seconds for a request's header, 30 for the whole request, 60 to
  // write the answer once it is ready (a finalization may wait a minute
  // for the authority's lock before it is).
  mcphttp::Limits limits;
  limits.header = std::chrono::seconds(10);
  limits.request = std::chrono::seconds(30);
  limits.write = std::chrono::seconds(60);
  auto l = Listening::Bind(listen, limits);
  if (!l) {
    notServed(l.error());
    return nullptr;
  }
  if (logf)
    logf(fmt::format("host: certificates: the ACME endpoint is served on {} for nginx to put at /acme/",
                     listen));
  (*l)->Serve(*srv, [logf](const base::Error& err) {
    if (logf) logf(fmt::format("host: certificates: the ACME endpoint stopped: {}", err));
  });
  return std::move(*l);
}

void startACMEEndpoint(const Logf& logf, const endpointDeps& d) {
  // Never stopped: the listener and the server end with the process, and
  // nothing of theirs runs while the process's own objects go.
  static Listening* served = serveACMEEndpoint(logf, d).release();
  (void)served;
}

}  // namespace acmeserver
