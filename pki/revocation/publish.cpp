#include <chrono>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/fsutil/bounded.h"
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
                           std::vector<std::string>* written, base::Made& made) const {
  auto loaded = Load();
  if (!loaded.ok()) return loaded.error();
  return publish(*loaded, a, now, force, written, made);
}

base::Error Lists::publish(State& s, const pki::Authority& a, base::Time now, bool force,
                           std::vector<std::string>* written, base::Made& made) const {
  std::vector<std::string> ignored;
  if (written == nullptr) written = &ignored;
  written->clear();
  if (auto err = fsutil::MkdirAll(fsutil::Join(Public, "crl"), 0755)) return err;
  (void)::chmod(Public.c_str(), 0755);

  const std::vector<pki::Signer> signers = a.Signers(now);
  std::vector<const pki::Signer*> due;
  for (const auto& signer : signers) {
    if (force || stale(*this, s, signer, now)) due.push_back(&signer);
  }
  // The numbers of this run are set aside before any list is written, so a
  // run that fails part-way leaves a gap and never hands out a number that
  // a served list already carries: relying parties keep the list with the
  // highest number. Only numbers set aside on disk count, so a failed
  // flush of them stops the run before any list carries one.
  if (!due.empty()) {
    State reserved = s;
    reserved.Number += static_cast<int64_t>(due.size());
    if (auto err = reserve(reserved))
      return base::Fail("setting the numbers of the next lists aside: {}", base::Cause(err));
  }
  bool changed = false;
  base::Error stopped;
  for (const pki::Signer* signer : due) {
    const int64_t number = ++s.Number;
    std::vector<Entry> entries = entriesOf(s, signer->ID);
    auto der = build(*signer, entries, number, now);
    if (!der.ok()) {
      stopped = der.error();
      break;
    }
    // A list written whose flush failed stands: it is recorded, and the
    // others are made all the same.
    if (auto err = pki::WriteFileSync(listPath(signer->ID), *der, 0644, made)) {
      stopped = err;
      break;
    }
    changed = true;
    if (signer->Current) {
      if (auto err = pki::WriteFileSync(currentPath(), *der, 0644, made)) {
        stopped = err;
        break;
      }
    }
    s.Lists[signer->ID] = Issued{.Number = number,
                                 .ThisUpdate = now,
                                 .NextUpdate = now.Add(kValidity),
                                 .Count = static_cast<int64_t>(entries.size())};
    written->push_back(signer->ID);
    made.Change(fmt::format("issued the revocation list of {}", signer->ID));
  }
  if (stopped) {
    // The lists this run did not record count as due, so the next run
    // issues them; the record is left as the numbers were set aside.
    if (!changed) return stopped;
    made.Warn(
        base::kListsUnpublished,
        base::Fail("a revocation list could not be issued: {}; it counts as due, and the next publication "
                   "(the agent's next start, cert.authority_ensure, or the daily job) issues it",
                   base::Cause(stopped)));
    return {};
  }

  std::set<std::string> signing;
  for (const auto& signer : signers) signing.insert(signer.ID);
  for (auto it = s.Lists.begin(); it != s.Lists.end();) {
    if (signing.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (!fsutil::Unlink(listPath(it->first))) {
      changed = true;
      made.Change(fmt::format("withdrew the revocation list of {}", it->first));
    }
    it = s.Lists.erase(it);
  }
  if (auto err = save(s, made)) {
    if (!changed) return err;
    made.Warn(
        base::kListsUnrecorded,
        base::Fail("the record of the revocation lists just issued could not be written: {}; they count "
                   "as due, and the next publication issues them again",
                   base::Cause(err)));
  }
  return {};
}

const base::Error ErrNotSigned = base::Error::New("the served list is not one whole list its issuer signed");

namespace {

// The list der holds when it is one whole list signed by the key of by;
// null otherwise.
ossl::X509CRLPtr signedList(const std::string& der, const pki::Cert& by) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::X509CRLPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  const bool whole = crl && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  if (!whole || X509_CRL_verify(crl.get(), X509_get0_pubkey(by.get())) != 1) return nullptr;
  return crl;
}

base::Result<Served> readSigned(const std::string& path, const pki::Cert& by) {
  ossl::ClearErrorOnReturn guard;
  auto der = fsutil::ReadBounded(path, fsutil::kMaxOwnList);
  if (!der.ok()) return der.error();
  ossl::X509CRLPtr crl = signedList(*der, by);
  if (!crl) return base::Fail("{}: {}", base::Cause(ErrNotSigned), path);
  return Served{std::move(*der), std::move(crl)};
}

// The serial of one entry of a list in NormalSerial form; empty when it
// cannot be read.
std::string serialOf(const X509_REVOKED* r) {
  ossl::BNPtr bn(ASN1_INTEGER_to_BN(X509_REVOKED_get0_serialNumber(r), nullptr));
  if (!bn) return {};
  ossl::CharsPtr hex(BN_bn2hex(bn.get()));
  return hex ? NormalSerial(hex.get()) : std::string();
}

// The reason an entry of a list carries: "unspecified" when it has none,
// as RFC 5280 reads an entry without one.
std::string reasonOf(const X509_REVOKED* r) {
  ossl::ASN1EnumeratedPtr code(
      static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(r, NID_crl_reason, nullptr, nullptr)));
  if (!code) return "unspecified";
  const long n = ASN1_ENUMERATED_get(code.get());
  std::string name = reasonName(static_cast<int>(n));
  return name.empty() ? fmt::format("reason code {}", n) : name;
}

