// acme.account_register and acme.account_list. Registering plans first; the
// deed plans again under the ACME lock, so two registrations of one name
// cannot both reach the authority, and the EAB MAC key is decoded, used once
// and never kept, written or returned.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "acme/client/problem.h"
#include "acme/client/solvers.h"
#include "acme/dnsprovider/credential.h"
#include "acme/renewal/renew.h"
#include "internal/base/text.h"
#include "internal/deadline/deadline.h"
#include "pki/authority.h"
#include "pki/checks.h"
#include "pki/lock.h"
#include "tools/acme/acme.h"

namespace tools::acme {

namespace {

// Opens an account at a certificate authority and lists the accounts kept on this machine.
// planRegister gathers blockers, warnings and the account that would be made, without sending or
// storing anything. registerAccount acts on that plan: a dry run ends with the terms it can fetch,
// while a confirm takes the lock, plans again, makes a key, registers and stores, in that order.
// Listing is split in two, accountListRead going to the files and accountListWhole turning what
// was read into the reply.
constexpr std::string_view kTool = "acme.account_register";

bool atext(char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(ch) != std::string_view::npos;
}

// Dot-separated runs of atext, none empty.
bool dotAtom(std::string_view s) {
  // With both ends known not to be dots, s[i + 1] in the loop stays in range: a dot at i has a
  // character after it. "a..b" fails there at i = 1.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!atext(s[i])) {
      return false;
    }
  }
  return true;
}

// A quoted local part: printable ASCII and blanks between double quotes, a
// backslash quoting the next character. Gives the length consumed, 0 when
// it is not one.
size_t quotedString(std::string_view s) {
  if (s.empty() || s.front() != '"') return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '"') return i + 1;
    if (ch == '\\') {
      // The quoted character is stepped over here, so an escaped double quote does not end the
      // string.
      if (++i >= s.size()) return 0;
      ch = s[i];
      if (!((ch >= 0x21 && ch <= 0x7e) || ch == ' ' || ch == '\t')) return 0;
      continue;
    }
    if (!((ch >= 0x21 && ch <= 0x7e) || ch == ' ' || ch == '\t')) return 0;
  }
  return 0;
}

// One addr-spec and nothing else: a dot-atom or quoted local part, "@" and
// a dot-atom domain. No display name, angle brackets, comments or blanks
// around it.
bool plainAddress(std::string_view s) {
  // These characters are refused anywhere, even inside quotes where quotedString would take them,
  // so "a,b"@example.org fails too.
  if (s.size() > 254 || s.find_first_of(",;<>") != std::string_view::npos) return false;
  size_t at;
  if (size_t q = quotedString(s); q > 0) {
    // The length consumed is also the index just past the closing quote: "jo doe"@example.org
    // gives 8, where the "@" must be.
    at = q;
    if (at >= s.size() || s[at] != '@') return false;
  } else {
    at = s.rfind('@');
    if (at == std::string_view::npos || !dotAtom(s.substr(0, at))) return false;
  }
  // With "@" as the last character this substr is empty, not out of range, and dotAtom refuses it.
  return dotAtom(s.substr(at + 1));
}

// The account's directory: the provider's own, or for custom the argument.
std::string planDirectory(plan& p, const std::string& directory, const acmecert::Provider& row) {
  if (row.ID == "custom") {
    if (directory.empty()) {
      p.block("no-directory", "provider custom needs directory: the server's directory URL");
      return "";
    }
    // The address is returned even when it is blocked, so the plan's sentence can still show what
    // was asked for.
    if (auto err = acmecert::CheckDirectory(directory)) p.blockers.push_back({"bad-directory", err.Text()});
    return directory;
  }
  if (!directory.empty()) {
    p.block("stray-directory", "directory is for provider custom; {}'s is {}", row.ID, row.Directory);
  }
  return row.Directory;
}

