// cert.preflight through its registered handler: every action answered, the
// frame's refusals, and the published input schemas of the group.
#include <algorithm>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "internal/jsonio/writer.h"
#include "mcp/registry.h"
#include "pki/lock.h"
#include "tools/certs/renewal.h"
#include "tools/certs/testing/table.h"

namespace tools::certs {
namespace {

using testing::argsText;
using testing::Fixture;
using testing::str;

// Renders a JSON value as text so that an array is compared in one expectation. required, for
// example, must come out as ["action"], which pins its members and their order together.
std::string text(const boost::json::value& v) {
  jsonio::Writer w;
  w.Value(v);
  return w.Take();
}

// The actions in the order cert.preflight offers them: its table's.
const std::string kAllActions = [] {
  // Default-made deps are enough here because just the names of the rows are used. The comma goes
  // in front of a name unless it is the first, so a and b give "a, b". FrameRefusals expects this
  // list, in table order, at the end of its unknown-action message.
  std::string out;
  for (const auto& a : plannedActions(Rows(deps{}, certcore::certDeps{})))
    out += (out.empty() ? "" : ", ") + a;
  return out;
}();

// Another holder keeps the authority lock while every planned action is asked for, with nothing
// but its name as argument. Such a plan may well carry blockers, so the loop demands a well-formed
// answer and not a viable one.
TEST(Preflight, AnswersEveryActionWithoutJournallingOrLocking) {
  Fixture f;
  ASSERT_TRUE(f.call("cert.authority_ensure", "{}").ok());
  // Drops whatever the ensure call recorded, so that the emptiness check at the end speaks for the
  // preflights alone.
  f.journal.clear();
  // A preflight that waited for the authority lock would fail here at once.
  f.cd.authorityLockWait = std::chrono::milliseconds(1);
  // The rows of this registry are built after the wait was shortened, so they are made from the
  // changed cd. registerAll gives back an error, which is false when all went well.
  mcp::Registry impatient;
  ASSERT_FALSE(registerAll(impatient, Rows(f.d, f.cd)));
  // The result stays in a variable until the test ends, so the lock is still taken during the loop
  // and the last call below.
  auto unlock = pki::Lock(f.cd.authorityDir, std::chrono::milliseconds(1000));
  ASSERT_TRUE(unlock.ok()) << unlock.error().Text();
  for (const auto& action : plannedActions(Rows(deps{}, certcore::certDeps{}))) {
    auto r = impatient.CallContext(mcp::Context{}, "cert.preflight", argsText({{"action", action}}));
    ASSERT_TRUE(r.ok()) << action << ": " << r.error().Text();
    auto reply = boost::json::parse(*r->Encode()).as_object();
    EXPECT_EQ(str(reply.at("action")), action);
    EXPECT_TRUE(reply.at("blockers").is_array() && reply.at("warnings").is_array()) << action;
  }
  EXPECT_TRUE(f.journal.empty());
  // The authority exists already and its lock is still held, yet the plan is viable: a preflight
  // reports neither as a blocker.
  auto ensure = f.call("cert.preflight", R"({"action":"cert.authority_ensure"})");
  ASSERT_TRUE(ensure.ok());
  EXPECT_EQ(ensure->at("viable"), true);
}

// Requests that cert.preflight turns down before there is a plan. They come back as errors of the
// call, unlike blockers, which are part of a successful reply.
TEST(Preflight, FrameRefusals) {
  struct Case {
    std::string name;
    std::string args;
    std::string message;
  };
  // cert.list is a registered tool but changes nothing, so it gets the same answer as a missing
  // action, which reads as "". Names are held against the chosen action and not against the group:
  // purpose belongs to cert.import and is still refused for cert.delete. The wording depends on
  // the action too: dry_run is an unknown field for cert.import, but "not an argument" of
  // cert.authority_bundle.
  const std::vector<Case> cases{
      {"unknown", R"({"action":"cert.list"})",
       R"(action: "cert.list" is not a tool this answers for; one of )" + kAllActions},
      {"none", "{}", R"(action: "" is not a tool this answers for; one of )" + kAllActions},
      {"cert-family", R"({"action":"cert.delete","name":"a","confirm":"a","purpose":"server"})",
       R"(arguments: "purpose" is not an argument of cert.delete; send only the arguments in its input schema)"},
      {"ensure-takes-nothing", R"({"action":"cert.authority_ensure","name":"a"})",
       R"(arguments: "name" is not an argument of cert.authority_ensure; send only the arguments in its input schema)"},
      {"authority-family", R"({"action":"cert.renew","password":"x"})",
       R"(arguments: "password" is not an argument of cert.renew; send only the arguments in its input schema)"},
      {"distrust-family", R"({"action":"trust.undistrust","fingerprint":"ab","name":"x"})",
       R"(arguments: "name" is not an argument of trust.undistrust; send only the arguments in its input schema)"},
      {"bundle", R"({"action":"cert.authority_bundle","dry_run":true})",
       R"(arguments: "dry_run" is not an argument of cert.authority_bundle; send only the arguments in its input schema)"},
      {"master-family", R"({"action":"cert.master_intermediate","name":"x"})",
       R"(arguments: "name" is not an argument of cert.master_intermediate; send only the arguments in its input schema)"},
      {"strict-before-names", R"({"action":"cert.import","dry_run":true})", R"(unknown field "dry_run")"},
      {"not-an-object", R"([1])", ""},
  };
  Fixture f;
  for (const auto& c : cases) {
    auto r = f.call("cert.preflight", c.args);
    ASSERT_FALSE(r.ok()) << c.name;
    // The message is looked for anywhere in the text. An empty one is found in any text, so the
    // not-an-object case pins just that the call fails.
    EXPECT_NE(r.error().Text().find(c.message), std::string::npos) << c.name << ": " << r.error().Text();
  }
  EXPECT_TRUE(f.journal.empty());
}

// Both requests name an unknown action, so the error that comes back shows which check ran first.
TEST(Preflight, TheSizeCapComesBeforeTheAction) {
  Fixture f;
  const std::string head = R"({"action":"no.such","pem":")", tail = "\"}";
  // head is 27 bytes and tail 2, so 1402169 letters fill the request up to 1402198 bytes, one more
  // than the cap.
  const std::string over = head + std::string(1402198 - head.size() - tail.size(), 'A') + tail;
  ASSERT_EQ(over.size(), 1402198u);
  auto r = f.call("cert.preflight", over);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "arguments: 1402198 bytes is more than this tool takes (at most 1402197)");
  // Leaves out the one letter after head. The text is still valid JSON and now has exactly 1402197
  // bytes, so it passes the cap and is refused for its action instead.
  auto at = f.call("cert.preflight", over.substr(0, head.size()) + over.substr(head.size() + 1));
  ASSERT_FALSE(at.ok());
  EXPECT_TRUE(at.error().Text().starts_with("action: \"no.such\"")) << at.error().Text().substr(0, 200);
}

