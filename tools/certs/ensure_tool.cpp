// cert.authority_ensure: the first-boot step as a tool. It acts on its first
// call; cert.preflight shows its plan, which holds blockers only: the ensure
// planner's warnings are for the renewing tools, not for this one.
#include <fmt/format.h>

#include "tools/certs/renewal.h"

namespace tools::certs {

namespace {
constexpr std::string_view kTool = "cert.authority_ensure";
constexpr std::string_view kTarget = "authority";
}  // namespace

certcore::plan planEnsure(const certcore::Certs& c) {
  certcore::plan p;
  if (auto err = c.cd().store.Available()) {
    p.offered = false;
    p.blockers.push_back({"not-offered", err.Text()});
    return p;
  }
  installca::Plan ip = installca::PlanEnsure(ensureConfig(c));
  for (const auto& b : ip.Blocks) p.blockers.push_back({b.ID, b.Message});
  p.would = ip.Would;
  return p;
}

base::Result<CertEnsureReply> ensure(const certcore::Certs& c, const mcp::Context* ctx) {
  certcore::plan p = planEnsure(c);
  if (!p.blockers.empty()) return c.refuse(ctx, kTool, kTarget, p);

  auto [r, err] = renewRun(c, ensureConfig(c), false);
  // A certificate left out, and nothing else changed: that is the answer.
  if (!err) err = base::Unchanged(r.leftOutOnly());
  if (err) {
    c.journal(ctx, kTool, kTarget, "failed", err, "");
    return err;
  }
  // The report's warnings and the engine's own (a put-back, a record of a
  // reload owed, an entry left out).
  const base::Made all = r.warnings();
  c.journalDone(
      ctx, kTool, kTarget, all,
      fmt::format("created={} root={} {}", r.report.Created, r.report.Root.SHA256, r.journalFields()));
  std::vector<Finding> warnings = WarningsOf(all);
  return CertEnsureReply{c.reporter(), std::move(r.report), authority(c), std::move(r.reloads),
                         std::move(warnings)};
}

}  // namespace tools::certs
