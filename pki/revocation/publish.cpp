#include <chrono>
#include <set>

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/fsutil/files.h"
#include "internal/fsutil/write.h"
#include "internal/ossl/ossl.h"
#include "pki/checks.h"
#include "pki/files.h"
#include "pki/revocation/lists.h"

namespace revocation {

namespace {

// A list is issued again once less than this is left of it.
constexpr auto kRenewBefore = std::chrono::hours(84);
constexpr auto kValidity = std::chrono::seconds(604800);

bool statable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int64_t countOf(const State& s, std::string_view issuer) {
  int64_t n = 0;
  for (const auto& e : s.Entries) n += e.Issuer == issuer ? 1 : 0;
  return n;
}

bool stale(const Lists& l, const State& s, const pki::Signer& signer, base::Time now) {
  auto it = s.Lists.find(signer.ID);
  if (it == s.Lists.end() || it->second.Count != countOf(s, signer.ID)) return true;
  if (it->second.NextUpdate < now.Add(kRenewBefore)) return true;
  if (!statable(l.listPath(signer.ID))) return true;
  return signer.Current && !statable(l.currentPath());
}

}  // namespace

base::Result<std::vector<std::string>> Lists::Stale(const pki::Authority& a, base::Time now) const {
  auto s = Load();
  if (!s.ok()) return s.error();
  std::vector<std::string> out;
  for (const auto& signer : a.Signers(now)) {
    if (stale(*this, *s, signer, now)) out.push_back(signer.ID);
  }
  return out;
}

base::Error Lists::Publish(const pki::Authority& a, base::Time now, bool force,
                           std::vector<std::string>* written) const {
  std::vector<std::string> ignored;
  if (written == nullptr) written = &ignored;
  written->clear();
  auto loaded = Load();
  if (!loaded.ok()) return loaded.error();
  State& s = *loaded;
  if (auto err = fsutil::MkdirAll(fsutil::Join(Public, "crl"), 0755)) return err;
  (void)::chmod(Public.c_str(), 0755);

  const std::vector<pki::Signer> signers = a.Signers(now);
  std::vector<const pki::Signer*> due;
  for (const auto& signer : signers) {
    if (force || stale(*this, s, signer, now)) due.push_back(&signer);
  }
  // The numbers of this run are taken before any list is written, so a run
  // that fails part-way leaves a gap and never hands out a number that a
  // served list already carries: relying parties keep the list with the
  // highest number.
  if (!due.empty()) {
    State reserved = s;
    reserved.Number += static_cast<int64_t>(due.size());
    if (auto err = save(reserved)) return err;
  }
  base::Error unflushed;
  for (const pki::Signer* signer : due) {
    const int64_t number = ++s.Number;
    std::vector<Entry> entries = entriesOf(s, signer->ID);
    auto der = build(*signer, entries, number, now);
    if (!der.ok()) return der.error();
    // A list written whose flush failed stands: it is recorded, and the
    // others are made all the same.
    auto keep = [&unflushed](base::Error err) {
      if (!fsutil::IsUnflushed(err)) return err;
      if (!unflushed) unflushed = std::move(err);
      return base::Error();
    };
    if (auto err = keep(pki::WriteFileSync(listPath(signer->ID), *der, 0644))) return err;
    if (signer->Current) {
      if (auto err = keep(pki::WriteFileSync(currentPath(), *der, 0644))) return err;
    }
    s.Lists[signer->ID] = Issued{.Number = number,
                                 .ThisUpdate = now,
                                 .NextUpdate = now.Add(kValidity),
                                 .Count = static_cast<int64_t>(entries.size())};
    written->push_back(signer->ID);
  }

  std::set<std::string> signing;
  for (const auto& signer : signers) signing.insert(signer.ID);
  for (auto it = s.Lists.begin(); it != s.Lists.end();) {
    if (signing.count(it->first) != 0) {
      ++it;
      continue;
    }
    (void)fsutil::Unlink(listPath(it->first));
    it = s.Lists.erase(it);
  }
  if (auto err = save(s)) return err;
  return unflushed;
}

namespace {

// The list's CRL number, 0 when it has none or it does not fit.
int64_t crlNumber(const X509_CRL* crl) {
  ossl::ASN1IntegerPtr n(
      static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
  int64_t v = 0;
  if (!n || ASN1_INTEGER_get_int64(&v, n.get()) != 1) return 0;
  return v;
}

}  // namespace

base::Result<std::vector<Info>> Lists::Describe(const pki::Authority& a, std::string_view baseURL,
                                                base::Time now) const {
  ossl::ClearErrorOnReturn guard;
  auto s = Load();
  if (!s.ok()) return s.error();
  std::vector<Info> out;
  for (const auto& signer : a.Signers(now)) {
    Info info;
    info.Issuer = pki::CommonName(signer.Cert);
    info.IssuerSHA256 = pki::Fingerprint(signer.Cert);
    info.IssuerID = signer.ID;
    info.Current = signer.Current;
    info.PublicPath = "/pki/crl/" + signer.ID + ".crl";
    if (!baseURL.empty()) info.URL = pki::CRLURL(baseURL, signer.Cert);
    info.Revoked = entriesOf(*s, signer.ID);

    auto der = fsutil::ReadFile(listPath(signer.ID));
    if (der.ok()) {
      const auto* p = reinterpret_cast<const unsigned char*>(der->data());
      ossl::X509CRLPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der->size())));
      const bool whole = crl && p == reinterpret_cast<const unsigned char*>(der->data()) + der->size();
      if (!whole || X509_CRL_verify(crl.get(), X509_get0_pubkey(signer.Cert.get())) != 1) {
        return base::Error::New(fmt::format("the served list {} does not read back as one {} signed",
                                            info.PublicPath, info.Issuer));
      }
      info.Number = crlNumber(crl.get());
      info.ThisUpdate = pki::TimeOf(X509_CRL_get0_lastUpdate(crl.get()));
      info.NextUpdate = pki::TimeOf(X509_CRL_get0_nextUpdate(crl.get()));
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace revocation
