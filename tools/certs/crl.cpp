/*
 * Answers two questions about the installation's authority, which revocation lists it serves and
 * how a device installs its root, and declares the tools that ask them. Both handlers open the
 * authority from its directory on each call and pass its error on unchanged. The list side
 * describes the files served and turns any lag into warnings beside them; the bundle side packs
 * the root in the format asked for and adds the digests to compare. The rows built at the end
 * share one Certs, from which the handlers read their directories, clock and reporter.
 */
#include "tools/certs/crl.h"

#include "internal/base/base64.h"
#include "internal/ossl/digest.h"
#include "pki/checks.h"
#include "pki/devicetrust/installer.h"
#include "tools/certs/internal.h"
#include "tools/certs/params.h"

namespace tools::certs {

std::string sha256Hex(std::string_view data, bool upper) {
  return ossl::SHA256Hex(data, upper ? base::HexCase::kUpper : base::HexCase::kLower);
}

base::Result<CertCRLReply> crl(const certcore::Certs& c) {
  const certcore::certDeps& cd = c.cd();
  // Tested before the authority is opened, so an agent with either directory unset gets this
  // answer even when it has no authority yet.
  if (cd.revocationDir.empty() || cd.publicDir.empty()) {
    return base::Error::New(
        "revocation lists are off on this agent: it has no revocation directory or no public directory "
        "(/var/db/quorvane/pki/revocation and /var/db/quorvane/pki-public in the package)");
  }
  auto authority = pki::Open(cd.authorityDir);
  if (!authority) return authority.error();
  // One list that cannot be described fails the whole call; no partial answer is given.
  auto lists = revocation::Lists{cd.revocationDir, cd.publicDir}.Describe(*authority, cd.crlBase(), c.now());
  if (!lists) return lists.error();
  CertCRLReply reply{c.reporter(), {}, {}};
  // Taken by reference to change, since a missing URL is filled in on the list itself before the
  // lists are moved into the reply.
  for (auto& l : *lists) {
    // Without a base URL the list is still served at its path on this
    // appliance.
    if (l.URL.empty()) l.URL = "/pki/crl/" + l.IssuerID + ".crl";
    // A lagging list is still answered as it is served; the warning goes beside it and does not
    // fail the call.
    if (!l.Unlisted.empty())
      reply.Warnings.push_back(pki::Warned(base::kListsUnpublished, revocation::Lagging(l).Text()));
  }
  reply.Lists = std::move(*lists);
  return reply;
}

base::Result<TrustBundleReply> trustBundle(const certcore::Certs& c, const certcore::p2Args& a) {
  auto authority = pki::Open(c.cd().authorityDir);
  if (!authority) return authority.error();
  auto inst = devicetrust::Build(authority->Root, a.Format);
  if (!inst) return inst.error();
  // SHA256 covers the file's bytes, not their base64 text, so it differs from format to format,
  // while RootSHA256 is the certificate's own fingerprint and stays the same. A Filename of
  // quorvane-root.crt gives the PublicPath /pki/quorvane-root.crt.
  return TrustBundleReply{.Agent = c.reporter(),
                          .Format = a.Format,
                          .Filename = inst->Filename,
                          .ContentType = inst->ContentType,
                          .Base64 = base::EncodeBase64(inst->Data),
                          .SHA256 = sha256Hex(inst->Data),
                          .RootSHA256 = pki::Fingerprint(authority->Root),
                          .PublicPath = "/pki/" + inst->Filename,
                          .Signed = inst->Signed,
                          .Instructions = inst->Instructions};
}

std::vector<Row> listRows(std::shared_ptr<const certcore::Certs> c) {
  Spec crlSpec{
      .Name = "cert.crl",
      .Summary =
          "The revocation lists this appliance serves: one for each intermediate that signs one (the current "
          "one, and a retired one in its overlap), each read back from the file served and checked against "
          "its issuer, with its number, when it was made and when it is next due, its address, and every "
          "certificate it lists; a list that does not yet name a revocation the record holds is named in "
          "warnings (lists-unpublished), with what issues it. Read-only.",
      .When = "To see what is revoked, or to check a revocation took.",
      .Related = {"cert.revoke"}};
  Spec bundleSpec{
      .Name = "cert.trust_bundle",
      .Summary =
          "This installation's root certificate as a device installs it: pem (.crt) for Android, Linux, "
          "FreeBSD and Firefox; der (.cer) for Windows; mobileconfig, an Apple configuration profile for "
          "macOS, iOS and iPadOS -- unsigned, which the device says when it is installed; p7b for the "
          "Windows certificate manager. Each carries the root and nothing else, with the root's fingerprint "
          "to compare on the device, the steps to install it, and where the appliance serves the same file "
          "with no login (/pki/...). Read-only.",
      .When = "To put the installation's root on an operator's device, with no internet.",
      .Params = {certRecords().formatDevice},
      .Related = {"cert.authority"},
      .AdjustSchema = certcore::closeP2Input};
  std::vector<Row> rows;
  rows.push_back(certcore::certRow<CertCRLReply>(c, certcore::Decl<NoArgs>{.spec = std::move(crlSpec)}, crl));
  // The lambda drops the call's context, which trustBundle has no use for because it journals
  // nothing.
  rows.push_back(
      certcore::certRow<TrustBundleReply>(c, certcore::Decl<certcore::p2Args>{.spec = std::move(bundleSpec)},
                                          [](const certcore::Certs& x, const mcp::Context*,
                                             const certcore::p2Args& a) { return trustBundle(x, a); }));
  return rows;
}

}  // namespace tools::certs
