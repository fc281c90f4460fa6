/*
 * Decides which stored ACME certificates are due for renewal and words the outcome. planACMERenew
 * lists the ACME entries, reads the revocations and turns each entry into a row through acmeDue;
 * acmeWould then sums the rows up in a sentence. acmeNotice words rows that ended in fallback or
 * failure. The time rules all derive from a third of the certificate's lifetime.
 */
#include "acme/renewal/renew.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pki/checks.h"

namespace acmerenewal {

bool isACME(const certstore::Entry& e) { return e.Meta.Source == "acme" && e.Meta.ACME.has_value(); }

// A 90-day certificate gives 30 days, so renewAfter falls at day 60.
std::chrono::nanoseconds renewThreshold(const pki::Cert& c) {
  return pki::NotAfter(c).Sub(pki::NotBefore(c)) / 3;
}

// The cap matters for long lifetimes, where a third would exceed kMaxFallbackWindow; shorter ones
// use their own third.
std::chrono::nanoseconds fallbackWindow(const pki::Cert& c) {
  return std::min<std::chrono::nanoseconds>(renewThreshold(c), kMaxFallbackWindow);
}

base::Time renewAfter(const pki::Cert& c) { return pki::NotAfter(c).Add(-renewThreshold(c)); }

std::optional<ACMEInfo> acmeInfo(const certstore::Entry& e) {
  if (!e.Meta.ACME) return std::nullopt;
  return ACMEInfo{.Stored = *e.Meta.ACME,
                  .RenewAfter = renewAfter(e.Leaf),
                  .Fallback = !e.Meta.ACME->FallbackSince.IsZero()};
}

// The order of the tests is the rule: a revoked certificate or one without its key is kept even
// when asked for, while asking overrides the dates. One holding a fallback certificate is due
// however much life that has left.
std::pair<bool, std::string> acmeDue(base::Time now, bool asked, const certstore::Entry& e,
                                     const Revocations& revoked) {
  if (revoked.Revokes(e)) return {false, "revoked"};
  if (!e.KeyPresent) return {false, "its key is not on this machine"};
  if (asked) return {true, "asked for"};
  if (e.Meta.ACME && !e.Meta.ACME->FallbackSince.IsZero()) {
    return {true, "holding the installation authority's certificate since " +
                      base::ReplyTimeSeconds(e.Meta.ACME->FallbackSince) + "; asking the provider again"};
  }
  base::Time end = pki::NotAfter(e.Leaf);
  // The end itself counts as ended, and exactly a third left already counts as due.
  if (!(now < end)) return {true, "it has ended"};
  if (end.Sub(now) <= renewThreshold(e.Leaf)) return {true, "a third of its life or less is left"};
  return {false, "renewed after " + base::ReplyTimeSeconds(renewAfter(e.Leaf))};
}

// An empty name selects all ACME entries. A name that matches none gives an empty list, not an
// error.
base::Result<std::vector<certstore::Entry>> acmeEntries(const certstore::Store& store,
                                                        const std::string& name) {
  auto listing = store.List();
  if (!listing) return listing.error();
  std::vector<certstore::Entry> out;
  for (auto& e : listing->Entries) {
    if (!isACME(e) || (!name.empty() && e.Name != name)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

bool isACMEEntry(const certstore::Store& store, const std::string& name) {
  auto e = store.Get(name);
  return e && isACME(*e);
}

std::vector<ACMERenewal> planACMERenew(Plan& p, const certstore::Store& store,
                                       const acmecert::Accounts& accounts, const std::string& revocationDir,
                                       const std::string& name, bool force, base::Time now) {
  auto entries = acmeEntries(store, name);
  if (!entries) {
    p.block("unreadable", "the store: {}", entries.error().Text());
    return {};
  }
  // As the authority's planner blocks: no entry could be known not to be
  // revoked.
  auto revoked = ReadRevocations(revocationDir);
  // Unreadable revocations stop the whole plan, since acmeDue needs them to judge each entry.
  if (!revoked) {
    p.block("revocation-unreadable", "{}", revoked.error().Text());
    return {};
  }
  std::vector<ACMERenewal> rows;
  for (const auto& e : *entries) {
    auto [due, reason] = acmeDue(now, force, e, *revoked);
    ACMERenewal row{.Entry = e.Name,
                    .Action = "kept",
                    .Reason = reason,
                    .SHA256 = pki::Fingerprint(e.Leaf),
                    .NotAfter = base::ReplyTimeSeconds(pki::NotAfter(e.Leaf))};
    if (due) {
      row.Action = "would-renew";
      // Reading Account through ACME relies on acmeEntries having kept only entries that hold it.
      // A missing account warns and does not block, and the row stays would-renew.
      if (auto acct = accounts.Get(e.Meta.ACME->Account); !acct) {
        row.Error = acct.error().Text();
        p.warn("acme-account",
               "{}: {}; a failed renewal falls back to the installation authority's certificate near its end",
               e.Name, row.Error);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string acmeWould(const std::vector<ACMERenewal>& rows) {
  std::vector<std::string> due;
  for (const auto& r : rows) {
    if (r.Action == "would-renew") due.push_back(r.Entry);
  }
  if (due.empty()) return fmt::format("none of the {} ACME certificates is due", rows.size());
  return fmt::format(
      "ask the provider again for {} with the same key, and reload what uses each; one that fails near its "
      "end gets the installation authority's certificate for the same names instead",
      fmt::join(due, ", "));
}

// Rows that are kept or merely planned give no notice.
std::optional<pki::Finding> acmeNotice(const ACMERenewal& row) {
  if (row.Action == "fallback") {
    return pki::Warned(
        base::kACMEFallback,
        fmt::format("{}: ACME renewal failed ({}); it now holds the installation authority's certificate "
                    "for the same names, which devices that trust this installation accept and public "
                    "clients do not; ACME is asked again daily",
                    row.Entry, row.Error));
  }
  if (row.Action == "failed") {
    return pki::Warned(base::kACMERenewalFailed,
                       fmt::format("{}: ACME renewal failed: {}", row.Entry, row.Error));
  }
  return std::nullopt;
}

// The limit applies to the text before the dots, so a shortened note can be three bytes longer
// than kMaxNoteBytes.
std::string boundedNote(std::string_view text) {
  if (text.size() <= kMaxNoteBytes) return std::string(text);
  // text is longer than this, so text[cut] is in range. If it is the third byte of a three-byte
  // UTF-8 character, the loop steps back two and drops that character whole.
  size_t cut = kMaxNoteBytes;
  // Back up to the start of a character: a cut sequence would be malformed.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace acmerenewal
