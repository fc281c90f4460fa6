/*
 * Checks how a table of tool rows becomes registered tools: the text and input schema a caller is
 * shown, what each refusal says, and what the meta tools read from a row. Most tests build rows
 * with Typed or Literal, hand them to registerAll with a fresh registry, then look at List and
 * call a tool through CallContext. Schemas are compared as whole strings, so a change in key order
 * or in a reply type's fields shows up here.
 */
#include "tools/core/typed.h"

#include <gtest/gtest.h>

#include "internal/jsonio/writer.h"
#include "tools/core/args.h"
#include "tools/core/reply.h"

namespace toolstest {

// A reply type the schema refuses: its map keys would be written as text.
struct BadReply {
  // The int key is what gets refused; the string values would pass. The refusal names the field by
  // its JSON name, by_id, not by its member name.
  std::map<int, std::string> byId;
  static constexpr auto json_fields() { return std::tuple{jsonio::F("by_id", &BadReply::byId)}; }
};

}  // namespace toolstest

namespace tools {
namespace {

// The expected schemas are spelled out by hand rather than derived, so that a change in the
// derivation cannot change both sides of the comparison. Properties stand in alphabetical order.
const std::string kReporter =
    R"({"type":"object","properties":{"agent_id":{"type":"string"},"hostname":{"type":"string"},)"
    R"("system_id":{"type":"string"},"version":{"type":"string"}},)"
    R"("required":["agent_id","hostname","system_id","version"],"additionalProperties":false})";
const std::string kFinding =
    R"({"type":"object","properties":{"id":{"type":"string"},"message":{"type":"string"}},)"
    R"("required":["id","message"],"additionalProperties":false})";
// Agent, blockers and warnings hold the nested schemas written out in full, with no references,
// which is why the two strings above are spliced in.
const std::string kPreflightSchema =
    R"({"type":"object","properties":{"action":{"type":"string"},"agent":)" + kReporter +
    R"(,"blockers":{"type":"array","items":)" + kFinding +
    R"(},"offered":{"type":"boolean"},"viable":{"type":"boolean"},"warnings":{"type":"array","items":)" +
    kFinding +
    R"(},"would":{"type":"string"}},)"
    R"("required":["action","agent","blockers","offered","viable","warnings","would"],"additionalProperties":false})";

// Keys come out sorted whatever order they were inserted in: the literal row's schema below is
// built with type first and is expected with properties first. Expected input schemas must
// therefore be written in sorted order.
std::string text(const boost::json::value& v) {
  jsonio::Writer w;
  w.Value(v);
  return w.Take();
}

// One required parameter and a hook, so that a single spec exercises both the rendering and the
// adjustment that follows it.
Spec preflightSpec() {
  return Spec{
      .Name = "host.preflight",
      .Summary = "Plans an action without acting.",
      .Params = {{.Name = "action", .Title = "Action", .Required = true}},
      .AdjustSchema = [](boost::json::object& s) { s["additionalProperties"] = false; },
  };
}

// Takes the raw arguments alone, so each row made with it also goes through the branch of
// handlerOf that drops the context.
base::Result<mcp::Reply> ok(std::string_view) { return mcp::Reply(std::string("ok")); }

TEST(Typed, DescriptionEndsWithTheReplySchemaAndTheHookAdjustsInput) {
  auto doc = describeWith(preflightSpec(), schema::JSON<PreflightReply>());
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_EQ(doc->description,
            "Plans an action without acting.\n\nArguments:\n• action — Action (required)"
            "\n\nReturns (JSON Schema):\n" +
                kPreflightSchema);
  EXPECT_EQ(text(doc->inputSchema),
            R"({"additionalProperties":false,"properties":{"action":{"title":"Action","type":"string"}},)"
            R"("required":["action"],"type":"object"})");
}

// The spec itself is good and only the reply type is bad, so the refusal can come from nothing but
// the schema derivation. The tool's name is put in front by describeWith.
TEST(Typed, RefusedReplyTypeRegistersNothing) {
  mcp::Registry reg;
  auto spec = preflightSpec();
  spec.Name = "host.bad";
  auto err = registerAll(reg, {Typed<toolstest::BadReply>(spec, ok)});
  EXPECT_EQ(err.Text(), "host.bad: schema: toolstest::BadReply.by_id: map keys must be strings, not int");
  EXPECT_TRUE(reg.List().empty());
}

TEST(Typed, ContextHandlerSeesTheCaller) {
  mcp::Registry reg;
  auto err =
      registerAll(reg, {Typed<PreflightReply>(preflightSpec(), [](const mcp::Context& ctx, std::string_view) {
                    return base::Result<mcp::Reply>(mcp::Reply(callerName(&ctx)));
                  })});
  ASSERT_FALSE(err) << err.Text();
  mcp::Context ctx;
  ctx.agent = "fleet-7";
  // Encode gives JSON text, so the expected string includes the quotation marks.
  EXPECT_EQ(*reg.CallContext(ctx, "host.preflight", "{}")->Encode(), R"("agent:fleet-7")");
  ASSERT_EQ(reg.List().size(), 1u);
  EXPECT_TRUE(reg.List()[0].description.ends_with("\n\nReturns (JSON Schema):\n" + kPreflightSchema));
}

TEST(Typed, CapabilityAndActionsComeFromTheRowsMeta) {
  // The reply type is arbitrary here, since capabilityOf and plannedActions never ask for the
  // schema.
  auto quiet = Typed<Capability>(Spec{.Name = "host.info"}, ok);
  auto change = Typed<Capability>(Spec{.Name = "host.reboot"}, ok);
  change.changes = true;
  change.plan = [](std::string_view) { return base::Result<PreflightReply>(PreflightReply{}); };
  change.unavailable = [] { return base::Error::New("not in a jail"); };
  auto offered = capabilityOf(quiet);
  EXPECT_EQ(offered.Tool, "host.info");
  EXPECT_TRUE(offered.Offered);
  EXPECT_FALSE(offered.Changes || offered.Preflight);
  auto withdrawn = capabilityOf(change);
  EXPECT_TRUE(withdrawn.Changes && withdrawn.Preflight);
  EXPECT_FALSE(withdrawn.Offered);
  EXPECT_EQ(withdrawn.Reason, "not in a jail");
  // The planned row stands between two without a plan, so both must be skipped and the list holds
  // one name.
  EXPECT_EQ(plannedActions({quiet, change, quiet}), (std::vector<std::string>{"host.reboot"}));
}

TEST(Typed, TableRegistersWholeOrNotAtAll) {
  auto info = Spec{.Name = "host.info", .Summary = "Facts."};
  auto bad = Spec{.Name = "host.bad"};
  auto whoami = [](const mcp::Context& ctx, std::string_view) -> base::Result<mcp::Reply> {
    return mcp::Reply(callerName(&ctx));
  };

  // The same registry takes three refused tables in turn. Each starts with a good row, so
  // registering while still checking would leave host.info behind and fail the emptiness checks.
  mcp::Registry refused;
  auto err = registerAll(refused, {Typed<Capability>(info, ok), Typed<toolstest::BadReply>(bad, ok)});
  EXPECT_TRUE(err.Text().starts_with("host.bad: schema: ")) << err.Text();
  EXPECT_TRUE(refused.List().empty());
  // This row lacks both a handler and a reply type; the handler is checked first, so that is the
  // refusal expected. The next table supplies a handler to reach the second check.
  EXPECT_EQ(registerAll(refused, {Typed<Capability>(info, ok), Row{.spec = bad}}).Text(),
            "host.bad: no handler");
  EXPECT_EQ(registerAll(
                refused,
                {Typed<Capability>(info, ok),
                 Row{.spec = bad, .handler = [](const mcp::Context&, std::string_view a) { return ok(a); }}})
                .Text(),
            "host.bad: no reply type");
  EXPECT_TRUE(refused.List().empty());

  mcp::Registry reg;
  err = registerAll(reg, {Typed<Capability>(info, ok), Typed<PreflightReply>(preflightSpec(), whoami)});
  ASSERT_FALSE(err) << err.Text();
  auto tools = reg.List();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "host.info");
  // This spec has no hook and no parameters, so additionalProperties false comes from the
  // rendering itself.
  EXPECT_EQ(text(tools[0].inputSchema), R"({"additionalProperties":false,"properties":{},"type":"object"})");
  mcp::Context ctx;
  // Here the caller is known by a token rather than an agent name, so callerName answers with the
  // token prefix.
  ctx.caller.emplace().TokenID = "ops";
  EXPECT_EQ(*reg.CallContext(ctx, "host.preflight", "{}")->Encode(), R"("token:ops")");
  EXPECT_EQ(*reg.CallContext(ctx, "host.info", "{}")->Encode(), R"("ok")");
}

TEST(Typed, LiteralRowIsServedExactlyAsWritten) {
  boost::json::object schema{{"type", "object"}, {"properties", boost::json::object{}}};
  mcp::Registry reg;
  auto err = registerAll(reg, {Literal("host.artifacts", "Written by hand.\nNo reply schema.", schema, ok)});
  ASSERT_FALSE(err) << err.Text();
  auto tools = reg.List();
  ASSERT_EQ(tools.size(), 1u);
  // An exact comparison, which also proves that no returns heading was appended.
  EXPECT_EQ(tools[0].description, "Written by hand.\nNo reply schema.");
  EXPECT_EQ(text(tools[0].inputSchema), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(*reg.CallContext(mcp::Context{}, "host.artifacts", "{}")->Encode(), R"("ok")");
}

}  // namespace
}  // namespace tools
