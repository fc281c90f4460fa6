// The rendered input schemas, the completed records, and the host-name
// pattern.
#include <regex>

#include <gtest/gtest.h>

#include "internal/jsonio/writer.h"
#include "mcp/registry.h"
#include "tools/certs/internal.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::paramsOf;

// Renders input schemas from the tools' own parameter lists and compares them with literal limits,
// so a changed constant, record or hook shows up as a failed expectation. The helper renders first
// and then applies the closing hook, because the hook edits properties that must already exist.
// Further tests check the help texts, the host-name pattern and the descriptions of the registered
// tools. Several checks pick a record by its position, so reordering a tool's list breaks them.
boost::json::object schemaOf(const std::string& tool) {
  Spec s{.Name = tool, .Params = paramsOf(tool), .AdjustSchema = certcore::closeCertInput};
  auto schema = s.RenderSchema();
  s.AdjustSchema(schema);
  return schema;
}

// Serialising lets a whole array be compared as one string, with both its contents and their order
// fixed.
std::string text(const boost::json::value& v) {
  jsonio::Writer w;
  w.Value(v);
  return w.Take();
}

TEST(Schemas, CloseEachChangingToolWithItsLimits) {
  auto del = schemaOf("cert.delete");
  EXPECT_EQ(del.at("additionalProperties"), false);
  // The name and its repetition in confirm get the same bound; a shorter one on confirm would make
  // long names impossible to delete.
  EXPECT_EQ(del.at("properties").at("name").at("maxLength"), 63);
  EXPECT_EQ(del.at("properties").at("confirm").at("maxLength"), 63);
  EXPECT_EQ(text(del.at("required")), R"(["name","confirm"])");

  auto exp = schemaOf("cert.export");
  EXPECT_EQ(exp.at("properties").at("password").at("maxLength"), 1024);
  EXPECT_EQ(text(exp.at("properties").at("format").at("enum")), R"(["pem","der","pkcs12","pkcs7"])");

  auto add = schemaOf("trust.add");
  EXPECT_EQ(add.at("properties").at("name").at("maxLength"), 63);
  // The hook bounds the properties it finds and must not add ones the tool does not take.
  EXPECT_FALSE(add.at("properties").as_object().contains("password"));
  EXPECT_FALSE(add.at("properties").as_object().contains("confirm"));
  EXPECT_TRUE(paramsOf("cert.authority_ensure").empty());
}

TEST(Schemas, PreflightTakesEveryToolsArgumentsButRequiresOnlyTheAction) {
  const std::vector<std::string> actions{"cert.import", "cert.master_intermediate"};
  // The joined list is empty here, so what is checked comes from preflightParams itself and its
  // hook.
  Spec s{.Name = "cert.preflight",
         .Params = preflightParams(actions, {}),
         .AdjustSchema = closeCertPreflightInput};
  auto schema = s.RenderSchema();
  s.AdjustSchema(schema);
  // The copied records include ones that are required by their own tools, such as confirm; in the
  // union just the action stays required.
  EXPECT_EQ(text(schema.at("required")), R"(["action"])");
  const auto& props = schema.at("properties").as_object();
  EXPECT_EQ(text(props.at("action").at("enum")), R"(["cert.import","cert.master_intermediate"])");
  EXPECT_EQ(text(props.at("confirm").at("type")), R"(["string","boolean"])");
  EXPECT_EQ(text(props.at("format").at("enum")), R"(["pem","der","mobileconfig","p7b","pkcs12","pkcs7"])");
  EXPECT_EQ(props.at("csr_pem").at("maxLength"), 16384);
  EXPECT_EQ(props.at("master").at("pattern"), "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$");
  // The limit on the number of names is set by closeP2Input, which is not the hook used for
  // preflight.
  EXPECT_FALSE(props.at("names").as_object().contains("maxItems"));
  // The union's copies leave the tools' own records required.
  EXPECT_TRUE(paramsOf("cert.delete")[1].Required);
}

TEST(Records, HelpTextsCarryTheLimitsThePlansEnforce) {
  const auto imp = paramsOf("cert.import");
  // Relies on password being the last record of cert.import. The opening parenthesis and the
  // semicolon pin the formatted limits in their place in the sentence.
  EXPECT_NE(imp.back().Help.find("(12 to 1024 characters;"), std::string::npos) << imp.back().Help;
  EXPECT_EQ(imp[1].Enum, (std::vector<std::string>{"server", "client", "server-and-client"}));
  EXPECT_EQ(paramsOf("cert.issue")[2].Help, "the DNS names and addresses it is for, 1 to 32 of them");
  EXPECT_EQ(paramsOf("cert.revoke")[2].Enum.front(), "unspecified");
  EXPECT_EQ(paramsOf("trust.undistrust").size(), 3u);
  EXPECT_EQ(reloadLabels().at("left-to-operator"), "restart it yourself to load it");
}

TEST(Forms, HostNamePattern) {
  for (const char* ok : {"a", "web.example.org", "*.example.org", "x-1.y2"}) {
    EXPECT_TRUE(std::regex_match(ok, hostNamePattern())) << ok;
  }
  // Among these, 64 letters are one more than a label may have, "A.b" shows that case is not
  // folded, and "*.*.b" and "a.*" show that a wildcard is allowed once and only at the front.
  for (const std::string& bad :
       std::vector<std::string>{"", "-a.b", "a-.b", "A.b", "a..b", "*.*.b", "a.*", std::string(64, 'a')}) {
    EXPECT_FALSE(std::regex_match(bad, hostNamePattern())) << bad;
  }
}

}  // namespace
}  // namespace tools::certs

namespace tools::certs {
namespace {

TEST(Descriptions, RenderTheDocumentationThenTheReplySchema) {
  mcp::Registry reg;
  // The dependencies are empty, which suffices because the handlers are registered and never
  // called. registerAll gives something true on failure, so false means each row was accepted.
  ASSERT_FALSE(registerAll(reg, Rows(deps{}, certcore::certDeps{})));
  std::map<std::string, std::string> desc;
  for (const auto& t : reg.List()) desc[t.name] = t.description;
  // Indexing the map with an unknown tool inserts an empty text, so a tool that was not registered
  // fails the comparison instead of throwing.
  EXPECT_TRUE(desc["cert.delete"].starts_with(
      "Remove a kept certificate and its private key. Refused while any configuration names it, and for the "
      "certificates this installation's authority keeps for its own services."))
      << desc["cert.delete"];
  for (const auto& [name, text] : desc) {
    EXPECT_NE(text.find("\n\nReturns (JSON Schema):\n"), std::string::npos) << name;
  }
  EXPECT_NE(desc["cert.import"].find("Ask cert.preflight first with the same arguments."), std::string::npos);
}

}  // namespace
}  // namespace tools::certs
