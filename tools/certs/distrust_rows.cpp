// The distrust family's registration and its cert.preflight branch.
#include "tools/certs/distrust.h"
#include "tools/certs/phase2.h"
#include "tools/certs/preflight.h"
#include "tools/core/args.h"

namespace tools::certs {

namespace {

struct distrustPreflight : distrustArgs {
  std::string Action{};

  static constexpr auto json_fields() {
    return std::tuple_cat(distrustArgs::json_fields(),
                          std::tuple{jsonio::F("action", &distrustPreflight::Action)});
  }
};

template <class Fn>
Row distrustRow(std::shared_ptr<const Certs> c, Spec spec, Fn fn) {
  auto params = distrustParams().at(spec.Name);
  spec.Params = params;
  spec.AdjustSchema = closeP2Input;
  return TypedCtx<TrustDistrustReply>(
      std::move(spec),
      [c, fn, params](const mcp::Context& ctx, std::string_view raw) -> base::Result<mcp::Reply> {
        distrustArgs a;
        if (auto err = decodeArgs(raw, params, a)) return err;
        if (c->cd().unplaced) return c->cd().unplaced;
        auto r = fn(*c, &ctx, a);
        if (!r) return r.error();
        return mcp::Reply(std::move(*r));
      });
}

}  // namespace

base::Result<PreflightReply> preflightDistrust(const Certs& c, std::string_view tool, std::string_view raw) {
  distrustPreflight a;
  auto listed = distrustParams().find(tool);
  if (listed == distrustParams().end()) return base::Fail("{} has no preflight here", tool);
  if (auto err = decodeNamedWithAction(raw, listed->second, tool, a)) return err;
  if (tool == "trust.distrust") return c.preflightReply(tool, planDistrust(c, a).first);
  if (tool == "trust.undistrust") return c.preflightReply(tool, planUndistrust(c, a).first);
  return c.preflightReply(tool, planAuthorityBundle(c).p);
}

std::vector<Row> distrustRows(std::shared_ptr<const Certs> c) {
  std::vector<Row> rows;
  rows.push_back(distrustRow(
      c,
      Spec{.Name = "trust.distrust",
           .Summary = "Put a certificate authority on this machine's untrusted list, so it is never trusted "
                      "here, even "
                      "when the base system or a package ships it: a source on certctl's untrusted path (so "
                      "every certctl "
                      "rehash keeps it untrusted) and a copy named by its hash in /etc/ssl/untrusted, and it "
                      "is taken out "
                      "of /etc/ssl/certs and /etc/ssl/cert.pem. trust.add then refuses it. Refused for this "
                      "installation's own root.",
           .When = "When an authority must not be trusted here: compromised, retired, or simply not wanted. "
                   "Ask with "
                   "dry_run first.",
           .HowToFill =
               "Send exactly one of name (an authority trust.add added), fingerprint (any one trusted here) "
               "and pem, and exactly one of dry_run and confirm.",
           .Examples = {Example{"What distrusting one would do",
                                boost::json::object{{"fingerprint", "76:D4:E8:61:..."}, {"dry_run", true}}}},
           .Related = {"trust.list", "trust.undistrust"}},
      distrust));
  rows.push_back(distrustRow(
      c,
      Spec{.Name = "trust.undistrust",
           .Summary =
               "Take an authority that trust.distrust put on the untrusted list off it again: the source and "
               "the "
               "copy it wrote are removed. When the base system or a package still ships it, it is trusted "
               "again, "
               "as a rehash would; otherwise it is simply no longer listed. Only authorities distrusted with "
               "trust.distrust are taken off here.",
           .When = "When a distrust was a mistake or its reason has passed. Ask with dry_run first.",
           .HowToFill = "Send the fingerprint and exactly one of dry_run and confirm.",
           .Related = {"trust.list"}},
      undistrust));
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
  rows.push_back(TypedCtx<AuthorityBundleReply>(
      std::move(bundle), [c](const mcp::Context& ctx, std::string_view raw) -> base::Result<mcp::Reply> {
        NoArgs none;
        if (auto err = decodeControl(raw, none)) return err;
        if (c->cd().unplaced) return c->cd().unplaced;
        auto r = authorityBundle(*c, &ctx);
        if (!r) return r.error();
        return mcp::Reply(std::move(*r));
      }));
  return rows;
}

}  // namespace tools::certs
