/*
 * Signs a fleet master's certificate request with the installation's root, in two steps: a plan
 * that collects blockers, then the signature. The handler given to certRow runs the planner
 * itself, refuses when any blocker is left, answers a dry run from the plan alone, and otherwise
 * calls the signer and journals how that went. The planner is also registered by itself, so a plan
 * can be had without signing.
 */
#include "tools/certs/master.h"

#include <fmt/format.h>

#include "pki/checks.h"
#include "pki/material.h"
#include "pki/summary.h"
#include "tools/certs/internal.h"
#include "tools/certs/params.h"

namespace tools::certs {

namespace {

constexpr std::string_view kTool = "cert.master_intermediate";

// Falls back to the bare common name when the subject cannot be built as an X.509 name.
std::string subjectText(const pki::Subject& s) {
  auto name = pki::nameOf(s);
  return name ? pki::NameText(name->get()) : s.CommonName;
}

// Reads the clock at each call, so the request to sign may carry a later Now than the one that was
// planned.
pki::MasterRequest request(const certcore::Certs& c, const masterArgs& a) {
  return pki::MasterRequest{.Name = a.Master, .CSRPEM = a.CSRPEM, .Now = c.now()};
}

// Adds exactly one blocker whatever the error. masterIntermediate counts on that: it reads the
// authority's plan as soon as no blocker stands.
void blockFrom(certcore::plan& p, const base::Error& err) {
  if (const auto* r = err.As<pki::MasterRefusal>()) {
    p.blockers.push_back({r->ID, r->Reason});
  } else {
    p.blockers.push_back({"unreadable", err.Text()});
  }
}

}  // namespace

std::pair<certcore::plan, std::optional<pki::MasterPlan>> planMaster(const certcore::Certs& c,
                                                                     const masterArgs& a) {
  certcore::plan p;
  // Equal flags mean neither or both were sent: false/false and true/true are blocked, true/false
  // and false/true pass. Planning goes on after the block, so one answer can name this and the
  // authority's refusal together.
  if (a.DryRun == a.Confirm) {
    p.block("dry-run-or-confirm",
            "send exactly one of dry_run: true (say what would be issued) and confirm: true (sign it)");
  }
  auto mp = pki::PlanMasterIntermediate(c.cd().authorityDir, request(c, a));
  if (!mp) {
    blockFrom(p, mp.error());
    return {std::move(p), std::nullopt};
  }
  p.would = fmt::format(
      "sign {}, an intermediate of path length 0 until {}, with the installation's root {}; return it, the "
      "chain and the root, and write nothing on this machine",
      subjectText(mp->Subject), Stamp(mp->NotAfter), pki::Fingerprint(mp->Root));
  return {std::move(p), std::move(*mp)};
}

base::Result<CertMasterReply> masterIntermediate(const certcore::Certs& c, const mcp::Context* ctx,
                                                 const masterArgs& a) {
  auto [p, mp] = planMaster(c, a);
  // Past this check mp holds a value, because planMaster leaves it empty only along with a
  // blocker. Exactly one flag is set too, so whatever gets beyond the dry-run return below was
  // confirmed.
  if (!p.blockers.empty()) {
    if (a.DryRun && !a.Confirm) return p.refusal();
    return c.refuse(ctx, kTool, a.Master, p);
  }
  CertMasterReply reply{.Agent = c.reporter(),
                        .DryRun = a.DryRun,
                        .Master = a.Master,
                        .Subject = subjectText(mp->Subject),
                        .NotAfter = Stamp(mp->NotAfter),
                        .Would = p.would,
                        .RootPEM = pki::CertPEM({mp->Root}),
                        .RootSHA256 = pki::Fingerprint(mp->Root)};
  if (a.DryRun) return reply;

  auto signed_ = pki::SignMasterIntermediate(c.cd().authorityDir, request(c, a));
  if (!signed_) {
    // Signing works from a request of its own and can fail though the plan passed. The journal
    // tells a refusal from another failure; the caller gets the same error either way.
    const bool refused = signed_.error().As<pki::MasterRefusal>() != nullptr;
    c.journal(ctx, kTool, a.Master, refused ? "refused" : "failed", signed_.error(), "");
    return signed_.error();
  }
  const auto& [cert, signedPlan] = *signed_;
  c.journal(ctx, kTool, a.Master, "done", {},
            fmt::format("sha256={} root={} ", pki::Fingerprint(cert), pki::Fingerprint(signedPlan.Root)));
  // The end date was planned from an earlier clock reading, so the reply now takes it, and the
  // subject, from the certificate itself.
  reply.Subject = pki::NameText(X509_get_subject_name(cert.get()));
  reply.NotAfter = Stamp(pki::NotAfter(cert));
  reply.CertificatePEM = pki::CertPEM({cert});
  reply.ChainPEM = pki::CertPEM({cert, signedPlan.Root});
  reply.IntermediateSHA256 = pki::Fingerprint(cert);
  return reply;
}

// With additionalProperties false, a misspelt argument fails schema validation instead of being
// ignored.
void closeMasterInput(boost::json::object& schema) {
  schema["additionalProperties"] = false;
  boundMasterInput(schema);
}

Row masterRow(std::shared_ptr<const certcore::Certs> c) {
  const CertRecords& r = certRecords();
  Spec spec{
      .Name = std::string(kTool),
      .Summary =
          "Sign a fleet master's certificate request with this installation's root, as a second intermediate "
          "beside the installation's own: an authority of path length 0 named \"Quorvane fleet master "
          "<master>\" (unit master), so what the master issues chains to the root already trusted and cannot "
          "itself issue. It ends five years on or with the root, whichever is sooner. Answers the "
          "intermediate, the chain (it then the root) and the root, with fingerprints; never a key. Nothing "
          "on this machine changes but the service log. Refused with no authority, without the root key on "
          "this machine (bring root.key back: it signs only intermediates), for a request that does not "
          "verify or whose key is not ECDSA P-256 or P-384, and when the root ends within 30 days.",
      .When =
          "When a fleet master is set up and needs its signing authority. Ask with dry_run: true first; sign "
          "with confirm: true.",
      .HowToFill =
          "Send the master's PEM certificate request and its name, and exactly one of dry_run and confirm.",
      .Params = {r.csrPEM, r.master, r.dryRunMaster, r.confirmMaster},
      .Examples = {Example{"What would be issued",
                           boost::json::object{{"master", "master-1"},
                                               {"csr_pem", "-----BEGIN CERTIFICATE REQUEST-----\n..."},
                                               {"dry_run", true}}}},
      .Related = {"cert.authority"},
      .AdjustSchema = closeMasterInput};
  return certcore::certRow<CertMasterReply>(
      c,
      certcore::Decl<masterArgs>{
          .spec = std::move(spec),
          .changes = true,
          .planned = [](const certcore::Certs& x, const masterArgs& a) { return planMaster(x, a).first; }},
      masterIntermediate);
}

}  // namespace tools::certs
