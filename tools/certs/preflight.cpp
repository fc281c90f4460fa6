// cert.preflight's frame: the size cap, then the plan of the row the action
// names; each row reads its own arguments and checks their names.
#include "tools/certs/preflight.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/text.h"
#include "internal/jsonio/decode.h"
#include "tools/certs/internal.h"

namespace tools::certs {

namespace {

struct actionOnly {
  std::string Action{};

  static constexpr auto json_fields() { return std::tuple{jsonio::F("action", &actionOnly::Action)}; }
};

const Row* plannedRow(const std::vector<Row>& table, std::string_view action) {
  for (const auto& r : table) {
    if (r.plan && r.spec.Name == action) return &r;
  }
  return nullptr;
}

}  // namespace

base::Result<PreflightReply> preflight(const std::vector<Row>& table, std::string_view raw) {
  if (raw.size() > certcore::kCertArgsLimit) {
    return base::Fail("arguments: {} bytes is more than this tool takes (at most {})", raw.size(),
                      certcore::kCertArgsLimit);
  }
  actionOnly a;
  if (!jsonio::Decode(raw, a, jsonio::Mode::kLenient)) {
    if (const Row* r = plannedRow(table, a.Action)) return r->plan(raw);
  }
  // No tool answers: the arguments as the store and trust tools read them,
  // so a malformed call is told what is wrong with it first.
  certcore::WithAction<certArgs> all;
  if (auto err = decodeArgs(raw, all)) return err;
  return base::Fail("action: {} is not a tool this answers for; one of {}", base::QuoteN(all.Action, 80),
                    fmt::join(plannedActions(table), ", "));
}

Row preflightRow(std::shared_ptr<const certcore::Certs> c, const std::vector<Row>& table,
                 const std::vector<Param>& joined) {
  // Only what preflight reads of each row: its name and its plan.
  auto planned = std::make_shared<std::vector<Row>>();
  for (const auto& r : table) {
    if (r.plan) planned->push_back(Row{.spec = Spec{.Name = r.spec.Name}, .plan = r.plan});
  }
  Spec spec{
      .Name = "cert.preflight",
      .Summary =
          "Whether a certificate or trust change would go ahead with these arguments and what it would do, "
          "without doing it. A certificate sent here is read and judged exactly as the tool would judge it. "
          "Changes nothing.",
      .When =
          "Right before cert.import, cert.export, cert.delete, trust.add, trust.remove, trust.distrust, "
          "trust.undistrust, cert.authority_ensure, cert.authority_bundle, acme.account_register, acme.order "
          "or any other change tool, with the arguments you are about to send. It never reaches an ACME "
          "provider.",
      .HowToFill = "Set action to the tool, and exactly the arguments you will give it.",
      .Params = preflightParams(plannedActions(table), joined),
      .AdjustSchema = closeCertPreflightInput};
  return Typed<PreflightReply>(std::move(spec),
                               [c, planned](std::string_view raw) -> base::Result<mcp::Reply> {
                                 if (c->cd().unplaced) return c->cd().unplaced;
                                 return replyOf(preflight(*planned, raw));
                               });
}

}  // namespace tools::certs
