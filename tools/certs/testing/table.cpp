/*
 * Registers the group's rows over a base fixture and calls them as a client would. The base
 * supplies the dependencies and certificates, and this layer adds the registry that call uses and
 * keep relies on. The table check registers the same rows a second time to read their schemas,
 * then compares these with the replies of cert.capabilities and cert.preflight from the fixture's
 * registry.
 */
#include "tools/certs/testing/table.h"

#include <map>
#include <set>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "tools/core/typed.h"

namespace tools::certs::testing {

Fixture::Fixture(const std::vector<certcore::Joined>& joined) {
  // The base constructor has already run, so d and cd are ready to build rows from.
  auto err = registerAll(reg_, Rows(d, cd, joined));
  EXPECT_FALSE(err) << err.Text();
}

base::Result<boost::json::value> Fixture::call(const std::string& tool, const std::string& args) {
  auto r = reg_.CallContext(mcp::Context{}, tool, args);
  if (!r) return r.error();
  auto text = r->Encode();
  if (!text) return text.error();
  return boost::json::parse(*text);
}

void Fixture::keep(const std::string& name) {
  auto r = call("cert.import", argsText({{"name", name}, {"purpose", "server"}, {"pem", bundle()}}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
}

std::vector<Param> paramsOf(const std::string& tool) {
  for (const auto& r : Rows(deps{}, certcore::certDeps{})) {
    if (r.spec.Name == tool) return r.spec.Params;
  }
  ADD_FAILURE() << "no row " << tool;
  return {};
}

void expectOneDeclarationPerTool(Fixture& f, const std::vector<Row>& rows) {
  const auto rowsOf = [](const boost::json::value& reply) {
    std::map<std::string, boost::json::object> out;
    for (const auto& r : reply.at("tools").as_array()) out[str(r.at("tool"))] = r.as_object();
    return out;
  };
  // A second registry is needed because the fixture's own is private; it shows the schemas that
  // these rows produce.
  mcp::Registry reg;
  ASSERT_FALSE(registerAll(reg, rows));
  std::map<std::string, mcp::Tool> listed;
  for (const auto& t : reg.List()) listed[t.name] = t;
  EXPECT_EQ(listed.size(), rows.size()) << "a tool declared twice";

  auto caps = f.call("cert.capabilities", "{}");
  ASSERT_TRUE(caps.ok()) << caps.error().Text();
  auto capRows = rowsOf(*caps);
  EXPECT_EQ(capRows.size(), rows.size());

  // rows must include cert.preflight, since at throws when the name is absent.
  const auto& preflightProps =
      listed.at("cert.preflight").inputSchema.as_object().at("properties").as_object();
  std::set<std::string> offered;
  for (const auto& a : preflightProps.at("action").at("enum").as_array()) offered.insert(str(a));
  std::set<std::string> planned;
  for (const auto& r : rows) {
    const std::string& tool = r.spec.Name;
    ASSERT_TRUE(capRows.count(tool)) << tool << " is not listed by cert.capabilities";
    EXPECT_EQ(capRows.at(tool).at("changes"), r.changes) << tool;
    EXPECT_EQ(capRows.at(tool).at("preflight"), bool(r.plan)) << tool;
    // The rule runs one way: a tool that changes nothing may still have a plan, and must then be
    // offered like the others.
    if (r.changes) {
      EXPECT_TRUE(r.plan) << tool << " changes the machine but has no plan for cert.preflight";
    }
    if (!r.plan) continue;
    planned.insert(tool);
    // Only the action is sent, so preflight has to answer successfully even when the tool's own
    // arguments are missing.
    auto pre = f.call("cert.preflight", argsText({{"action", tool}}));
    ASSERT_TRUE(pre.ok()) << tool << ": " << pre.error().Text();
    EXPECT_EQ(str(pre->at("action")), tool);
    // Every argument the tool takes can be sent to preflight as well; the
    // MAC key alone is never sent before the confirm.
    for (const auto& p : r.spec.Params) {
      if (p.Name == "eab_hmac") continue;
      EXPECT_TRUE(preflightProps.contains(p.Name)) << tool << " takes " << p.Name << ", preflight does not";
    }
  }
  // Equality catches both directions: an offered action without a plan, and a plan that is not
  // offered.
  EXPECT_EQ(offered, planned);
}

}  // namespace tools::certs::testing