// Adds at most one blocker. In a check the key must not be sent and eab_hmac_given speaks for it;
// otherwise only the key itself counts and eab_hmac_given is not looked at.
void planEAB(plan& p, bool check, const acmecert::Provider& row, const acmeArgs& a) {
  if (check && !a.EABHMAC.empty()) {
    p.block("eab-key-in-check",
            "the EAB MAC key is sent only with confirm: true; in a dry run or cert.preflight send "
            "eab_hmac_given: true instead");
    return;
  }
  const bool announced = check ? a.EABHMACGiven : !a.EABHMAC.empty();
  const bool kid = !a.EABKeyID.empty();
  // Past this point both halves are there or neither is, so kid alone tells whether a binding was
  // asked for.
  if (kid != announced) {
    p.block(
        "eab-half",
        "send both eab_kid and eab_hmac (eab_hmac_given: true in a dry run or cert.preflight), or neither");
    return;
  }
  if (kid) {
    if (a.EABKeyID.size() > 256 || a.EABHMAC.size() > 512 ||
        a.EABKeyID.find_first_of(" \t\r\n\"") != std::string::npos) {
      p.block("bad-eab", "eab_kid or eab_hmac is longer than a provider gives, or has spaces");
      return;
    }
    if (!check) {
      // Decoded only to turn a malformed key into a blocker before anything is sent;
      // registerAccount decodes again when it needs the bytes.
      if (auto key = acmecert::DecodeEABKey(a.EABHMAC); !key) {
        p.blockers.push_back({"bad-eab", key.error().Text()});
      }
    }
    return;
  }
  // Reached only without a binding. One sent to a provider that does not demand it has been let
  // through above.
  if (row.EAB) {
    p.block("eab-needed",
            "{} needs external account binding: send eab_kid and eab_hmac from the account on its site",
            row.Title);
  }
}

}  // namespace

// Serves planned accounts as well as stored ones; a planned one has no creation time yet, which
// comes out as an empty text.
ACMEAccountInfo accountInfo(const acmecert::Account& a) {
  return ACMEAccountInfo{.Name = a.Name,
                         .Provider = a.Provider,
                         .Directory = a.Directory,
                         .Staging = a.Staging,
                         .Email = a.Email,
                         .URI = a.URI,
                         .Created = Stamp(a.Created),
                         .EAB = a.EAB,
                         .TermsOfService = a.TermsOfService,
                         .KeyType = a.KeyType};
}

// ACME not being set up and an unknown provider return at once with an empty account, as nothing
// further can be judged. Later blockers pile up, so a caller sees them together, and their order
// matters because the tests look at the first. Callers must check p.blockers before using the
// account.
std::pair<plan, acmecert::Account> planRegister(const Certs& c, bool check, const acmeArgs& a) {
  plan p;
  certcore::dryOrConfirm(p, a.dryRunAndConfirm());
  if (auto err = c.acmeAvailable()) {
    p.offered = false;
    p.blockers.push_back({"not-offered", err.Text()});
    return {std::move(p), {}};
  }
  auto row = acmecert::Lookup(a.Provider);
  if (!row) {
    p.block("bad-provider", "provider {} is not one of {}", base::QuoteN(a.Provider, 40),
            fmt::join(acmecert::ProviderIDs(), ", "));
    return {std::move(p), {}};
  }
  acmecert::Account acct;
  // Without a name the provider's ID is used, so a second letsencrypt account has to be given a
  // name of its own.
  acct.Name = a.Name.empty() ? a.Provider : a.Name;
  acct.Provider = row->ID;
  acct.Staging = row->Staging;
  acct.Email = a.Email;
  acct.EAB = !a.EABKeyID.empty();

  const auto& accounts = c.cd().acme.accounts;
  if (auto err = acmecert::CheckAccountName(acct.Name)) {
    p.blockers.push_back({"bad-name", err.Text()});
  } else if (accounts.Exists(acct.Name)) {
    p.block("exists", "an ACME account named {} is registered here already; name this one otherwise",
            acct.Name);
  }
  acct.Directory = planDirectory(p, a.Directory, *row);
  if (!a.Email.empty() && !plainAddress(a.Email)) {
    p.block("bad-email", "email {} is not one plain address", base::QuoteN(a.Email, 80));
  }
  planEAB(p, check, *row, a);
  if (!a.AgreeTOS) {
    p.block("terms-not-agreed",
            "registering accepts the provider's terms of service; read them (a dry run says where) and send "
            "agree_tos: true");
  }
  if (row->Staging)
    p.warn("staging", "{} is a test directory: its certificates are trusted by nothing", row->Title);
  if (!row->Notes.empty() && row->ID != "custom") p.warn("provider-notes", "{}: {}", row->Title, row->Notes);
  p.would = fmt::format(
      "register an ACME account {} at {} ({}) with a new ECDSA P-256 key made here and kept 0600 in {}{}; "
      "nothing is sent until confirm",
      acct.Name, row->Title, acct.Directory, accounts.Dir,
      acct.EAB ? ", bound to the provider's account by EAB (the MAC key is used once and not kept)" : "");
  return {std::move(p), std::move(acct)};
}