TEST(Preflight, ADeletePlanAndAnImportWithBlockers) {
  Fixture f;
  f.keep("web");
  auto del = f.call("cert.preflight", R"({"action":"cert.delete","name":"web","confirm":"web"})");
  ASSERT_TRUE(del.ok()) << del.error().Text();
  EXPECT_EQ(del->at("viable"), true);
  EXPECT_NE(str(del->at("would")), "");
  // A plan with blockers is still a successful call: viable is false and the blockers say why,
  // while offered stays true.
  auto imp = f.call(
      "cert.preflight",
      argsText({{"action", "cert.import"}, {"name", "x"}, {"purpose", "server"}, {"pem", f.leaf.PEM()}}));
  ASSERT_TRUE(imp.ok()) << imp.error().Text();
  EXPECT_EQ(imp->at("viable"), false);
  EXPECT_EQ(imp->at("offered"), true);
  EXPECT_FALSE(imp->at("blockers").as_array().empty());
  // Empty argument text is accepted by cert.list. Neither this call nor the two preflights may add
  // to the journal, which the count below checks.
  EXPECT_TRUE(f.call("cert.list", "").ok());
  EXPECT_EQ(f.journal.size(), 1u);  // the import that kept "web"
}

// The group as it is registered, and its schemas as tools/list shows them.
TEST(Registration, TheGroupInItsOrderWithClosedSchemas) {
  // cert.preflight offers the changing tools in this order, and the golden
  // tools/list file pins it; the meta tools, made from the table, come last.
  // A tool added to the table may sit anywhere among these.
  const std::vector<std::string> order{"cert.list",
                                       "trust.list",
                                       "cert.authority",
                                       "cert.import",
                                       "cert.export",
                                       "cert.delete",
                                       "trust.add",
                                       "trust.remove",
                                       "cert.authority_ensure",
                                       "cert.master_intermediate",
                                       "cert.renew",
                                       "cert.authority_rollover",
                                       "cert.issue",
                                       "cert.revoke",
                                       "cert.root_export_offline",
                                       "cert.crl",
                                       "cert.trust_bundle",
                                       "trust.distrust",
                                       "trust.undistrust",
                                       "cert.authority_bundle",
                                       "cert.capabilities",
                                       "cert.preflight"};
  // The same rows are registered and then used as the expected list, so the two cannot drift
  // apart. Names and schemas need no working deps.
  const auto rows = Rows(deps{}, certcore::certDeps{});
  mcp::Registry reg;
  ASSERT_FALSE(registerAll(reg, rows));
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(r.spec.Name);
  std::map<std::string, mcp::Tool> tools;
  for (const auto& t : reg.List()) tools[t.name] = t;
  // Keyed by name, two rows with the same name would fall together and make the map smaller than
  // the table.
  EXPECT_EQ(tools.size(), rows.size());
  std::vector<std::string> listed;
  // Rows whose names are not in order are skipped, so a new tool does not fail the test. A known
  // tool that is missing, moved or listed twice makes listed differ from order.
  for (const auto& n : got) {
    if (std::find(order.begin(), order.end(), n) != order.end()) listed.push_back(n);
  }
  EXPECT_EQ(listed, order);
  EXPECT_GE(got.size(), 18u);

  // No properties and additionalProperties false together mean that the schema accepts nothing but
  // an empty object.
  for (const char* closedEmpty : {"cert.crl", "cert.authority_bundle", "cert.capabilities"}) {
    const auto& s = tools.at(closedEmpty).inputSchema.as_object();
    EXPECT_EQ(s.at("additionalProperties"), false) << closedEmpty;
    EXPECT_TRUE(s.at("properties").as_object().empty()) << closedEmpty;
  }
  const auto& master = tools.at("cert.master_intermediate").inputSchema.as_object().at("properties");
  EXPECT_EQ(master.at("csr_pem").at("maxLength"), 16384);
  EXPECT_EQ(master.at("master").at("minLength"), 1);
  EXPECT_EQ(master.at("master").at("maxLength"), 63);
  // One alphanumeric, up to 61 characters that may be hyphens, and one alphanumeric make 63, the
  // same as maxLength. The group is optional, so "a" matches, while "a-" does not.
  EXPECT_EQ(master.at("master").at("pattern"), "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$");
  const auto& pre = tools.at("cert.preflight").inputSchema.as_object();
  // Just action is required, since the other properties belong to different tools. confirm has two
  // types for the same reason: cert.delete takes the name typed again, as in "web", and the
  // renewal tools take true.
  EXPECT_EQ(text(pre.at("required")), R"(["action"])");
  EXPECT_EQ(text(pre.at("properties").at("confirm").at("type")), R"(["string","boolean"])");
  EXPECT_EQ(
      text(tools.at("cert.trust_bundle").inputSchema.as_object().at("properties").at("format").at("enum")),
      R"(["pem","der","mobileconfig","p7b"])");
  const auto& distrust = tools.at("trust.distrust").inputSchema.as_object();
  EXPECT_EQ(distrust.at("additionalProperties"), false);
  // A length limit applies to strings: confirm is text here, not a boolean.
  EXPECT_EQ(distrust.at("properties").at("confirm").at("maxLength"), 63);
  // Only the opening words are pinned, so the rest of the description can change freely.
  EXPECT_TRUE(tools.at("cert.capabilities")
                  .description.starts_with("What the certificate tools can do on this machine: each tool and "
                                           "whether it works here and why not"));
}

}  // namespace
}  // namespace tools::certs
