/*
 * Answers what the certificate tools can do by turning each row of the group's table into a
 * capability and sorting the result by tool name. The reply adds the formats, purposes and
 * directories taken from the shared dependencies. The row for this tool is itself part of that
 * table, so it holds a pointer to the table and reads it only when called.
 */
#include "tools/certs/capabilities.h"

#include <algorithm>

#include "pki/judge.h"
#include "tools/certs/internal.h"

namespace tools::certs {

CertCapabilitiesReply capabilities(const certcore::Certs& c, const std::vector<Row>& table) {
  const certcore::certDeps& cd = c.cd();
  std::vector<Capability> rows;
  rows.reserve(table.size());
  for (const Row& r : table) rows.push_back(capabilityOf(r));
  std::sort(rows.begin(), rows.end(),
            [](const Capability& a, const Capability& b) { return a.Tool < b.Tool; });

  const std::vector<std::string> formats = exportFormats();
  // Limits is not set here, so the defaults in CertLimits stand.
  return CertCapabilitiesReply{.Agent = c.reporter(),
                               .Tools = std::move(rows),
                               .ImportFormats = {"pem", "der", "pkcs12", "pkcs7"},
                               .ExportFormats = formats,
                               .Purposes = pki::Purposes(),
                               .ReservedPrefix = std::string(kReservedPrefix),
                               .Store = cd.store.Dir,
                               .TrustDir = cd.trust.TrustDir()};
}

Row capabilitiesRow(std::shared_ptr<const certcore::Certs> c, std::shared_ptr<const std::vector<Row>> table) {
  Spec spec{
      .Name = "cert.capabilities",
      .Summary =
          "What the certificate tools can do on this machine: each tool and whether it works here and why "
          "not, the formats accepted and produced, the purposes, and the limits. Read-only.",
      .When =
          "Before showing certificate controls. Changing the trust store needs the agent to run as root; "
          "ask rather than assume.",
      .Related = {"cert.list", "trust.list"}};
  // The lambda shares ownership of the table and dereferences it on each call, so rows added after
  // this one are still reported.
  return certcore::certRow<CertCapabilitiesReply>(
      c, certcore::Decl<NoArgs>{.spec = std::move(spec)},
      [table](const certcore::Certs& x) { return capabilities(x, *table); });
}

}  // namespace tools::certs
