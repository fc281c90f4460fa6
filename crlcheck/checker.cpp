#include "crlcheck/checker.h"

#include <algorithm>
#include <mutex>

#include "crlcheck/folder.h"
#include "crlcheck/kept.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/ossl/ossl.h"
#include "internal/ossl/x509.h"

namespace crlcheck {

namespace {

using namespace std::chrono_literals;

base::Error refuse(std::string code, std::string serial, std::string why) {
  std::string text = "client certificate refused: " + why;
  return base::Error::WithPayload(Refusal{std::move(code), std::move(serial), std::move(why)},
                                  std::move(text));
}

// The subject's common name (the last one, when several are given).
std::string commonName(X509* cert) { return ossl::NameValue(X509_get_subject_name(cert), NID_commonName); }

// Whether the certificate names a revocation list: a distribution point
// with at least one URI among its full names.
bool namesList(X509* cert) { return !ossl::CRLURLs(cert).empty(); }

}  // namespace

Checker::Checker(Key, std::string dir, Options opt) : dir_(std::move(dir)), opt_(std::move(opt)) {
  ossl::ClearErrorOnReturn clear;
  if (opt_.Authorities) {
    ossl::X509StackPtr all(X509_STORE_get1_all_certs(opt_.Authorities.get()));
    for (int i = 0; all && i < sk_X509_num(all.get()); ++i) {
      if (ossl::X509Ptr cert = ossl::Share(sk_X509_value(all.get(), i)))
        authorities_.push_back(std::move(cert));
    }
  }
  if (!opt_.KeptDir.empty()) kept_ = std::make_unique<detail::KeptLists>(opt_.KeptDir, dir_, opt_.Logf);
}
Checker::~Checker() = default;

base::Result<std::shared_ptr<Checker>> New(std::string dir, Options opt) {
  if (base::TrimSpace(dir).empty()) return base::Error::New("crlcheck: no directory given");
  if (opt.Grace <= 0ns) opt.Grace = 24h;
  if (opt.Refresh <= 0ns) opt.Refresh = 300s;
  if (opt.Poll <= 0ns) opt.Poll = 2s;
  if (!opt.Now) opt.Now = [] { return base::Time::Now(); };
  if (!opt.Logf) opt.Logf = [](const std::string& line) { base::Log(line); };
  auto c = std::make_shared<Checker>(Checker::Key{}, std::move(dir), std::move(opt));
  if (c->kept_) {
    // The lists in force before the restart stand for their files as the
    // last reading's would: the first reading judges the folder against
    // them. No check runs before it.
    detail::FolderReading before;
    before.files = c->kept_->Load(c->opt_.Authorities.get());
    c->reading_ = std::make_shared<const detail::FolderReading>(std::move(before));
  }
  c->Reload();
  return c;
}

std::shared_ptr<const detail::FolderReading> Checker::current() const {
  std::shared_lock lock(mu_);
  return reading_;
}

void Checker::Reload() {
  std::lock_guard reloading(reloadMu_);
  std::shared_ptr<const detail::FolderReading> prev = current();
  detail::FolderReading read = detail::Read(dir_, opt_.Now(), prev.get(), authorities_);
  read.number = ++readings_;
  // Kept before it takes effect: a crash once it has cannot lose it.
  if (kept_ && !read.err && !read.overflow) kept_->Keep(read);
  auto next = std::make_shared<const detail::FolderReading>(std::move(read));
  {
    std::unique_lock lock(mu_);
    prev = std::move(reading_);
    reading_ = next;
    installed_.store(next->number, std::memory_order_release);
  }
  // Only what the last reading did not have is logged: a change to one
  // file does not repeat the problems of the others.
  std::string prevErr = prev ? prev->err.Text() : "";
  if (next->err && (!prev || prevErr != next->err.Text())) {
    opt_.Logf(fmt::format(
        "crlcheck: the revocation lists in {} cannot be read: {}; every client certificate is refused", dir_,
        next->err.Text()));
  }
  for (const auto& p : next->problems) {
    if (prev && std::find(prev->problems.begin(), prev->problems.end(), p) != prev->problems.end()) continue;
    opt_.Logf("crlcheck: " + p);
  }
}

bool Checker::Refresh() {
  auto cur = current();
  std::string fingerprint = detail::Fingerprint(dir_);
  if (cur && cur->fingerprint == fingerprint && opt_.Now().Sub(cur->readAt) < opt_.Refresh &&
      !cur->Owed(kept_ != nullptr)) {
    return false;
  }
  Reload();
  return true;
}

void Checker::Run(const base::StopFlag& stop) {
  auto next = std::chrono::steady_clock::now() + opt_.Poll;
  for (;;) {
    if (stop.WaitUntil(next)) return;
    Refresh();
    // A look that overran one or more periods does not make up for them:
    // the next look comes at the next period still ahead.
    auto now = std::chrono::steady_clock::now();
    next += opt_.Poll;
    if (next <= now) next = now + opt_.Poll;
  }
}

Verdict Checker::Judge(STACK_OF(X509) * chain) const {
  judged_.fetch_add(1, std::memory_order_relaxed);
  auto reading = current();
  Verdict v;
  v.reading = reading->number;
  v.err = judge(*reading, chain, v);
  return v;
}

bool Checker::Holds(const Verdict& v) const {
  if (installed_.load(std::memory_order_acquire) != v.reading) return false;
  return !v.deadline || (opt_.Now() > *v.deadline) == v.pastDeadline;
}

base::Error Checker::judge(const detail::FolderReading& reading, STACK_OF(X509) * chain, Verdict& v) const {
  if (chain == nullptr || sk_X509_num(chain) == 0) return {};
  ossl::ClearErrorOnReturn clear;
  X509* leaf = sk_X509_value(chain, 0);
  bool names = namesList(leaf);
  std::string serial = ossl::Decimal(X509_get0_serialNumber(leaf));
  if (reading.overflow) {
    return refuse("no-list", serial,
                  fmt::format("{} holds more than {} revocation lists, and a list not read may be the newest "
                              "of any issuer; prune it to {} lists or fewer",
                              dir_, kMaxLists, kMaxLists));
  }
  if (names && sk_X509_num(chain) < 2) {
    return refuse(
        "no-issuer", serial,
        "the certificate names a revocation list, but the handshake supplied no issuer to check that list "
        "against");
  }
  if (reading.err) {
    return refuse("no-list", serial,
                  fmt::format("the revocation lists in {} cannot be read ({})", dir_, reading.err.Text()));
  }
  // A certificate that names no list and came without its issuer has no
  // list that could be known its issuer's.
  if (sk_X509_num(chain) < 2) return {};
  X509* issuer = sk_X509_value(chain, 1);
  const detail::List* chosen = listOf(reading, leaf, issuer);
  if (chosen == nullptr && names) {
    return refuse("no-list", serial,
                  fmt::format("no revocation list issued by {} and signed by that issuer is in {}",
                              commonName(issuer), dir_));
  }
  if (chosen != nullptr) {
    // A revocation stands whatever the list's age; only a certificate that
    // names a list needs its list to be current.
    auto revoked = chosen->revoked.find(serial);
    base::Time now = opt_.Now();
    if (names && chosen->nextUpdate) {
      v.deadline = chosen->nextUpdate->Add(opt_.Grace);
      v.pastDeadline = now > *v.deadline;
    }
    if (names && !chosen->nextUpdate) {
      return refuse(
          "list-stale", serial,
          fmt::format("{} carries no next-update time, so it cannot be known current", chosen->file));
    }
    if (names && v.pastDeadline) {
      return refuse(
          "list-stale", serial,
          fmt::format("{} was due to be replaced at {} and was not, and the grace of {} has passed",
                      chosen->file, base::FormatRFC3339(*chosen->nextUpdate), GraceWords(opt_.Grace)));
    }
    if (revoked != chosen->revoked.end()) {
      return refuse("revoked", serial,
                    fmt::format("serial {} was revoked by {} at {}", serial, commonName(issuer),
                                base::FormatRFC3339(revoked->second)));
    }
  }
  return checkAuthorities(reading, chain);
}

// Each authority above the leaf is judged by its own issuer's newest list
// as a certificate that names no list is: only a revocation refuses it. A
// missing or overdue list of an authority's issuer refuses nothing, so a
// fleet that keeps no list of its root is not shut out. The anchor at the
// top has no issuer in the chain to verify a list with.
base::Error Checker::checkAuthorities(const detail::FolderReading& reading, STACK_OF(X509) * chain) const {
  for (int i = 1; i + 1 < sk_X509_num(chain); ++i) {
    X509* ca = sk_X509_value(chain, i);
    X509* above = sk_X509_value(chain, i + 1);
    const detail::List* list = listOf(reading, ca, above);
    if (list == nullptr) continue;
    std::string serial = ossl::Decimal(X509_get0_serialNumber(ca));
    if (auto it = list->revoked.find(serial); it != list->revoked.end()) {
      return refuse("revoked", serial,
                    fmt::format("the authority {} above the certificate (serial {}) was revoked by {} at {}",
                                commonName(ca), serial, commonName(above), base::FormatRFC3339(it->second)));
    }
  }
  return {};
}

const detail::List* Checker::listOf(const detail::FolderReading& reading, X509* cert, X509* issuer) const {
  // Filed as the lists were: by the issuer's name as names compare, so a
  // list that writes its issuer in another string type or letter case is
  // still found, and then counts only if that issuer signed it.
  auto it = reading.byIssuer.find(ossl::NameKey(X509_get_issuer_name(cert)));
  if (it == reading.byIssuer.end()) return nullptr;
  for (const auto& l : it->second) {
    bool first = false;
    detail::Signed verdict = l->SignedBy(issuer, &first);
    if (verdict == detail::Signed::kYes) return l.get();
    if (first) logPassedOver(*l, issuer, verdict);
  }
  return nullptr;
}

void Checker::logPassedOver(const detail::List& l, X509* issuer, detail::Signed verdict) const {
  std::string fingerprint = ossl::Fingerprint(issuer).substr(0, 12);
  if (verdict == detail::Signed::kMayNotSign) {
    opt_.Logf(fmt::format(
        "crlcheck: {} is not used for the certificates {} issued: that issuer's certificate (SHA-256 {}...) "
        "may not sign revocation lists",
        l.file, commonName(issuer), fingerprint));
    return;
  }
  opt_.Logf(fmt::format(
      "crlcheck: {} is not used for the certificates {} issued: it names that issuer, but its signature is "
      "not made with that issuer's key (certificate SHA-256 {}...)",
      l.file, commonName(issuer), fingerprint));
}

Status Checker::GetStatus() const {
  auto reading = current();
  Status s;
  s.Dir = dir_;
  if (!reading) return s;
  s.Lists = reading->Count();
  s.ReadAt = reading->readAt;
  s.Err = reading->err.Text();
  s.Problems = reading->problems;
  s.Judged = judged_.load(std::memory_order_relaxed);
  return s;
}

std::string GraceWords(std::chrono::nanoseconds d) {
  constexpr std::chrono::nanoseconds day = 24h;
  auto count = [](int64_t n, const char* unit) { return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s"); };
  if (d == day) return "one day";
  if (d % day == 0ns) return count(d / day, "day");
  if (d % 1h == 0ns) return count(d / 1h, "hour");
  return count(std::chrono::duration_cast<std::chrono::seconds>(d).count(), "second");
}

}  // namespace crlcheck
