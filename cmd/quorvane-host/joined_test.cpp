// The ACME rows in the certificate group's table, joined as the wiring joins
// them: registered in their place, listed by cert.capabilities and offered
// by cert.preflight like the group's own, and withdrawn on an agent without
// ACME set up.
#include <algorithm>

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include "internal/jsonio/writer.h"
#include "tools/acme/acme.h"
#include "tools/certs/certs.h"
#include "tools/certs/testing/table.h"

namespace cmd {
namespace {

using tools::acme::Table;
using tools::certs::Rows;
using tools::certs::testing::argsText;
using tools::certs::testing::Fixture;
using tools::certs::testing::str;

TEST(Table, EveryToolIsOneRowAndTheMetaToolsAreMadeFromIt) {
  Fixture f({Table()});
  tools::certs::testing::expectOneDeclarationPerTool(f, Rows(f.d, f.cd, {Table()}));
}

// Default-made dependencies are enough here, since only the rows' names are read and no tool is
// called.
TEST(Table, TheRowsSitAfterTheGroupsOwnAndBeforeItsMetaTools) {
  std::vector<std::string> got;
  for (const auto& r : Rows(tools::deps{}, tools::certcore::certDeps{}, {Table()}))
    got.push_back(r.spec.Name);
  // One tool of the group's own, the three ACME rows, then the two meta tools: six names that must
  // end the table in this order.
  const std::vector<std::string> tail{"cert.authority_bundle", "acme.account_register", "acme.order",
                                      "acme.account_list",     "cert.capabilities",     "cert.preflight"};
  // Stops the test on a shorter table, where stepping back six from the end would pass the
  // beginning.
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<long>(tail.size()), got.end()), tail);
}

TEST(Table, WithoutACMESetUpTheRowsAreListedAndWithdrawn) {
  Fixture f({Table()});
  auto r = f.call("cert.capabilities", "{}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& tools = r->at("tools").as_array();
  ASSERT_FALSE(tools.empty());
  // This tool is the last of the three ACME rows in the table yet comes first in the answer, so
  // the listing does not follow table order.
  EXPECT_EQ(str(tools.front().at("tool")), "acme.account_list");
  struct Flags {
    const char* tool;
    bool changes, preflight;
  };
  // Counts the matches, because a tool absent from the answer would otherwise skip its checks
  // unnoticed; a row listed twice would make it 4.
  size_t seen = 0;
  for (auto [tool, changes, preflight] :
       {Flags{"acme.account_register", true, true}, Flags{"acme.order", true, true},
        Flags{"acme.account_list", false, false}}) {
    for (const auto& row : tools) {
      if (str(row.at("tool")) != tool) continue;
      ++seen;
      EXPECT_EQ(row.at("offered"), false) << tool;
      EXPECT_EQ(row.at("reason"), "ACME is not set up on this agent") << tool;
      EXPECT_EQ(row.at("changes"), changes) << tool;
      EXPECT_EQ(row.at("preflight"), preflight) << tool;
    }
  }
  EXPECT_EQ(seen, 3u);

  // The account list is left out because its row has preflight false.
  for (const char* action : {"acme.account_register", "acme.order"}) {
    auto pre = f.call("cert.preflight", argsText({{"action", action}}));
    ASSERT_TRUE(pre.ok()) << action << ": " << pre.error().Text();
    EXPECT_EQ(pre->at("offered"), false) << action;
    EXPECT_EQ(pre->at("viable"), false) << action;
  }
  auto reg = f.call("cert.preflight", argsText({{"action", "acme.account_register"}}));
  ASSERT_TRUE(reg.ok());
  // Written out as JSON text so the reason is found wherever it sits within the blockers.
  jsonio::Writer w;
  w.Value(reg->at("blockers"));
  EXPECT_NE(w.Take().find("ACME is not set up on this agent"), std::string::npos);
  // Neither listing the tools nor preflighting them may leave an entry in the journal.
  EXPECT_TRUE(f.journal.empty());
}

}  // namespace
}  // namespace cmd
