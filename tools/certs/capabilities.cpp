#include "tools/certs/capabilities.h"

#include <algorithm>

#include "pki/judge.h"
#include "tools/core/args.h"

namespace tools::certs {

namespace {

using CapRows = std::vector<Capability>;

// One row: offered when every check is absent, else the first error's text.
void add(CapRows& rows, std::string tool, bool changes, bool preflight,
         std::initializer_list<const base::Error*> checks = {}) {
  Capability c{.Tool = std::move(tool), .Changes = changes, .Offered = true, .Preflight = preflight};
  for (const base::Error* err : checks) {
    if (err != nullptr && *err) {
      c.Offered = false;
      c.Reason = err->Text();
      break;
    }
  }
  rows.push_back(std::move(c));
}

void addPhase2(CapRows& rows, const base::Error& store) {
  for (const char* tool :
       {"cert.renew", "cert.authority_rollover", "cert.issue", "cert.revoke", "cert.root_export_offline"}) {
    add(rows, tool, true, true, {&store});
  }
  add(rows, "cert.crl", false, false);
  add(rows, "cert.trust_bundle", false, false);
}

void addDistrust(CapRows& rows, const base::Error& write) {
  add(rows, "trust.distrust", true, true, {&write});
  add(rows, "trust.undistrust", true, true, {&write});
  add(rows, "cert.authority_bundle", false, true);
}

void addACME(CapRows& rows, const base::Error& acme) {
  add(rows, "acme.account_list", false, false, {&acme});
  add(rows, "acme.account_register", true, true, {&acme});
  add(rows, "acme.order", true, true, {&acme});
}

}  // namespace

CertCapabilitiesReply capabilities(const Certs& c) {
  const certDeps& cd = c.cd();
  const base::Error store = cd.store.Available();
  const base::Error read = cd.trust.Available();
  const base::Error write = cd.trust.Writable();

  CapRows rows;
  add(rows, "cert.capabilities", false, false);
  add(rows, "cert.preflight", false, false);
  add(rows, "cert.list", false, false, {&store});
  add(rows, "cert.import", true, true, {&store});
  add(rows, "cert.export", false, true, {&store});
  add(rows, "cert.delete", true, true, {&store});
  add(rows, "trust.list", false, false, {&read});
  add(rows, "trust.add", true, true, {&write});
  add(rows, "trust.remove", true, true, {&write});
  add(rows, "cert.authority", false, false);
  add(rows, "cert.authority_ensure", true, true, {&store});
  add(rows, "cert.master_intermediate", true, true);
  addPhase2(rows, store);
  addDistrust(rows, write);
  addACME(rows, c.acmeAvailable());
  std::sort(rows.begin(), rows.end(),
            [](const Capability& a, const Capability& b) { return a.Tool < b.Tool; });

  const std::vector<std::string> formats = exportFormats();
  return CertCapabilitiesReply{.Agent = c.reporter(),
                               .Tools = std::move(rows),
                               .ImportFormats = {"pem", "der", "pkcs12", "pkcs7"},
                               .ExportFormats = formats,
                               .Purposes = pki::Purposes(),
                               .ReservedPrefix = std::string(kReservedPrefix),
                               .Store = cd.store.Dir,
                               .TrustDir = cd.trust.TrustDir()};
}

Row capabilitiesRow(std::shared_ptr<const Certs> c) {
  Spec spec{
      .Name = "cert.capabilities",
      .Summary =
          "What the certificate tools can do on this machine: each tool and whether it works here and why "
          "not, the formats accepted and produced, the purposes, and the limits. Read-only.",
      .When =
          "Before showing certificate controls. Changing the trust store needs the agent to run as root; "
          "ask rather than assume.",
      .Related = {"cert.list", "trust.list"}};
  return Typed<CertCapabilitiesReply>(std::move(spec), [c](std::string_view raw) -> base::Result<mcp::Reply> {
    NoArgs none;
    if (auto err = decodeControl(raw, none)) return err;
    if (c->cd().unplaced) return c->cd().unplaced;
    return mcp::Reply(capabilities(*c));
  });
}

}  // namespace tools::certs
