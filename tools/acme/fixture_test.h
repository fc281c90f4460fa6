// The ground of tools/certcore's fixture with ACME wired under its fake
// root, and the ACME rows registered over it, for the ACME tools' tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "tools/acme/acme.h"
#include "tools/certcore/testing/fixture.h"

namespace tools::acme::testing {

using certcore::testing::argsText;
using certcore::testing::Fixture;
using certcore::testing::str;

struct ACME {
  ACME() {
    f.cd.acme = acmerenewal::acmeAdapters("");
    rebuild();
  }
  // Wires ACME again from a configuration file of this text.
  void configure(const std::string& text) {
    f.root.Write("agent.json", text);
    f.cd.acme = acmerenewal::acmeAdapters(f.root.Sub("agent.json"));
    rebuild();
  }
  void rebuild() {
    c = std::make_shared<const Certs>(f.d, f.cd);
    reg = std::make_unique<mcp::Registry>();
    auto err = registerAll(*reg, acmeRows(c));
    EXPECT_FALSE(err) << err.Text();
  }
  base::Result<boost::json::value> call(const std::string& tool, std::string_view args) {
    auto r = reg->CallContext(mcp::Context{}, tool, args);
    if (!r) return r.error();
    auto text = r->Encode();
    if (!text) return text.error();
    return boost::json::parse(*text);
  }
  // An account directory as the store leaves one (only its presence counts
  // for the plan).
  void existing(const std::string& name) { f.root.Dir("/var/db/quorvane/pki/acme/accounts/" + name); }

  Fixture f;
  std::shared_ptr<const Certs> c;
  std::unique_ptr<mcp::Registry> reg;
};

// What cert.preflight answers for the ACME row its action names: that row's
// plan, over the same arguments. The test fails when no row plans for it.
inline base::Result<PreflightReply> preflight(const std::vector<Row>& rows, std::string_view raw) {
  const std::string action = str(boost::json::parse(raw).at("action"));
  for (const auto& r : rows) {
    if (r.plan && r.spec.Name == action) return r.plan(raw);
  }
  ADD_FAILURE() << "no ACME row plans for " << action;
  return base::Fail("no ACME row plans for {}", action);
}

}  // namespace tools::acme::testing
