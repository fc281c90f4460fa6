/*
 * Exercises the registry and its replies directly, with small lambdas as tools and no server. Most
 * tools echo their arguments as a string, so the encoded reply shows exactly which bytes the
 * handler was given.
 */
#include "mcp/registry.h"

#include <gtest/gtest.h>

namespace mcp {
namespace {

// Calls a tool with an empty context and returns its reply as JSON. An echoed {} therefore comes
// back as "{}", with the quotes of a JSON string.
std::string argsOf(const Registry& r, std::string_view name, std::string_view args) {
  auto reply = r.CallContext(Context{}, name, args);
  EXPECT_TRUE(reply.ok()) << reply.error().Text();
  return *reply->Encode();
}

TEST(Registry, ListsInByteOrderAndReplaces) {
  Registry r;
  // The arguments are copied into a string because the Reply keeps its value after the call, when
  // the view may no longer be valid.
  auto echo = [](std::string_view args) -> base::Result<Reply> { return Reply(std::string(args)); };
  for (const char* name : {"host.info", "agent.ping", "acme.order", "Zeta", "cert.list"})
    r.Register(name, "d", nullptr, echo);
  r.Register("agent.ping", "second", nullptr, echo);
  std::vector<std::string> names;
  for (const auto& t : r.List()) names.push_back(t.name);
  // Upper case sorts first in byte order (Z is 0x5A, a is 0x61). The second agent.ping replaced
  // the first, so five names remain.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "acme.order", "agent.ping", "cert.list", "host.info"}));
  EXPECT_EQ(r.List()[2].description, "second");
  // The null schema became the default one, and properties precedes type because members are
  // written sorted, not in insertion order.
  EXPECT_EQ(*jsonio::Encode(r.List()[0]),
            R"({"name":"Zeta","description":"d","inputSchema":{"properties":{},"type":"object"}})");
}

TEST(Reply, AKeptEncodingIsWrittenAsItIsWhereverItStands) {
  // Bytes the writer made once: no re-compaction, the same escapes, and the
  // separator in front when it follows another value.
  auto bytes = std::make_shared<const std::string>(*jsonio::Encode(std::map<std::string, std::string>{
      {"a", "<x> \"y\""}, {"b", "caf\xC3\xA9"}}));
  Reply kept = Reply::Encoded(bytes);
  EXPECT_EQ(*kept.Encode(), *bytes);
  jsonio::Writer w;
  w.BeginArray();
  w.Int(1);
  kept.Encode(w);
  kept.Encode(w);
  w.EndArray();
  // The writer adds the commas itself, and encoding the same Reply twice leaves it intact.
  EXPECT_EQ(w.Take(), "[1," + *bytes + "," + *bytes + "]");
}

TEST(Registry, ArgumentsPassedAsReceivedExceptEmptyAndNull) {
  Registry r;
  r.Register("t", "", nullptr,
             [](std::string_view args) -> base::Result<Reply> { return Reply(std::string(args)); });
  EXPECT_EQ(argsOf(r, "t", ""), R"("{}")");
  EXPECT_EQ(argsOf(r, "t", "null"), R"("{}")");
  EXPECT_EQ(argsOf(r, "t", " null "), R"(" null ")");
  // An array passes too: the registry does not check arguments against the schema.
  EXPECT_EQ(argsOf(r, "t", "[1]"), R"("[1]")");
}

TEST(Registry, UnknownToolAndContextHandlers) {
  Registry r;
  auto missing = r.CallContext(Context{}, "nope", "{}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "unknown tool: nope");
  // The error's text carries the tool's name, so callers recognise the case by the wrapped
  // sentinel.
  EXPECT_TRUE(missing.error().Is(ErrUnknownTool));

  r.RegisterCtx("who", "", nullptr, [](const Context& ctx, std::string_view) -> base::Result<Reply> {
    return Reply(ctx.agent.empty() ? std::string("background") : ctx.agent);
  });
  Context ctx;
  ctx.agent = "m1";
  EXPECT_EQ(*r.CallContext(ctx, "who", "{}")->Encode(), R"("m1")");
  EXPECT_EQ(*r.CallContext(Context{}, "who", "{}")->Encode(), R"("background")");
  EXPECT_TRUE(r.Has("who"));
}

TEST(Registry, NoResourcesOrPrompts) {
  Registry r;
  EXPECT_TRUE(r.ListResources().empty());
  EXPECT_TRUE(r.ListPrompts().empty());
  EXPECT_FALSE(r.HasResources());
  EXPECT_EQ(r.ReadResource("file:///x").error().Text(), R"(unknown resource "file:///x")");
  EXPECT_EQ(r.GetPrompt("p", {}).error().Text(), R"(unknown prompt "p")");
}

}  // namespace
}  // namespace mcp
