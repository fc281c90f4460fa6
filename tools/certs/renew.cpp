// cert.renew and cert.authority_rollover. Both plan without a lock and hand
// a fresh configuration to the renewal engine, which plans again under the
// authority lock; neither ever makes an authority. cert.renew then renews
// the ACME certificates that are due, after the engine has let go of the
// authority lock (a fallback takes it again inside the ACME lock).
#include "tools/certs/renew.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "internal/deadline/deadline.h"
#include "internal/ossl/ossl.h"
#include "pki/certstore/store.h"
#include "tools/certs/acme_run.h"

namespace tools::certs {

namespace {

installca::Config renewConfig(const certcore::Certs& c, const certcore::p2Args& a) {
  installca::Config cfg = ensureConfig(c);
  cfg.Create = false;
  cfg.Name = a.Name;
  cfg.Force = a.Force;
  return cfg;
}

installca::Config rolloverConfig(const certcore::Certs& c) {
  installca::Config cfg = ensureConfig(c);
  cfg.Create = false;
  cfg.Rollover = true;
  return cfg;
}

// The planned subject in the one-line form a certificate with it shows.
std::string subjectText(const pki::Subject& s) {
  ossl::ClearErrorOnReturn guard;
  ossl::X509NamePtr name(X509_NAME_new());
  if (!name) return {};
  auto add = [&](int nid, const std::string& v) {
    X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()),
                               -1, 0);
  };
  for (const auto& o : s.Organization) add(NID_organizationName, o);
  for (const auto& ou : s.OrganizationalUnit) add(NID_organizationalUnitName, ou);
  if (!s.CommonName.empty()) add(NID_commonName, s.CommonName);
  return pki::NameText(name.get());
}

}  // namespace

std::string acmeJournal(const std::vector<ACMERenewal>& rows) {
  std::vector<std::string> done;
  for (const auto& r : rows) {
    if (r.Action != "kept") done.push_back(r.Entry + ":" + r.Action);
  }
  return fmt::format("acme={} ", fmt::join(done, ","));
}

namespace {

// The planned ACME rows of name (every ACME entry when empty) into p. A
// blocker the authority's plan holds already (a revocation record that
// cannot be read blocks both) is said once.
void planACME(const certcore::Certs& c, certcore::plan& p, const certcore::p2Args& a) {
  acmerenewal::Plan ap;
  p.acme = acmerenewal::planACMERenew(ap, c.cd().store, c.cd().acme.accounts, c.cd().revocationDir, a.Name,
                                      a.Force, c.now());
  for (auto& b : ap.blockers) {
    if (std::find(p.blockers.begin(), p.blockers.end(), b) == p.blockers.end())
      p.blockers.push_back(std::move(b));
  }
  for (auto& w : ap.warnings) p.warnings.push_back(std::move(w));
}

// Whether an ACME row wrote something: a certificate, or its record of a
// failure.
bool acted(const std::vector<ACMERenewal>& rows) {
  for (const auto& row : rows) {
    if (row.Action != "kept") return true;
  }
  return false;
}

bool acmeOnly(const certcore::Certs& c, const certcore::p2Args& a) {
  return !a.Name.empty() && acmerenewal::isACMEEntry(c.cd().store, a.Name);
}

}  // namespace

std::pair<certcore::plan, installca::Plan> planRenew(const certcore::Certs& c, const certcore::p2Args& a) {
  certcore::plan p;
  certcore::dryOrConfirm(p, a);
  if (!a.Name.empty()) {
    if (auto err = certstore::CheckName(a.Name)) {
      p.blockers.push_back({"bad-name", err.Text()});
      return {std::move(p), installca::Plan{}};
    }
    if (acmeOnly(c, a)) {
      // An ACME entry is the provider's: the installation authority is not
      // consulted.
      planACME(c, p, a);
      p.would = acmerenewal::acmeWould(p.acme);
      return {std::move(p), installca::Plan{}};
    }
  }
  installca::Plan ip = installca::PlanEnsure(renewConfig(c, a));
  fromInstallca(p, ip);
  if (a.Name.empty()) {
    planACME(c, p, a);
    if (!p.acme.empty()) p.would += "; " + acmerenewal::acmeWould(p.acme);
  }
  return {std::move(p), std::move(ip)};
}

namespace {

// The warnings of a run for a reply and its journal line: the run's, then
// the reloads owed it dropped.
base::Made runWarnings(const renewal& r) {
  base::Made all = r.warnings();
  for (const auto& note : r.notes) all.Warn(kReloadDropped, base::Error::New(note));
  return all;
}

}  // namespace