// Journals a failure to register or to store. A lock that cannot be had or a key that cannot be
// made returns its error with no entry.
base::Result<ACMERegisterReply> registerAccount(const Certs& c, const mcp::Context* ctx, const acmeArgs& a) {
  auto [p, acct] = planRegister(c, a.DryRun, a);
  if (!p.blockers.empty()) {
    // A plain dry run gets its refusal straight back. Any other refused call, both flags at once
    // included, goes through c.refuse, which journals it.
    if (a.DryRun && !a.Confirm) return p.refusal();
    return c.refuse(ctx, kTool, acct.Name, p);
  }
  ACMERegisterReply out{.Agent = c.reporter(),
                        .DryRun = a.DryRun,
                        .Would = p.would,
                        .Account = accountInfo(acct),
                        .Warnings = p.warnings};
  // The whole call, the lock wait included, ends within the limit.
  const auto limit = deadline::Context::WithTimeout(deadline::Context(), acmeRegisterLimit);
  const acmecert::Client& client = c.cd().acme.client;

  // If the terms cannot be read the plan still holds, so the reply carries a warning and empty
  // terms, not an error.
  if (a.DryRun) {
    auto terms = client.TermsOf(limit, acct.Directory);
    if (!terms) {
      out.Warnings.push_back({"directory-unreachable", "the directory could not be read now: " +
                                                           acmerenewal::boundedNote(terms.error().Text())});
    } else {
      out.TermsOfService = terms->TermsOfService;
    }
    return out;
  }

  const auto& accounts = c.cd().acme.accounts;
  const auto wait = c.cd().acmeLockWait;
  // The wait is cut to what the call's limit has left. unlock must live to the end of the
  // function, so that the second plan, the registration and accounts.Add fall under one lock.
  auto unlock = pki::Lock(accounts.Dir, std::min(wait, limit.Left(wait)));
  if (!unlock) return unlock.error();
  // The dry run has returned by now, so check is false. Both p and acct are replaced, and the
  // steps below must use these, not what was seen before the wait.
  std::tie(p, acct) = planRegister(c, false, a);
  if (!p.blockers.empty()) return c.refuse(ctx, kTool, acct.Name, p);

  auto key = pki::NewServiceKey();
  if (!key) return key.error();
  acmecert::Registration r{
      .Directory = acct.Directory, .Key = *key, .Email = a.Email, .AgreeTerms = a.AgreeTOS};
  if (!a.EABKeyID.empty()) {
    auto mac = acmecert::DecodeEABKey(a.EABHMAC);
    if (!mac) return mac.error();  // the plan has proved it decodes
    r.EABKeyID = a.EABKeyID;
    r.EABMACKey = std::move(*mac);
  }
  auto registered = client.Register(limit, r);
  // Dropped from r before the outcome is looked at, so the failure path and the storing below both
  // run without it.
  r.EABMACKey = base::Secret();
  if (!registered) {
    // Nothing is written here; an account the authority may have made
    // without answering has no key anywhere, and a repeat makes another.
    base::Error err = base::Unchanged(base::Error::Wrap(
        "registering at " + acct.Directory + ": " + acmecert::Problem(registered.error()).Line,
        {registered.error()}));
    c.journal(ctx, kTool, acct.Name, "failed", err, "");
    return err;
  }
  // The plan could not know these four fields; they must be set before Add stores the account.
  acct.URI = registered->AccountURL;
  acct.TermsOfService = registered->TermsOfService;
  acct.Created = c.now();
  acct.KeyType = pki::KeyDescription(key->get());
  base::Made made;
  // Storing has to follow registering, since the account URL comes with the answer. Warnings
  // gathered in made go into the error here or into the reply below.
  if (base::Error failed = accounts.Add(acct, *key, made)) {
    // The account exists at the authority, but its key was never kept
    // here, so nothing can use it: the call changed nothing on this
    // machine, and a repeat registers a new account with a new key.
    base::Error err = base::Unchanged(
        base::Fail("registered {} at {}, but keeping it here failed: {}; without its key that account cannot "
                   "be used, and repeating the call registers another with a new key{}",
                   acct.URI, acct.Directory, base::Cause(failed),
                   made.Warnings.empty() ? "" : "; " + made.WarningText()));
    c.journal(ctx, kTool, acct.Name, "failed", err, "");
    return err;
  }
  c.journalDone(ctx, kTool, acct.Name, made, fmt::format("provider={} eab={} ", acct.Provider, acct.EAB));
  out.Account = accountInfo(acct);
  out.TermsOfService = registered->TermsOfService;
  for (auto& w : WarningsOf(made)) out.Warnings.push_back(std::move(w));
  return out;
}

