// The certificate tools with ACME wired under a fake root, and the ACME
// rows registered over them, for the ACME tools' tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "tools/acme/acme.h"
#include "tools/certs/testing/fixture.h"

namespace tools::acme::testing {

using certs::testing::argsText;
using certs::testing::Fixture;
using certs::testing::str;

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

}  // namespace tools::acme::testing
