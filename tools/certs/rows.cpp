// The certificate group's table: documentation records and handlers.
#include <boost/json/object.hpp>

#include "host/root/root.h"
#include "internal/fsutil/files.h"
#include "tools/certs/authority_rows.h"
#include "tools/certs/capabilities.h"
#include "tools/certs/crl.h"
#include "tools/certs/distrust.h"
#include "tools/certs/internal.h"
#include "tools/certs/master.h"
#include "tools/certs/params.h"
#include "tools/certs/preflight.h"

namespace tools::certs {

namespace {

Spec viewSpec(std::string name, std::string summary, std::string when, std::vector<std::string> related) {
  return Spec{.Name = std::move(name),
              .Summary = std::move(summary),
              .When = std::move(when),
              .Related = std::move(related)};
}

// A store or trust tool: the record's parameters, closed.
Spec changeSpec(std::string name, std::string summary, std::string when, std::string how,
                std::vector<Param> params, std::vector<Example> examples, std::vector<std::string> related) {
  return Spec{.Name = std::move(name),
              .Summary = std::move(summary),
              .When = std::move(when),
              .HowToFill = std::move(how),
              .Params = std::move(params),
              .Examples = std::move(examples),
              .Related = std::move(related),
              .AdjustSchema = certcore::closeCertInput};
}

// What cert.capabilities and cert.preflight read of a row, without its
// handler: the meta tools' own rows are among them.
Row metaOf(const Row& r) {
  return Row{
      .spec = Spec{.Name = r.spec.Name}, .changes = r.changes, .plan = r.plan, .unavailable = r.unavailable};
}

}  // namespace

installca::Config ensureConfigOf(const certcore::certDeps& cd, base::Time now) {
  installca::Config c;
  c.AuthorityDir = cd.authorityDir;
  c.Store = cd.store;
  c.Create = true;
  c.Hostname = cd.hostname ? cd.hostname() : std::string();
  c.FQDN = cd.fqdn;
  if (cd.addresses) c.Addresses = cd.addresses();
  c.Now = now;
  c.PublicDir = cd.publicDir;
  c.RevocationDir = cd.revocationDir;
  c.CRLBase = cd.crlBase();
  return c;
}

CertAuthorityReply authorityReply(const certcore::Certs& c) {
  return CertAuthorityReply{c.reporter(), authority(c), installca::DefaultServices(),
                            installca::Names(ensureConfig(c))};
}

std::vector<Row> Rows(const deps& d, const certcore::certDeps& cd,
                      const std::vector<certcore::Joined>& joined) {
  auto c = std::make_shared<const certcore::Certs>(d, cd);
  // trust.list's reply as last encoded, kept by its row.
  auto kept = std::make_shared<KeptReply<trustListFrom>>();
  const CertRecords& r = certRecords();
  const boost::json::object pemExample{
      {"name", "web-public"},
      {"purpose", "server"},
      {"pem", "-----BEGIN CERTIFICATE-----\n...\n-----BEGIN PRIVATE KEY-----\n..."}};
  std::vector<Row> rows{
      readsOnly(certcore::certRow<CertListReply>(
          c,
          certcore::Decl<NoArgs>{
              .spec = viewSpec(
                  "cert.list",
                  "Every certificate this machine keeps to present: subject, names, issuer, validity and "
                  "days left, fingerprint, key type, chain and whether it leads to an authority this machine "
                  "trusts, whether its private key is here, where it came from, and which configuration "
                  "files use it; and this installation's own authority. Read-only. No private key is ever in "
                  "the answer.",
                  "To show a machine's certificates, to find the name the other tools take, or to see which "
                  "are near their end (days_left).",
                  {"cert.import", "cert.export", "trust.list"}),
              .needs = certcore::needsStore},
          [judged = std::make_shared<chainJudgements>(), kept = std::make_shared<KeptReply<CertListReply>>()](
              const certcore::Certs& x) { return certListReply(x, *judged, *kept); })),
      readsOnly(certcore::certRow<TrustListReply>(
          c,
          certcore::Decl<NoArgs>{
              .spec = viewSpec("trust.list",
                               "Every certificate authority this machine trusts, and every one it explicitly "
                               "does not, read from /etc/ssl/certs and /etc/ssl/untrusted: subject, "
                               "validity, fingerprint, and who put it there (base system, a package, or this "
                               "agent, with the name it was added under). Read-only.",
                               "To see what a machine trusts, before and after trust.add or trust.remove.",
                               {"trust.add", "trust.remove"}),
              .needs = certcore::needsTrustRead},
          [kept](const certcore::Certs& x) { return trustListReply(x, *kept); })),
      readsOnly(certcore::certRow<CertAuthorityReply>(
          c,
          certcore::Decl<NoArgs>{
              .spec = viewSpec(
                  "cert.authority",
                  "This installation's own certificate authority: whether it exists, its root and "
                  "intermediate, whether the root key is still on this machine, whether this machine trusts "
                  "the root, and the root certificate (public) to install on the devices and machines that "
                  "should trust this installation. Read-only.",
                  "To show the authority, or to fetch the root for an operator's device or another machine's "
                  "trust.add.",
                  {"cert.authority_ensure", "trust.add"})},
          [](const certcore::Certs& x) { return authorityReply(x); })),
      certcore::certRow<CertImportReply>(
          c,
          certcore::Decl<certArgs>{
              .spec = changeSpec(
                  "cert.import",
                  "Keep a certificate this machine will present, with its chain and private key, brought "
                  "from elsewhere: an organisation's own PKI, a public provider, or anything else. Read from "
                  "PEM, or PKCS#12 with its password. It is refused if the key does not match, the chain "
                  "cannot be followed to a root, it is expired or not yet valid, a key or signature is weak "
                  "(RSA under 2048 bits, SHA-1), it is an authority, or its key usage does not allow the "
                  "purpose.",
                  "When an operator has a certificate for this machine. To trust an authority instead, use "
                  "trust.add.",
                  "Ask cert.preflight first with the same arguments. A chain that ends at a root this "
                  "machine does not trust is kept with a warning; trust.add that root if it should be "
                  "trusted here.",
                  {r.nameNew, r.purpose, r.pemImport, r.der, r.pkcs12, r.pkcs7, r.keyPEM, r.password},
                  {Example{"Import a PEM bundle", pemExample}}, {"cert.list"}),
              .changes = true,
              .needs = certcore::needsStore,
              .planned = [](const certcore::Certs& x, const certArgs& a) { return planImport(x, a); },
              .recordFirst = true},
          [](const certcore::Certs& x, const mcp::Context* ctx, const certArgs& a) {
            return importCert(x, ctx, a);
          }),
      certcore::certRow<CertExportReply>(
          c,
          certcore::Decl<certArgs>{
              .spec = changeSpec(
                  "cert.export",
                  "A kept certificate as a file: pem (certificate and intermediates), der (the certificate), "
                  "or pkcs12 (certificate, intermediates and PRIVATE KEY, encrypted with AES-256 and PBKDF2 "
                  "under the password). The key leaves only by pkcs12 with includeKey: true and a password "
                  "of at least 12 characters, and that is written to the service log and the audit trail. "
                  "The password protects the file from whoever finds it, not from the caller: any holder of "
                  "this agent's credential can export a key, so that credential is the control (the admin UI "
                  "also requires certificates.admin).",
                  "To give a certificate to a client, or, deliberately, to move one to another machine.", "",
                  {r.nameStore, r.formatExport, r.includeKey, r.password},
                  {Example{"The certificate and chain",
                           boost::json::object{{"name", "web-public"}, {"format", "pem"}}}},
                  {"cert.list"}),
              .needs = certcore::needsStore,
              .planned = [](const certcore::Certs& x, const certArgs& a) { return planExport(x, a); },
              .recordFirst = true},
          [](const certcore::Certs& x, const mcp::Context* ctx, const certArgs& a) {
            return exportCert(x, ctx, a);
          }),
      certcore::certRow<CertDeleteReply>(
          c,
          certcore::Decl<certArgs>{
              .spec =
                  changeSpec("cert.delete",
                             "Remove a kept certificate and its private key. Refused while any configuration "
                             "names it, and "
                             "for the certificates this installation's authority keeps for its own services.",
                             "When a certificate is no longer used. confirm must be the name again.", "",
                             {r.nameStore, r.confirmName},
                             {Example{"Delete an old certificate",
                                      boost::json::object{{"name", "web-2025"}, {"confirm", "web-2025"}}}},
                             {"cert.list"}),
              .changes = true,
              .needs = certcore::needsStore,
              .planned = [](const certcore::Certs& x, const certArgs& a) { return planDelete(x, a); },
              .recordFirst = true},
          [](const certcore::Certs& x, const mcp::Context* ctx, const certArgs& a) {
            return deleteCert(x, ctx, a);
          }),
      certcore::certRow<TrustChangeReply>(
          c,
          certcore::Decl<certArgs>{
              .spec = changeSpec(
                  "trust.add",
                  "Make this machine trust a certificate authority -- a public one, an organisation's own, "
                  "another installation's root, or a self-signed certificate -- by writing it where certctl "
                  "keeps trusted anchors: a source file, a copy named by its subject hash in /etc/ssl/certs, "
                  "and a block in /etc/ssl/cert.pem. Nothing else in the trust store changes, and a later "
                  "certctl rehash keeps it. Refused for an expired or weak certificate, one in the untrusted "
                  "list, or one already trusted.",
                  "When programs on this machine must accept certificates issued by that authority.", "",
                  {r.nameTrustNew, r.pemTrust}, {}, {"trust.list"}),
              .changes = true,
              .needs = certcore::needsTrustWrite,
              .planned = [](const certcore::Certs& x, const certArgs& a) { return planTrustAdd(x, a); },
              .recordFirst = true},
          [](const certcore::Certs& x, const mcp::Context* ctx, const certArgs& a) {
            return trustAdd(x, ctx, a);
          }),
      certcore::certRow<TrustChangeReply>(
          c,
          certcore::Decl<certArgs>{
              .spec = changeSpec(
                  "trust.remove",
                  "Stop this machine trusting an authority that trust.add added: its copy, its bundle block "
                  "and its source file are removed, and nothing else. The base system's and packages' "
                  "anchors are not removed here.",
                  "When an authority added here should no longer be trusted. confirm must be the name again.",
                  "", {r.nameTrustAdded, r.confirmName}, {}, {"trust.list"}),
              .changes = true,
              .needs = certcore::needsTrustWrite,
              .planned = [](const certcore::Certs& x, const certArgs& a) { return planTrustRemove(x, a); },
              .recordFirst = true},
          [](const certcore::Certs& x, const mcp::Context* ctx, const certArgs& a) {
            return trustRemove(x, ctx, a);
          }),
  };
  // The order cert.preflight offers them in.
  rows.push_back(ensureRow(c));
  rows.push_back(masterRow(c));
  for (auto& row : authorityRows(c)) rows.push_back(std::move(row));
  for (auto& row : listRows(c)) rows.push_back(std::move(row));
  for (auto& row : distrustRows(c)) rows.push_back(std::move(row));
  std::vector<Param> joinedParams;
  for (const certcore::Joined& j : joined) {
    for (auto& row : j.rows(c)) rows.push_back(std::move(row));
    joinedParams.insert(joinedParams.end(), j.preflightParams.begin(), j.preflightParams.end());
  }

  // The meta tools read the table they belong to.
  auto table = std::make_shared<std::vector<Row>>();
  rows.push_back(capabilitiesRow(c, table));
  rows.push_back(preflightRow(c, rows, joinedParams));
  for (const auto& row : rows) table->push_back(metaOf(row));
  return rows;
}

}  // namespace tools::certs
