// The distrust family's rows.
#include "tools/certs/distrust.h"
#include "tools/certs/internal.h"
#include "tools/certs/params.h"

namespace tools::certs {

namespace {

// trust.distrust and trust.undistrust: they change the trust store.
template <class Fn, class Plan>
Row distrustRow(std::shared_ptr<const certcore::Certs> c, Spec spec, std::vector<Param> params, Fn fn,
                Plan planned) {
  // Both tools share distrustArgs, so the parameters passed in here are what sets their inputs
  // apart: trust.undistrust offers only the fingerprint and the two flags, though the struct has a
  // name and a pem as well.
  spec.Params = std::move(params);
  spec.AdjustSchema = certcore::closeP2Input;
  // The planners return a pair, and the row wants only the first half, the blockers and the
  // sentence. The wrapper drops the trust store's own plan; the deed makes its plan afresh when it
  // runs.
  return certcore::certRow<TrustDistrustReply>(
      c,
      certcore::Decl<distrustArgs>{
          .spec = std::move(spec),
          .changes = true,
          .needs = certcore::needsTrustWrite,
          .planned = [planned](const certcore::Certs& x,
                               const distrustArgs& a) { return planned(x, a).first; }},
      fn);
}

}  // namespace

// Each row is handed its own copy of the shared pointer. The rows are returned in the order they
// are pushed, which the header promises.
std::vector<Row> distrustRows(std::shared_ptr<const certcore::Certs> c) {
  const CertRecords& r = certRecords();
  std::vector<Row> rows;
  // The texts here describe rules kept elsewhere, so they must change together. "Exactly one of"
  // is checked by target and offered, and the refusal for the installation's own root comes from
  // the fingerprint that planDistrust and distrust pass to the trust store.
  rows.push_back(distrustRow(
      c,
      Spec{.Name = "trust.distrust",
           .Summary = "Put a certificate authority on this machine's untrusted list, so it is never trusted "
                      "here, even when the base system or a package ships it: a source on certctl's "
                      "untrusted path (so every certctl rehash keeps it untrusted) and a copy named by its "
                      "hash in /etc/ssl/untrusted, and it is taken out of /etc/ssl/certs and "
                      "/etc/ssl/cert.pem. trust.add then refuses it. Refused for this installation's own "
                      "root.",
           .When = "When an authority must not be trusted here: compromised, retired, or simply not wanted. "
                   "Ask with dry_run first.",
           .HowToFill =
               "Send exactly one of name (an authority trust.add added), fingerprint (any one trusted here) "
               "and pem, and exactly one of dry_run and confirm.",
           .Examples = {Example{"What distrusting one would do",
                                boost::json::object{{"fingerprint", "76:D4:E8:61:..."}, {"dry_run", true}}}},
           .Related = {"trust.list", "trust.undistrust"}},
      {r.nameDistrust, r.fingerprintDistrust, r.pemDistrust, r.dryRun, r.confirm}, distrust, planDistrust));
  // Offers no name or pem because planUndistrust reads neither. A fingerprint the trust store
  // cannot plan for is refused as "not-distrusted-here", which is what the last sentence of the
  // summary tells the caller.
  rows.push_back(distrustRow(
      c,
      Spec{.Name = "trust.undistrust",
           .Summary =
               "Take an authority that trust.distrust put on the untrusted list off it again: the source and "
               "the copy it wrote are removed. When the base system or a package still ships it, it is "
               "trusted again, as a rehash would; otherwise it is simply no longer listed. Only authorities "
               "distrusted with trust.distrust are taken off here.",
           .When = "When a distrust was a mistake or its reason has passed. Ask with dry_run first.",
           .HowToFill = "Send the fingerprint and exactly one of dry_run and confirm.",
           .Related = {"trust.list"}},
      {r.fingerprintUndistrust, r.dryRun, r.confirm}, undistrust, planUndistrust));
  // Built on its own because distrustRow is tied to distrustArgs and TrustDistrustReply, while
  // this tool takes no arguments and answers with a reply of its own. It is moved into the row
  // below and must not be read after that.
  Spec bundle{
      .Name = "cert.authority_bundle",
      .Summary =
          "This installation's public authority material in one tar, for removable media, to move trust to "
          "machines and devices with no route to the appliance: the root in every device format (.crt, .cer, "
          ".mobileconfig, .p7b), the current intermediate and any older one still in use, the chain, the "
          "revocation lists, and a README with the root's fingerprint, the install steps for each platform "
          "and "
          "the SHA-256 of every file. Public material only: no private key is ever in it. Changes nothing.",
      .When =
          "To carry the root and the revocation lists by hand, from the console, to an isolated machine or a "
          "device that should not fetch the root over the network.",
      .Related = {"cert.trust_bundle", "cert.crl"}};
  // Changes nothing, yet cert.preflight says whether it would go ahead.
  rows.push_back(certcore::certRow<AuthorityBundleReply>(
      c,
      certcore::Decl<NoArgs>{
          .spec = std::move(bundle),
          .planned = [](const certcore::Certs& x, const NoArgs&) { return planAuthorityBundle(x).p; }},
      [](const certcore::Certs& x, const mcp::Context* ctx, const NoArgs&) {
        // The row calls every deed with an arguments object; this one is empty, so it is dropped
        // here and authorityBundle gets only the context.
        return authorityBundle(x, ctx);
      }));
  return rows;
}

}  // namespace tools::certs
