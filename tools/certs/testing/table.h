// The certificate tools over the ground of tools/certcore's fixture: the
// group's rows (and any joined group's) registered, so calls go through the
// registered handlers as a caller's would; and the check that a table and
// its meta tools agree.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/error.h"
#include "mcp/registry.h"
#include "tools/certcore/testing/fixture.h"
#include "tools/certs/internal.h"

namespace tools::certs::testing {

using certcore::testing::argsText;
using certcore::testing::str;
using certcore::testing::unprivileged;

class Fixture : public certcore::testing::Fixture {
 public:
  // joined: the groups whose rows join the table (none: the group's own).
  explicit Fixture(const std::vector<certcore::Joined>& joined = {});

  // The tool's reply as JSON, or its error.
  base::Result<boost::json::value> call(const std::string& tool, const std::string& args);
  // Keeps the bundle under name (through cert.import).
  void keep(const std::string& name);

 private:
  mcp::Registry reg_;
};

// The parameters of the group's tool of that name, as its row declares
// them; the test fails when there is no such row.
std::vector<Param> paramsOf(const std::string& tool);

// The one check that a table and its meta tools agree: a tool is declared
// once, by its row, and cert.capabilities and cert.preflight read it from
// there. A changing tool that preflight did not offer, or that capabilities
// did not list, fails here. f's registry holds rows.
void expectOneDeclarationPerTool(Fixture& f, const std::vector<Row>& rows);

}  // namespace tools::certs::testing
