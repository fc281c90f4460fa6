// One kept certificate as every certificate and ACME tool answers it, and
// what that reads: the trust store's pool, the configuration files that
// name the entry, the installation's root. What cannot be read becomes a
// note, never a failure.
#include <mutex>

#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include "host/truststore/reading.h"
#include "internal/fsutil/files.h"
#include "pki/checks.h"
#include "pki/current.h"
#include "pki/material.h"
#include "tools/certcore/certs.h"

namespace tools::certcore {

std::pair<std::vector<pki::Cert>, std::string> Certs::trustedPool() const {
  // The store's reading: nothing is read again while its files are unchanged.
  return trustedPool(*cd_.trust.Current());
}

namespace {

// The pool last made and the store it was made of, held so that its address
// names it: a reading of the trust store lasts while its files are
// unchanged, and making the pool encodes every certificate in it again.
struct madePool {
  ossl::X509StorePtr store;
  std::vector<pki::Cert> certs;
};

std::mutex lastPoolMu;
std::shared_ptr<const madePool> lastPool;

}  // namespace

std::pair<std::vector<pki::Cert>, std::string> Certs::trustedPool(const truststore::Reading& reading) {
  const auto& store = reading.pool;
  if (!store) {
    return {{},
            fmt::format("this machine's trust store could not be read ({}), so no chain is judged trusted",
                        store.error().Text())};
  }
  std::shared_ptr<const madePool> last;
  {
    std::lock_guard lock(lastPoolMu);
    last = lastPool;
  }
  if (last && last->store.get() == store->get()) return {last->certs, ""};
  auto made = std::make_shared<madePool>();
  if (X509_STORE_up_ref(store->get()) == 1) made->store.reset(store->get());
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store->get());
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    if (ossl::X509Ptr shared = ossl::Share(x)) made->certs.push_back(pki::Cert::Adopt(std::move(shared)));
  }
  if (made->store) {
    std::lock_guard lock(lastPoolMu);
    lastPool = made;
  }
  return {made->certs, ""};
}

std::pair<std::vector<std::string>, std::string> Certs::inUse(const certstore::Entry& e) const {
  if (!cd_.usage) return {{}, "where it is used could not be read: no configuration scan is set up"};
  auto files = cd_.usage->UsedBy(e.Dir);
  if (!files) return {{}, "where it is used could not be read: " + files.error().Text()};
  return {std::move(*files), ""};
}

std::vector<std::pair<std::vector<std::string>, std::string>> Certs::inUseEach(
    const std::vector<certstore::Entry>& entries) const {
  if (entries.empty()) return {};
  if (!cd_.usage) return std::vector(entries.size(), inUse(certstore::Entry{}));
  std::vector<std::string> dirs;
  dirs.reserve(entries.size());
  for (const auto& e : entries) dirs.push_back(e.Dir);
  auto each = cd_.usage->UsedByEach(dirs);
  std::vector<std::pair<std::vector<std::string>, std::string>> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (each) {
      out.emplace_back(std::move((*each)[i]), "");
    } else {
      out.emplace_back(std::vector<std::string>{}, "where it is used could not be read: " + each.error().Text());
    }
  }
  return out;
}

std::vector<pki::Cert> issuerPath(const pki::Cert& leaf, const std::vector<pki::Cert>& chain) {
  std::vector<pki::Cert> path = {leaf};
  std::vector<bool> used(chain.size(), false);
  for (bool found = true; found && !pki::SelfSigned(path.back());) {
    found = false;
    for (size_t i = 0; i < chain.size() && !found; ++i) {
      if (used[i] || chain[i] == path.back() || !pki::SignedBy(path.back(), chain[i])) continue;
      used[i] = found = true;
      path.push_back(chain[i]);
    }
  }
  return path;
}

judgedEntry Certs::judge(const std::vector<pki::Cert>& pool, const pki::Cert& installationRoot,
                         const certstore::Entry& e, base::Time at) {
  judgedEntry j;
  j.Leaf = pki::Describe(e.Leaf, at);
  for (const auto& c : e.Chain) j.Chain.push_back(pki::Describe(c, at));
  // The chain is judged along the leaf's own issuer path: after a rollover
  // chain.pem also serves the retired intermediates, which issued nothing
  // among these certificates and would leave the leaf unknown. An issued
  // certificate's chain.pem may stop at the intermediate: its root is put
  // at the end so the chain is followed all the way.
  pki::Material m;
  m.Certs = issuerPath(e.Leaf, e.Chain);
  if (installationRoot && !(m.Certs.back() == installationRoot) &&
      pki::SignedBy(m.Certs.back(), installationRoot)) {
    m.Certs.push_back(installationRoot);
  }
  j.ChainStatus = pki::CheckKept(m, e.Meta.Purpose, &pool, at).ChainStatus;
  return j;
}

CertInfo Certs::info(const std::vector<pki::Cert>& pool, const pki::Cert& installationRoot,
                     const certstore::Entry& e, const judgedEntry* judged,
                     const std::pair<std::vector<std::string>, std::string>* used) const {
  const base::Time at = now();
  CertInfo ci;
  ci.Name = e.Name;
  ci.Purpose = e.Meta.Purpose;
  ci.Source = e.Meta.Source;
  ci.Service = e.Meta.Service;
  ci.Created = Stamp(e.Meta.Created);
  ci.Renewed = Stamp(e.Meta.Renewed);
  ci.Revoked = Stamp(e.Meta.Revoked);
  if (judged != nullptr) {
    // Only the days left move between two moments of one judgement.
    ci.Certificate = judged->Leaf;
    ci.Certificate.DaysLeft = pki::DaysLeft(ci.Certificate.NotAfter, at);
    ci.Chain = judged->Chain;
    for (auto& c : ci.Chain) c.DaysLeft = pki::DaysLeft(c.NotAfter, at);
    ci.ChainStatus = judged->ChainStatus;
  } else {
    judgedEntry j = judge(pool, installationRoot, e, at);
    ci.Certificate = std::move(j.Leaf);
    ci.Chain = std::move(j.Chain);
    ci.ChainStatus = std::move(j.ChainStatus);
  }

  auto [files, note] = used != nullptr ? *used : inUse(e);
  ci.UsedBy = std::move(files);
  ci.UsageNote = std::move(note);
  ci.KeyPresent = e.KeyPresent;
  ci.Paths.Fullchain = fsutil::Join(e.Dir, certstore::kFullchainFile);
  if (e.KeyPresent) ci.Paths.Key = fsutil::Join(e.Dir, certstore::kKeyFile);
  ci.ACME = acmerenewal::acmeInfo(e);
  return ci;
}

pki::Cert Certs::installationRoot() const {
  auto a = pki::Current(cd_.authorityDir);
  return a ? (*a)->Root : pki::Cert();
}

}  // namespace tools::certcore