base::Result<CertRenewReply> renew(const certcore::Certs& c, const mcp::Context* ctx,
                                   const certcore::p2Args& a) {
  constexpr std::string_view kTool = "cert.renew";
  auto [p, _] = planRenew(c, a);
  const std::string target = a.Name.empty() ? "all" : a.Name;
  if (!p.blockers.empty()) {
    if (a.DryRun && !a.Confirm) return p.refusal();
    return c.refuse(ctx, kTool, target, p);
  }
  renewal r;
  if (!acmeOnly(c, a)) {
    auto [ran, err] = renewRun(c, renewConfig(c, a), a.DryRun);
    if (err) {
      if (!a.DryRun) c.journal(ctx, kTool, target, "failed", err, "");
      return err;
    }
    r = std::move(ran);
  }
  CertRenewReply reply{.Agent = c.reporter(),
                       .DryRun = a.DryRun,
                       .Would = p.would,
                       .Warnings = p.warnings,
                       .ACME = std::move(p.acme)};
  if (!a.DryRun) {
    // What the run made, and what could not be done after it, in one
    // record for the journal and the reply.
    base::Made all = runWarnings(r);
    // The certificates left out when nothing else was changed.
    const base::Error leftOut = r.leftOutOnly();
    if (!a.Name.empty() && leftOut) {
      // The one certificate asked for could not be renewed, and nothing
      // else was changed: that is the answer.
      base::Error err = base::Unchanged(leftOut);
      c.journal(ctx, kTool, target, "failed", err, "");
      return err;
    }
    depsRunner runner(c.d().runner);
    auto run =
        acmerenewal::runACMERenewals(deadline::Context(), renewDepsOf(c, runner, true), a.Name, a.Force);
    if (!run) {
      if (!r.changed()) {
        base::Error err = base::Unchanged(leftOut ? base::Fail("{}; the ACME certificates: {}",
                                                               base::Cause(leftOut), base::Cause(run.error()))
                                                  : run.error());
        c.journal(ctx, kTool, target, "failed", err, r.journalFields());
        return err;
      }
      // The authority's renewals stand: the reply names them, and the ACME
      // part that could not run is a warning.
      all.Warn(base::kACMENotRun, base::Fail("the ACME certificates: {}; {}", base::Cause(run.error()),
                                             acmeNotRun(run.error())));
    } else {
      if (leftOut && !acted(run->rows) && run->made.Changes.empty()) {
        // Nor did the ACME part change anything.
        base::Error err = base::Unchanged(leftOut);
        c.journal(ctx, kTool, target, "failed", err, r.journalFields() + acmeJournal(run->rows));
        return err;
      }
      reply.ACME = std::move(run->rows);
      for (auto& o : run->reloads) r.reloads.push_back(std::move(o));
      for (auto& n : run->notices) reply.Warnings.push_back(std::move(n));
      all.Merge(std::move(run->made));
      for (const auto& note : run->notes) all.Warn(kReloadDropped, base::Error::New(note));
    }
    c.journalDone(ctx, kTool, target, all, r.journalFields() + acmeJournal(reply.ACME));
    for (auto& w : WarningsOf(all)) reply.Warnings.push_back(std::move(w));
  }
  reply.Renewals = std::move(r.services);
  reply.Reloads = std::move(r.reloads);
  return reply;
}

std::pair<certcore::plan, installca::Plan> planRollover(const certcore::Certs& c, const certcore::p2Args& a) {
  certcore::plan p;
  certcore::dryOrConfirm(p, a);
  installca::Plan ip = installca::PlanEnsure(rolloverConfig(c));
  fromInstallca(p, ip);
  return {std::move(p), std::move(ip)};
}

base::Result<CertRolloverReply> rollover(const certcore::Certs& c, const mcp::Context* ctx,
                                         const certcore::p2Args& a) {
  constexpr std::string_view kTool = "cert.authority_rollover";
  constexpr std::string_view kTarget = "authority";
  auto [p, ip] = planRollover(c, a);
  if (!p.blockers.empty()) {
    if (a.DryRun && !a.Confirm) return p.refusal();
    return c.refuse(ctx, kTool, kTarget, p);
  }
  if (!ip.Rollover) {
    // The planner blocks whenever it cannot plan the rollover asked of it.
    return base::Error::New("the rollover could not be planned; nothing was changed");
  }
  const base::Time now = c.now();
  CertRolloverReply reply{.Agent = c.reporter(),
                          .DryRun = a.DryRun,
                          .Would = p.would,
                          .Previous = pki::Describe(ip.Rollover->Previous, now),
                          .OverlapUntil = Stamp(ip.Rollover->OverlapUntil),
                          .Warnings = p.warnings};
  if (a.DryRun) {
    reply.Intermediate.Subject = subjectText(ip.Rollover->Subject);
    reply.Intermediate.CommonName = ip.Rollover->Subject.CommonName;
    reply.Intermediate.NotAfter = ip.Rollover->NotAfter;
  }
  auto [r, err] = renewRun(c, rolloverConfig(c), a.DryRun);
  if (err) {
    if (!a.DryRun) c.journal(ctx, kTool, kTarget, "failed", err, "");
    return err;
  }
  const base::Made warnings = runWarnings(r);
  if (r.report.Rollover) {
    reply.Previous = r.report.Rollover->Previous;
    reply.Intermediate = r.report.Rollover->Intermediate;
    reply.OverlapUntil = Stamp(r.report.Rollover->OverlapUntil);
  }
  if (!a.DryRun) {
    // The engine answers an error only where nothing changed: from here
    // the run made something, and what failed after it is a warning.
    c.journalDone(
        ctx, kTool, kTarget, warnings,
        fmt::format("intermediate={} previous={} ", reply.Intermediate.SHA256, reply.Previous.SHA256) +
            r.journalFields());
  }
  for (auto& w : WarningsOf(warnings)) reply.Warnings.push_back(std::move(w));
  reply.Renewals = std::move(r.services);
  reply.Reloads = std::move(r.reloads);
  return reply;
}

}  // namespace tools::certs
