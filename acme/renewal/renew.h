// The ACME side of renewal: which ACME entries are due, what cert.list says
// of their ACME state, and the rows and notices a renewal gives. An ACME
// entry is a store entry whose meta says source "acme" and carries an acme
// block.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "acme/client/accounts.h"
#include "acme/renewal/plan.h"
#include "acme/renewal/revoked.h"
#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "pki/cert.h"
#include "pki/certstore/store.h"
#include "pki/finding.h"

namespace acmerenewal {

// The acme member of a certificate as cert.list and acme.order describe it:
// the entry's stored acme block, shown with every member present and times
// in the tool layer's form, and what the block implies (when renewal is due,
// whether the entry is on the fallback).
struct ACMEInfo {
  certstore::ACME Stored{};
  base::Time RenewAfter{};
  bool Fallback = false;

  bool operator==(const ACMEInfo&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    using jsonio::kStampForm;
    using I = ACMEInfo;
    using S = certstore::ACME;
    return std::tuple{F("account", &I::Stored, &S::Account),
                      F("provider", &I::Stored, &S::Provider),
                      F("directory", &I::Stored, &S::Directory),
                      F("challenge", &I::Stored, &S::Challenge),
                      F("dns_provider", &I::Stored, &S::DNSProvider),
                      F("names", &I::Stored, &S::Names),
                      F("renew_after", &I::RenewAfter, kStampForm),
                      F("last_attempt", &I::Stored, &S::LastAttempt, kStampForm),
                      F("last_error", &I::Stored, &S::LastError),
                      F("fallback", &I::Fallback),
                      F("fallback_since", &I::Stored, &S::FallbackSince, kStampForm)};
  }
};

// One ACME entry's row of a renewal run or its dry run.
struct ACMERenewal {
  std::string Entry{};
  // kept, would-renew, renewed, failed, fallback, or put-back (renewed or
  // fallen back, but a service could not load it, so that the previous
  // certificate is back: SHA256 and NotAfter are that one's)
  std::string Action{};
  std::string Reason{};
  std::string SHA256{};          // the certificate held after the row
  std::string PreviousSHA256{};  // the one held before
  std::string NotAfter{};
  std::string Error{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = ACMERenewal;
    return std::tuple{F("entry", &R::Entry),
                      F("action", &R::Action),
                      F("reason", &R::Reason),
                      F("sha256", &R::SHA256),
                      F("previous_sha256", &R::PreviousSHA256),
                      F("not_after", &R::NotAfter),
                      F("error", &R::Error)};
  }
};

// The most a failure text keeps in meta.json.
inline constexpr size_t kMaxNoteBytes = 300;
// The fallback window is never longer than this.
inline constexpr std::chrono::hours kMaxFallbackWindow{24 * 7};

bool isACME(const certstore::Entry& e);

// A third of the certificate's life, truncated.
std::chrono::nanoseconds renewThreshold(const pki::Cert& c);
// How close to its end a failing renewal falls back: the threshold, at most
// seven days.
std::chrono::nanoseconds fallbackWindow(const pki::Cert& c);
// The end less the threshold.
base::Time renewAfter(const pki::Cert& c);

// The entry's ACME state; none without an acme block.
std::optional<ACMEInfo> acmeInfo(const certstore::Entry& e);

// Whether the entry is due at now, and why (or why not). asked is the
// caller's force. One that revoked says is revoked is never due, even
// asked: its key is not certified again.
std::pair<bool, std::string> acmeDue(base::Time now, bool asked, const certstore::Entry& e,
                                     const Revocations& revoked);

// The ACME entries of the store in name order, or only the one named;
// unreadable entries are left out.
base::Result<std::vector<certstore::Entry>> acmeEntries(const certstore::Store& store,
                                                        const std::string& name);

// Whether the named entry reads and is an ACME entry.
bool isACMEEntry(const certstore::Store& store, const std::string& name);

// The dry-run rows of a renewal at now, what is revoked read from the
// record in revocationDir ("" for none); a store or a record that cannot
// be read blocks the plan, an account that cannot be read warns.
std::vector<ACMERenewal> planACMERenew(Plan& p, const certstore::Store& store,
                                       const acmecert::Accounts& accounts, const std::string& revocationDir,
                                       const std::string& name, bool force, base::Time now);

// cert.renew's sentence for its planned ACME rows: which would be asked for
// again, or that none is due.
std::string acmeWould(const std::vector<ACMERenewal>& rows);

// The notice of a failed or fallen-back row; none for the others.
std::optional<pki::Finding> acmeNotice(const ACMERenewal& row);

// text, or its first 300 bytes and "..." when longer (the cut backed up to
// the start of a character).
std::string boundedNote(std::string_view text);

}  // namespace acmerenewal
