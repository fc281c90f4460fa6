// trust.distrust and trust.undistrust: plans over the trust store's untrusted
// list, deeds the trust store carries out under its own lock and undoes on
// failure. This installation's own root is the one fingerprint it is told
// to protect.
#include "tools/certs/distrust.h"

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/fsutil/bounded.h"
#include "internal/fsutil/files.h"
#include "pki/checks.h"
#include "pki/finding.h"
#include "pki/material.h"
#include "pki/summary.h"

namespace tools::certs {

namespace {

// The first two steps of both plans: a trust store this agent cannot change
// withdraws the tool; the dry-run rule is judged, and planning goes on.
bool offered(certcore::plan& p, const truststore::Store& ts, const distrustArgs& a) {
  if (!trustWritable(p, ts)) return false;
  // Equal flags mean that both or neither were sent. The plan is blocked but true is still
  // returned, so a caller also hears of other blockers, such as a fingerprint that is not found,
  // in the same answer.
  if (a.DryRun == a.Confirm) {
    p.block("dry-run-or-confirm",
            "send exactly one of dry_run: true (say what would be done) and confirm: true (do it)");
  }
  return true;
}

// The name belongs to the certificate and is only borrowed from OpenSSL, so it must not be freed
// here.
std::string subjectOf(const truststore::Certificate& c) {
  return pki::NameText(X509_get_subject_name(c.get()));
}

// The trust store and the pki code have certificate types of their own, so this one crosses over
// through its DER. If that does not parse, the summary is left empty and the reply still goes out.
pki::Summary describe(const truststore::Certificate& c, base::Time now) {
  auto cert = pki::ParseCertDER(c.DER());
  return cert ? pki::Describe(*cert, now) : pki::Summary{};
}

// The certificate trust.distrust means, or none after adding a blocker.
std::optional<truststore::Certificate> target(const certcore::Certs& c, certcore::plan& p,
                                              const distrustArgs& a) {
  // Each comparison counts as 0 or 1, so a name sent together with a pem gives 2 and is refused,
  // as is 0. An empty string counts as not sent.
  const int given = !a.Name.empty() + !a.Fingerprint.empty() + !a.PEM.empty();
  if (given != 1) {
    p.block("one-of-name-fingerprint-pem", "send exactly one of name, fingerprint and pem");
    return std::nullopt;
  }
  const truststore::Store& ts = c.cd().trust;
  if (!a.Name.empty()) {
    auto cert = ts.Managed(a.Name);
    if (!cert) {
      // The error text goes in as an argument and not as the format, so braces within it are not
      // read as placeholders.
      p.block("not-added-here", "{}", cert.error().Text());
      return std::nullopt;
    }
    return std::move(*cert);
  }
  if (!a.Fingerprint.empty()) {
    auto cert = ts.Find(a.Fingerprint);
    if (!cert) {
      p.block("not-found", "{}", cert.error().Text());
      return std::nullopt;
    }
    return std::move(*cert);
  }
  auto m = pki::Decode("pem", a.PEM, "");
  if (!m) {
    p.block("unreadable", "{}", m.error().Text());
    return std::nullopt;
  }
  // This also makes Certs[0] below valid. A pasted chain of two with its key is answered with "(2
  // certificates, key true)".
  if (m->Certs.size() != 1 || m->Key) {
    p.block("one-certificate", "send one certificate and no key ({} certificates, key {})", m->Certs.size(),
            static_cast<bool>(m->Key));
    return std::nullopt;
  }
  auto cert = truststore::Certificate::FromDER(m->Certs[0].DER());
  if (!cert) {
    p.block("unreadable", "{}", cert.error().Text());
    return std::nullopt;
  }
  return std::move(*cert);
}

// No authority means nothing to protect, so the list stays empty instead of carrying an empty
// fingerprint.
std::vector<std::string> protect(const std::string& rootFP) {
  if (rootFP.empty()) return {};
  return {rootFP};
}

// Fills what both tools share. AddedAs, Retrusted and Change stay at their defaults until the
// caller sets them, so a dry run shows an empty Change.
TrustDistrustReply replyOf(const certcore::Certs& c, const certcore::plan& p, const distrustArgs& a,
                           const truststore::Certificate& cert, std::string id) {
  return TrustDistrustReply{.Agent = c.reporter(),
                            .DryRun = a.DryRun,
                            .Would = p.would,
                            .Anchor = describe(cert, c.now()),
                            .ID = std::move(id),
                            .Warnings = p.warnings};
}

}  // namespace

// There are three outcomes to tell apart: a fingerprint, an empty string for no authority at all,
// and an error when there is one whose root cannot be read. Callers stop on the error, since they
// could not tell whether the root is the one being distrusted.
base::Result<std::string> installationRootFP(const certcore::Certs& c) {
  const std::string path = fsutil::Join(c.cd().authorityDir, "root.crt");
  auto data = fsutil::ReadBounded(path, fsutil::kMaxOwnFile);
  if (!data) {
    if (data.error().Errno() == ENOENT) {
      // A missing root.crt means no authority only if its directory is missing too. Otherwise the
      // authority is damaged, and answering with an empty string would drop the protection.
      if (!fsutil::Exists(c.cd().authorityDir)) return std::string();
      return base::Fail("{} is missing from an authority directory that exists", path);
    }
    return data.error();
  }
  auto certs = pki::ParseCertsPEM(*data);
  // With two certificates in the file it would be unclear which one to protect, so anything but
  // exactly one is an error.
  if (!certs || certs->size() != 1) return base::Fail("{} does not hold one certificate", path);
  return pki::Fingerprint(certs->front());
}

// On a blocker the second half of the pair is an empty plan, so callers must look at the blockers
// before they use it.
std::pair<certcore::plan, truststore::DistrustPlan> planDistrust(const certcore::Certs& c,
                                                                 const distrustArgs& a) {
  certcore::plan p;
  const truststore::Store& ts = c.cd().trust;
  if (!offered(p, ts, a)) return {std::move(p), {}};
  auto cert = target(c, p, a);
  if (!cert) return {std::move(p), {}};
  // Read before PlanDistrust, which needs the protected fingerprint to refuse the installation's
  // own root.
  auto rootFP = installationRootFP(c);
  if (!rootFP) {
    p.block("authority-unreadable",
            "this installation's root cannot be read to make sure it is not the one distrusted: {}",
            rootFP.error().Text());
    return {std::move(p), {}};
  }
  auto dp = ts.PlanDistrust(*cert, protect(*rootFP));
  if (!dp) {
    std::string id = "refused";
    // The error is told apart in this order: a root that is already on the list is
    // "already-distrusted", not "installation-root". Whatever fits neither keeps the id "refused".
    if (dp.error().Is(truststore::ErrAlreadyDistrusted)) {
      id = "already-distrusted";
    } else if (!rootFP->empty() && truststore::Fingerprint(*cert) == *rootFP) {
      id = "installation-root";
    }
    p.blockers.push_back({id, dp.error().Text()});
    return {std::move(p), {}};
  }
  // An authority not trusted at the moment can still be distrusted, so this warns and does not
  // block.
  if (dp->Copy.empty()) {
    p.warn(
        "not-trusted-now",
        "{} is not trusted here now; it is put on the untrusted list so that nothing makes it trusted later",
        cert->CommonName());
  }
  // The removals are named only where the plan found something to remove, while the two writes at
  // the end always apply. For an authority not in the bundle, without a copy and not added by
  // trust.add, the sentence lists just those two.
  std::vector<std::string> steps;
  if (dp->InBundle) steps.push_back("remove its block from " + ts.Bundle());
  if (!dp->Copy.empty()) {
    steps.push_back(fmt::format("remove {} from {} and renumber any later copy with the same hash", dp->Copy,
                                ts.TrustDir()));
  }
  if (!dp->AddedAs.empty()) steps.push_back("remove the source trust.add wrote for " + dp->AddedAs);
  steps.push_back(fmt::format(
      "write {} on certctl's untrusted path, so a rehash keeps it distrusted whatever package ships it",
      fsutil::Join(ts.UntrustSourceDir(), "quorvane-untrust-" + dp->ID + ".pem")));
  steps.push_back("write a copy named by its hash in " + ts.UntrustDir());
  p.would = fmt::format("distrust {} ({}): {}; nothing else in the trust store changes", subjectOf(*cert),
                        truststore::Fingerprint(*cert), fmt::join(steps, ", "));
  // Moved out last, since the steps and the sentence above read from dp.
  return {std::move(p), std::move(*dp)};
}

// Works from the fingerprint alone; a name or a pem in the arguments is not looked at.
std::pair<certcore::plan, truststore::UndistrustPlan> planUndistrust(const certcore::Certs& c,
                                                                     const distrustArgs& a) {
  certcore::plan p;
  const truststore::Store& ts = c.cd().trust;
  if (!offered(p, ts, a)) return {std::move(p), {}};
  auto up = ts.PlanUndistrust(a.Fingerprint);
  if (!up) {
    p.block("not-distrusted-here", "{}", up.error().Text());
    return {std::move(p), {}};
  }
  // up->Retrust chooses the ending, and undistrust copies the same flag into the reply, so the
  // sentence and the field agree.
  std::string tail =
      up->Retrust ? fmt::format(
                        "the {} source still ships it, so it is trusted again: a copy in {} and a block at "
                        "the end of {}",
                        up->Source, ts.TrustDir(), ts.Bundle())
                  : std::string(
                        "it stays untrusted by nothing and trusted by nothing: no source here ships it; "
                        "trust.add it to trust it");
  p.would = fmt::format(
      "take {} ({}) off the untrusted list: remove the source and the copy trust.distrust wrote; {}",
      subjectOf(up->Cert), truststore::Fingerprint(up->Cert), tail);
  return {std::move(p), std::move(*up)};
}

// Plans, refuses on a blocker, answers a dry run, and only then changes the trust store. Once past
// the dry run, each way out writes to the journal first, whether the deed failed or was done.
base::Result<TrustDistrustReply> distrust(const certcore::Certs& c, const mcp::Context* ctx,
                                          const distrustArgs& a) {
  constexpr std::string_view kTool = "trust.distrust";
  auto [p, dp] = planDistrust(c, a);
  // The journal names the target by the name, else by the fingerprint. For a pem it gets only the
  // word "pem", so the pasted text stays out of the journal.
  const std::string target = !a.Name.empty() ? a.Name : !a.Fingerprint.empty() ? a.Fingerprint : "pem";
  if (!p.blockers.empty()) return c.refuse(ctx, kTool, target, p);
  TrustDistrustReply reply = replyOf(c, p, a, dp.Cert, dp.ID);
  reply.AddedAs = dp.AddedAs;
  // The reply already holds the plan's sentence and warnings, and nothing has been changed up to
  // here.
  if (a.DryRun) return reply;

  // The root is read again to protect it; a root that cannot be read now
  // fails the deed rather than leave it unprotected.
  auto rootFP = installationRootFP(c);
  if (!rootFP) {
    auto err =
        base::Fail("this installation's root cannot be read to make sure it is not the one distrusted: {}",
                     base::Cause(rootFP.error()));
    c.journal(ctx, kTool, target, "failed", err, "");
    return err;
  }
  base::Made made;
  auto out = c.cd().trust.Distrust(dp.Cert, protect(*rootFP), made);
  if (out.err) {
    c.journal(ctx, kTool, target, "failed", out.err, "");
    return out.err;
  }
  c.journalDone(ctx, kTool, target, made, fmt::format("sha256={} ", truststore::Fingerprint(dp.Cert)));
  // These come from the deed itself and are added after the plan's own, which replyOf has already
  // put in.
  for (auto& w : WarningsOf(made)) reply.Warnings.push_back(std::move(w));
  reply.Change = std::move(out.change);
  return reply;
}

// Takes the same path as distrust, but without reading the root: taking an authority off the list
// cannot distrust the installation's own.
base::Result<TrustDistrustReply> undistrust(const certcore::Certs& c, const mcp::Context* ctx,
                                            const distrustArgs& a) {
  constexpr std::string_view kTool = "trust.undistrust";
  auto [p, up] = planUndistrust(c, a);
  if (!p.blockers.empty()) return c.refuse(ctx, kTool, a.Fingerprint, p);
  TrustDistrustReply reply = replyOf(c, p, a, up.Cert, up.ID);
  // Set before the dry-run return, so a dry run also tells whether the authority would be trusted
  // again.
  reply.Retrusted = up.Retrust;
  if (a.DryRun) return reply;

  base::Made made;
  auto out = c.cd().trust.Undistrust(a.Fingerprint, made);
  if (out.err) {
    c.journal(ctx, kTool, a.Fingerprint, "failed", out.err, "");
    return out.err;
  }
  c.journalDone(ctx, kTool, a.Fingerprint, made, fmt::format("sha256={} ", truststore::Fingerprint(up.Cert)));
  for (auto& w : WarningsOf(made)) reply.Warnings.push_back(std::move(w));
  reply.Change = std::move(out.change);
  return reply;
}

}  // namespace tools::certs
