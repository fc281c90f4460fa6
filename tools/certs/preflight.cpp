// cert.preflight's frame: the size cap, which family answers, and the branch
// of the certificate and trust tools. The other families answer through
// their own branches, each with its own decoding and name check.
#include "tools/certs/preflight.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/text.h"
#include "internal/jsonio/decode.h"
#include "tools/certs/acme.h"
#include "tools/certs/distrust.h"
#include "tools/certs/master.h"
#include "tools/certs/phase2.h"

namespace tools::certs {

namespace {

struct certPreflight : certArgs {
  std::string Action{};

  static constexpr auto json_fields() {
    return std::tuple_cat(certArgs::json_fields(), std::tuple{jsonio::F("action", &certPreflight::Action)});
  }
};

struct actionOnly {
  std::string Action{};

  static constexpr auto json_fields() { return std::tuple{jsonio::F("action", &actionOnly::Action)}; }
};

template <size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

constexpr std::array<std::string_view, 6> kCertTrust{"cert.import", "cert.export",  "cert.delete",
                                                     "trust.add",   "trust.remove", "cert.authority_ensure"};
constexpr std::array<std::string_view, 5> kPhase2{"cert.renew", "cert.authority_rollover", "cert.issue",
                                                  "cert.revoke", "cert.root_export_offline"};
constexpr std::array<std::string_view, 3> kDistrust{"trust.distrust", "trust.undistrust",
                                                    "cert.authority_bundle"};
constexpr std::array<std::string_view, 2> kACME{"acme.account_register", "acme.order"};

// The answer of another family, or nullopt when none answers.
std::optional<base::Result<PreflightReply>> preflightElsewhere(const Certs& c, std::string_view raw) {
  actionOnly a;
  if (jsonio::Decode(raw, a, jsonio::Mode::kLenient)) return std::nullopt;
  if (a.Action == "cert.master_intermediate") return preflightMaster(c, raw);
  if (in(kPhase2, a.Action)) return preflightPhase2(c, a.Action, raw);
  if (in(kDistrust, a.Action)) return preflightDistrust(c, a.Action, raw);
  if (in(kACME, a.Action)) return preflightACME(c, a.Action, raw);
  return std::nullopt;
}

plan planFor(const Certs& c, const certArgs& a, std::string_view action) {
  if (action == "cert.import") return c.planImport(a);
  if (action == "cert.export") return c.planExport(a);
  if (action == "cert.delete") return c.planDelete(a);
  if (action == "trust.add") return c.planTrustAdd(a);
  if (action == "trust.remove") return c.planTrustRemove(a);
  return planEnsure(c);
}

}  // namespace

base::Result<PreflightReply> preflight(const Certs& c, std::string_view raw) {
  if (raw.size() > kCertArgsLimit) {
    return base::Fail("arguments: {} bytes is more than this tool takes (at most {})", raw.size(),
                        kCertArgsLimit);
  }
  if (auto answered = preflightElsewhere(c, raw)) return std::move(*answered);

  certPreflight a;
  if (auto err = decodeStrict(raw, a)) return err;
  if (!in(kCertTrust, a.Action)) {
    return base::Fail("action: {} is not a tool this answers for; one of {}", base::QuoteN(a.Action, 80),
                        fmt::join(allPreflightActions(), ", "));
  }
  if (auto err = preflightNames(raw, certParams().at(a.Action), a.Action)) return err;
  return c.preflightReply(a.Action, planFor(c, a, a.Action));
}

Row preflightRow(std::shared_ptr<const Certs> c) {
  Spec spec{
      .Name = "cert.preflight",
      .Summary =
          "Whether a certificate or trust change would go ahead with these arguments and what it would do, "
          "without doing it. A certificate sent here is read and judged exactly as the tool would judge it. "
          "Changes nothing.",
      .When =
          "Right before cert.import, cert.export, cert.delete, trust.add, trust.remove, trust.distrust, "
          "trust.undistrust, cert.authority_ensure, cert.authority_bundle, acme.account_register, acme.order "
          "or "
          "any other change tool, with the arguments you are about to send. It never reaches an ACME "
          "provider.",
      .HowToFill = "Set action to the tool, and exactly the arguments you will give it.",
      .Params = preflightParams(),
      .AdjustSchema = closeCertPreflightInput};
  return Typed<PreflightReply>(std::move(spec), [c](std::string_view raw) -> base::Result<mcp::Reply> {
    if (c->cd().unplaced) return c->cd().unplaced;
    auto r = preflight(*c, raw);
    if (!r) return r.error();
    return mcp::Reply(std::move(*r));
  });
}

}  // namespace tools::certs
