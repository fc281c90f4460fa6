// trust.add and trust.remove: thin plans and deeds over the trust store,
// which checks every change again under its own lock and undoes it when a
// step fails.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "pki/checks.h"
#include "pki/finding.h"
#include "pki/summary.h"
#include "tools/certs/internal.h"

namespace tools::certs {

namespace {

std::string subjectOf(const truststore::Certificate& c) {
  return pki::NameText(X509_get_subject_name(c.get()));
}

// The trust store's certificate as the authority's, for descriptions.
pki::Cert asPKI(const truststore::Certificate& c) {
  auto parsed = pki::ParseCertDER(c.DER());
  // An empty Cert tests false, and describe relies on that.
  return parsed ? *parsed : pki::Cert();
}

// Called once the store has already changed, so a certificate that cannot be parsed gives an empty
// summary rather than turning a finished change into an error.
pki::Summary describe(const truststore::Certificate& c, base::Time now) {
  pki::Cert cert = asPKI(c);
  return cert ? pki::Describe(cert, now) : pki::Summary{};
}

}  // namespace

// Only works out what would happen; trustAdd carries it out using p.cert. The early returns leave
// p.cert and p.would unset, so both may be used only when there are no blockers.
certcore::plan planTrustAdd(const certcore::Certs& c, const certArgs& a) {
  certcore::plan p;
  const truststore::Store& ts = c.cd().trust;
  if (!trustWritable(p, ts)) return p;
  auto m = pki::Decode("pem", a.PEM, "");
  if (!m) {
    p.block("unreadable", "{}", m.error().Text());
    return p;
  }
  // Zero certificates, several, or any key are all refused. One certificate sent with its key
  // reports "1 certificates, key true".
  if (m->Certs.size() != 1 || m->Key) {
    p.block("one-certificate", "send one certificate and no key ({} certificates, key {})", m->Certs.size(),
            static_cast<bool>(m->Key));
    return p;
  }
  const pki::Cert& cert = m->Certs[0];
  // The same DER is parsed again into the trust store's own type, which CheckAdd and Add take,
  // while cert serves the pki checks below.
  auto parsed = truststore::Certificate::FromDER(cert.DER());
  if (!parsed) {
    p.block("unreadable", "{}", parsed.error().Text());
    return p;
  }
  p.cert = std::move(*parsed);
  // There is no return here, so a blocked plan still carries its warning and the text of what
  // would be done.
  if (auto err = ts.CheckAdd(a.Name, p.cert, c.now())) p.block(trustFailure(err), "{}", err.Text());
  if (pki::SelfSigned(cert) && !pki::IsCA(cert)) {
    p.warn(
        "self-signed-leaf",
        "{} is a self-signed certificate, not an authority: this machine will trust that one certificate and "
        "nothing it signs",
        pki::CommonName(cert));
  }
  // The hash only feeds the description, so a failure shows "?" instead of blocking. N stays a
  // letter because the plan does not choose the copy's number.
  auto hash = truststore::SubjectHash(p.cert.RawSubject());
  p.would = fmt::format(
      "trust {} ({}): write {}, a copy named {}.N in {}, and a block at the end of {}; nothing else in the "
      "trust store changes",
      subjectOf(p.cert), pki::Fingerprint(cert),
      fsutil::Join(ts.ManagedDir(), "quorvane-trust-" + a.Name + ".pem"), hash ? *hash : std::string("?"),
      ts.TrustDir(), ts.Bundle());
  return p;
}

base::Result<TrustChangeReply> trustAdd(const certcore::Certs& c, const mcp::Context* ctx,
                                        const certArgs& a) {
  // The plan is made afresh for each call, so an earlier preflight reply is never relied on.
  certcore::plan p = planTrustAdd(c, a);
  if (!p.blockers.empty()) return c.refuse(ctx, "trust.add", a.Name, p);
  // One reading of the time serves both the store's check and the summary in the reply.
  const base::Time at = c.now();
  base::Made made;
  auto change = c.cd().trust.Add(a.Name, p.cert, at, made);
  if (!change) {
    c.journal(ctx, "trust.add", a.Name, "failed", change.error(), "");
    return change.error();
  }
  c.journalDone(ctx, "trust.add", a.Name, made, fmt::format("sha256={} ", truststore::Fingerprint(p.cert)));
  return TrustChangeReply{c.reporter(), a.Name, describe(p.cert, at), std::move(*change), WarningsOf(made)};
}

certcore::plan planTrustRemove(const certcore::Certs& c, const certArgs& a) {
  certcore::plan p;
  const truststore::Store& ts = c.cd().trust;
  if (!trustWritable(p, ts)) return p;
  // Looks only among authorities added through this store, so any other anchor ends as
  // not-added-here before confirm is even compared.
  auto cert = ts.Managed(a.Name);
  if (!cert) {
    p.block("not-added-here", "{}", cert.error().Text());
    return p;
  }
  p.cert = std::move(*cert);
  // The match is exact, and an omitted confirm counts as a mismatch. The plan continues, so the
  // caller can still see which certificate the name stands for.
  if (a.Confirm != a.Name) {
    p.block("confirm-mismatch",
            "confirm is {}; send the name, {}, again to say this is the authority you mean",
            base::QuoteN(a.Confirm, 80), a.Name);
  }
  // This warns without blocking: with a matching confirm the root is removed.
  if (a.Name == kInstallationRootName) {
    p.warn(
        "installation-root",
        "this is the installation's own root: programs on this machine will stop trusting its own services");
  }
  p.would = fmt::format(
      "stop trusting {} ({}): remove its copy from {} and its block from {}, renumber any later copy with "
      "the same hash, and remove its source file",
      subjectOf(p.cert), truststore::Fingerprint(p.cert), ts.TrustDir(), ts.Bundle());
  return p;
}

base::Result<TrustChangeReply> trustRemove(const certcore::Certs& c, const mcp::Context* ctx,
                                           const certArgs& a) {
  // The plan holds its own certificate, read before the removal, so the fingerprint and summary
  // below still work once the store's files are gone.
  certcore::plan p = planTrustRemove(c, a);
  if (!p.blockers.empty()) return c.refuse(ctx, "trust.remove", a.Name, p);
  base::Made made;
  auto change = c.cd().trust.Remove(a.Name, made);
  if (!change) {
    c.journal(ctx, "trust.remove", a.Name, "failed", change.error(), "");
    return change.error();
  }
  c.journalDone(ctx, "trust.remove", a.Name, made, fmt::format("sha256={} ", truststore::Fingerprint(p.cert)));
  return TrustChangeReply{c.reporter(), a.Name, describe(p.cert, c.now()), std::move(*change),
                          WarningsOf(made)};
}

}  // namespace tools::certs