// Fails only when ACME is not set up or the accounts as a whole cannot be read. Trouble with a
// credential file, the webroot or the configuration goes into the reply as text, so the rest can
// still be seen.
base::Result<accountListFrom> accountListRead(const Certs& c) {
  if (auto err = c.acmeAvailable()) return err;
  const acmerenewal::acmeDeps& w = c.cd().acme;
  auto listed = w.accounts.Current();
  if (!listed) return listed.error();
  accountListFrom read{.accounts = std::move(*listed),
                       .rest = {.Agent = c.reporter(), .Webroot = w.webroot, .ConfigProblem = w.configNote}};
  ACMEAccountListReply& out = read.rest;
  for (const auto& cfg : w.dns) {
    base::Error err = dnsprovider::CheckCredential(cfg);
    out.DNSProviders.push_back({.Name = cfg.Name,
                                .Type = cfg.Type,
                                .Zones = cfg.Zones,
                                .CredentialFile = cfg.CredentialFile,
                                .CredentialProblem = err ? err.Text() : ""});
  }
  if (auto err = acmecert::Webroot(w.webroot).Available()) out.WebrootProblem = err.Text();
  return read;
}

// Works from one read without going back to the account files. rest is copied, so read stays
// whole. Accounts that could not be read go to a list of their own with the reason.
ACMEAccountListReply accountListWhole(const accountListFrom& read) {
  ACMEAccountListReply out = read.rest;
  for (const auto& acct : read.accounts->Accounts) out.Accounts.push_back(accountInfo(acct));
  // The map keeps its names in byte order already.
  for (const auto& [name, err] : read.accounts->Bad) out.Unreadable.push_back({name, err.Text()});
  out.Providers = acmecert::Providers();
  out.Challenges = {"http-01", "dns-01"};
  return out;
}

}  // namespace tools::acme
