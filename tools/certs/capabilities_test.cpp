// cert.capabilities through its registered handler: the rows, what withdraws
// them, and the fixed parts of the reply.
#include "tools/certs/capabilities.h"

#include <set>

#include <boost/json/parse.hpp>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/jsonio/writer.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::Fixture;
using testing::str;

// Keyed by tool name, so a repeated tool would silently replace the earlier row; the strict order
// check on the array is what catches duplicates. Looking up an absent tool with [] gives an empty
// object, whose at() then throws and fails the test.
std::map<std::string, boost::json::object> rowsOf(const boost::json::value& reply) {
  std::map<std::string, boost::json::object> out;
  for (const auto& r : reply.at("tools").as_array()) out[str(r.at("tool"))] = r.as_object();
  return out;
}

// The tools whose rows depend on the certificate store, and so are withdrawn together with one
// shared reason.
const std::vector<std::string> kStoreRows{"cert.list",
                                          "cert.import",
                                          "cert.export",
                                          "cert.delete",
                                          "cert.issue",
                                          "cert.renew",
                                          "cert.revoke",
                                          "cert.authority_ensure",
                                          "cert.authority_rollover",
                                          "cert.root_export_offline"};

TEST(Capabilities, EveryToolInByteOrderWithItsFlags) {
  Fixture f;
  auto r = f.call("cert.capabilities", "");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& tools = r->at("tools").as_array();
  ASSERT_FALSE(tools.empty());
  // Strictly less, so a tool listed twice fails as well as one out of order.
  for (size_t i = 1; i < tools.size(); ++i) EXPECT_LT(str(tools[i - 1].at("tool")), str(tools[i].at("tool")));
  EXPECT_EQ(str(tools.front().at("tool")), "cert.authority");
  EXPECT_EQ(str(tools.back().at("tool")), "trust.undistrust");

  auto rows = rowsOf(*r);
  for (const auto& [tool, row] : rows) {
    EXPECT_EQ(row.at("offered"), true)
        << tool << ": " << str(row.at("reason"));  // no store yet withdraws nothing
  }
  struct Flags {
    const char* tool;
    bool changes, preflight;
  };
  // The two flags are independent: cert.export and cert.authority_bundle change nothing and still
  // have a preflight, while cert.crl and trust.list have neither.
  for (auto [tool, changes, preflight] :
       {Flags{"cert.export", false, true}, Flags{"cert.authority_bundle", false, true},
        Flags{"cert.crl", false, false}, Flags{"cert.master_intermediate", true, true},
        Flags{"trust.list", false, false}}) {
    EXPECT_EQ(rows[tool].at("changes"), changes) << tool;
    EXPECT_EQ(rows[tool].at("preflight"), preflight) << tool;
  }
  // Written out as compact JSON so that the order of the formats is checked along with their
  // names.
  jsonio::Writer w;
  w.Value(r->at("import_formats"));
  EXPECT_EQ(w.Take(), R"(["pem","der","pkcs12","pkcs7"])");
  EXPECT_EQ(r->at("import_formats"), r->at("export_formats"));
  EXPECT_EQ(r->at("reserved_prefix"), "quorvane-");
  EXPECT_EQ(r->at("limits").at("max_input_bytes"), 1048576);
  EXPECT_EQ(str(r->at("trust_dir")), f.root.path() + "/etc/ssl/certs");
  EXPECT_EQ(str(r->at("store")), f.cd.store.Dir);
  // The tool takes no arguments, so an unknown one is an error and is not ignored.
  EXPECT_FALSE(f.call("cert.capabilities", R"({"x":1})").ok());
}

TEST(Capabilities, AStoreThatIsAFileWithdrawsTheStoreRows) {
  Fixture f;
  // Only the parent is made as a directory; the store's own path then becomes a plain file, which
  // is a fault, unlike a store that does not exist yet.
  ASSERT_FALSE(fsutil::MkdirAll(fsutil::Dir(f.cd.store.Dir), 0755));
  ASSERT_FALSE(fsutil::WriteFileAtomic(f.cd.store.Dir, "x", 0644));
  auto r = f.call("cert.capabilities", "{}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto rows = rowsOf(*r);
  for (const auto& tool : kStoreRows) {
    EXPECT_EQ(rows[tool].at("offered"), false) << tool;
    EXPECT_EQ(str(rows[tool].at("reason")), f.cd.store.Dir + " is not a directory") << tool;
  }
  // These rows do not rest on the store, so its fault must leave them offered.
  for (const char* tool : {"cert.crl", "cert.authority", "trust.add", "cert.master_intermediate"}) {
    EXPECT_EQ(rows[tool].at("offered"), true) << tool;
  }
}

TEST(Capabilities, AnUnprivilegedAgentCannotChangeTheTrustStore) {
  Fixture f;
  ASSERT_EQ(chmod(f.root.path().c_str(), 0755), 0);  // readable, as a real root is
  // The withdrawn rows come back as one text, or the error's text if the call failed, and are
  // compared outside the unprivileged part. The ACME rows are skipped, as this test is not about
  // them.
  std::string got = testing::unprivileged([&f] {
    std::string out;
    auto reply = f.call("cert.capabilities", "{}");
    if (!reply.ok()) return reply.error().Text();
    for (const auto& row : reply->at("tools").as_array()) {
      const std::string tool = str(row.at("tool"));
      if (row.at("offered") == false && !tool.starts_with("acme."))
        out += tool + ": " + str(row.at("reason")) + "\n";
    }
    return out;
  });
  // Built in the byte order the reply is sorted in. Comparing the whole text also proves that no
  // other tool, apart from the skipped ones, was withdrawn for lack of privilege.
  std::string want;
  for (const char* tool : {"trust.add", "trust.distrust", "trust.remove", "trust.undistrust"}) {
    want += std::string(tool) + ": this agent cannot write " + f.root.path() +
            "/etc/ssl/certs (permission denied); changing the trust store needs the agent to run as root\n";
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tools::certs

namespace tools::certs {
namespace {

// The one check that the group's table and its meta tools agree (see
// expectOneDeclarationPerTool); the ACME tools run it over the table they
// join.
TEST(Table, EveryToolIsOneRowAndTheMetaToolsAreMadeFromIt) {
  Fixture f;
  // Rows is called without joined groups, so this run covers the group's own tools only.
  testing::expectOneDeclarationPerTool(f, Rows(f.d, f.cd));
}

}  // namespace
}  // namespace tools::certs