// Whether the list names serial (NormalSerial form).
bool lists(X509_CRL* crl, std::string_view serial) {
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    if (serialOf(sk_X509_REVOKED_value(revoked, i)) == serial) return true;
  }
  return false;
}

// The list's CRL number, 0 when it has none or it does not fit.
int64_t crlNumber(const X509_CRL* crl) {
  ossl::ASN1IntegerPtr n(
      static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr)));
  int64_t v = 0;
  if (!n || ASN1_INTEGER_get_int64(&v, n.get()) != 1) return 0;
  return v;
}

}  // namespace

base::Result<Served> Lists::ReadServed(const pki::Signer& signer) const {
  return readSigned(listPath(signer.ID), signer.Cert);
}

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

    // One list answers: the number, the times and the serials of the file
    // relying parties fetch, never the record's entries beside another
    // list's number.
    // The record's entries of this issuer by serial, each with whether the
    // served list names it.
    std::unordered_map<std::string_view, std::pair<const Entry*, bool>> recorded;
    for (const auto& e : s->Entries) {
      if (e.Issuer == signer.ID) recorded.emplace(e.Serial, std::pair<const Entry*, bool>{&e, false});
    }
    auto served = ReadServed(signer);
    if (served.ok()) {
      info.Number = crlNumber(served->CRL.get());
      info.ThisUpdate = pki::TimeOf(X509_CRL_get0_lastUpdate(served->CRL.get()));
      info.NextUpdate = pki::TimeOf(X509_CRL_get0_nextUpdate(served->CRL.get()));
      STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(served->CRL.get());
      for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
        const X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
        Listed l{.Serial = serialOf(r),
                 .Issuer = signer.ID,
                 .Reason = reasonOf(r),
                 .RevokedAt = pki::TimeOf(X509_REVOKED_get0_revocationDate(r)),
                 .Name = {}};
        if (auto it = recorded.find(l.Serial); it != recorded.end()) {
          l.Name = it->second.first->Name;
          it->second.second = true;
        }
        info.Revoked.push_back(std::move(l));
      }
    } else if (served.error().Is(ErrNotSigned)) {
      return base::Error::New(fmt::format("the served list {} does not read back as one {} signed",
                                          info.PublicPath, info.Issuer));
    }
    for (const auto& e : s->Entries) {
      if (e.Issuer != signer.ID) continue;
      if (auto it = recorded.find(e.Serial); it != recorded.end() && !it->second.second) {
        info.Unlisted.push_back(e.Serial);
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

bool Lists::Names(const pki::Signer& signer, std::string_view serial) const {
  std::vector<std::string> paths = {listPath(signer.ID)};
  if (signer.Current) paths.push_back(currentPath());
  for (const auto& path : paths) {
    auto served = readSigned(path, signer.Cert);
    if (!served.ok() || !lists(served->CRL.get(), serial)) return false;
  }
  return true;
}

}  // namespace revocation
