// The JSON-RPC dispatcher, called directly, with the fence, the masters'
// transport check and the audit trail at their places in tools/call.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "audit/audit.h"
#include "testsupport/tempdir.h"
#include "mcp/fence.h"
#include "mcp/server.h"

namespace mcp {
namespace {

struct Fixture {
  std::shared_ptr<Server> srv = NewServer("127.0.0.1:9745", "", nullptr, nullptr);
  int calls = 0;

  Fixture() {
    srv->Tools->Register("t.echo", "", nullptr, [this](std::string_view args) -> base::Result<Reply> {
      ++calls;
      return Reply(jsonio::RawJSON{std::string(args)});
    });
    srv->Tools->Register("t.fail", "", nullptr, [](std::string_view) -> base::Result<Reply> {
      return base::Error::New("refused: no");
    });
    srv->Tools->Register("t.nan", "", nullptr, [](std::string_view) -> base::Result<Reply> { return Reply(NAN); });
  }

  std::string Call(const std::string& json, const Context& ctx = {}, std::string_view version = "2025-06-18") {
    RPCRequest req;
    EXPECT_FALSE(DecodeRequest(json, req)) << json;
    return *EncodeResponse(srv->Dispatch(ctx, version, req));
  }
};

struct DispatchCase {
  std::string name;
  std::string request;
  std::string response;
};

class Dispatch : public testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, Answer) {
  Fixture f;
  EXPECT_EQ(f.Call(GetParam().request), GetParam().response);
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, Dispatch,
    testing::Values(
        DispatchCase{"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"},
        DispatchCase{"initializedNotification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                     R"({"jsonrpc":"2.0"})"},
        DispatchCase{"initializedWithID", R"({"jsonrpc":"2.0","id":7,"method":"notifications/initialized"})",
                     R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
        DispatchCase{"initializedNullID", R"({"jsonrpc":"2.0","id":null,"method":"initialized"})",
                     R"({"jsonrpc":"2.0","id":null})"},
        DispatchCase{"cancelNotification", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
                     R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: notifications/cancelled"}})"},
        DispatchCase{"methodIsCaseSensitive", R"({"jsonrpc":"2.0","id":[1, 2],"method":"Ping"})",
                     R"({"jsonrpc":"2.0","id":[1,2],"error":{"code":-32601,"message":"unknown method: Ping"}})"},
        DispatchCase{"memberNamesIgnoreCase", R"({"JSONRPC":"2.0","ID":3,"Method":"ping"})",
                     R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})"},
        DispatchCase{"toolsList", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                     R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
                     R"({"name":"t.echo","inputSchema":{"properties":{},"type":"object"}},)"
                     R"({"name":"t.fail","inputSchema":{"properties":{},"type":"object"}},)"
                     R"({"name":"t.nan","inputSchema":{"properties":{},"type":"object"}}]}})"},
        DispatchCase{"resourcesList", R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
                     R"({"jsonrpc":"2.0","id":1,"result":{"resources":[]}})"},
        DispatchCase{"promptsList", R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})",
                     R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})"},
        DispatchCase{"resourcesReadNoURI", R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{}})",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"uri required"}})"},
        DispatchCase{"resourcesReadUnknown", R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"x:y"}})",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown resource \"x:y\""}})"},
        DispatchCase{"promptsGetNoName", R"({"jsonrpc":"2.0","id":1,"method":"prompts/get"})",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
        DispatchCase{"promptsGetUnknown", R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"p"}})",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown prompt \"p\""}})"},
        DispatchCase{"callWithoutParams", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
        DispatchCase{"callNameNotText", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
        DispatchCase{"callUnknown", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x.y"}})",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: x.y"}})"},
        DispatchCase{"callNullArguments", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t.echo","arguments":null}})",
                     R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{}"}]}})"},
        DispatchCase{"callFails", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t.fail"}})",
                     R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"refused: no\"}"}],"isError":true}})"},
        DispatchCase{"replyNotEncodable", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t.nan"}})",
                     R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"tool t.nan returned a value that cannot be encoded: json: unsupported value: NaN\"}"}],"isError":true}})"}),
    [](const auto& info) { return info.param.name; });

TEST(Dispatcher, InitializeAnswersTheServerInformation) {
  Fixture f;
  f.srv->ServerInfo = {{"name", "quorvane-host"}, {"agentId", "s/host/i"}, {"instructions", "Start <here>."}};
  EXPECT_EQ(f.Call(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", {}, "2024-11-05"),
            R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"instructions":"Start \u003chere\u003e.",)"
            R"("protocolVersion":"2024-11-05","serverInfo":{"agentId":"s/host/i","instructions":"Start \u003chere\u003e.",)"
            R"("name":"quorvane-host"}}})");
}

Context claim(const std::string& term, const std::string& master) {
  Context ctx;
  ctx.claim = FleetClaimFrom([&](std::string_view name) -> std::string_view {
    if (name == "Quorvane-Fleet-Term") return term;
    if (name == "Quorvane-Fleet-Master") return master;
    return {};
  });
  return ctx;
}

const std::string kEcho = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t.echo","arguments":{"a":1}}})";

TEST(Dispatcher, TheFenceRefusesAStaleTermBeforeTheToolRuns) {
  testsupport::TempDir dir;
  Fixture f;
  auto fence = OpenTermFence(dir.Sub("fence/host.json"));
  ASSERT_TRUE(fence.ok()) << fence.error().Text();
  f.srv->Fence = *fence;

  EXPECT_EQ(f.Call(kEcho, claim("5", "m1")),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"a\":1}"}]}})");
  EXPECT_EQ(f.calls, 1);
  std::string stale = f.Call(kEcho, claim("3", "m2"));
  EXPECT_NE(stale.find(R"(\"code\":\"stale_term\")"), std::string::npos) << stale;
  EXPECT_NE(stale.find(R"("isError":true)"), std::string::npos);
  std::string malformed = f.Call(kEcho, claim("x", "m1"));
  EXPECT_NE(malformed.find(R"(\"code\":\"bad_fleet_claim\")"), std::string::npos) << malformed;
  // A call without a claim is not fenced.
  f.Call(kEcho);
  EXPECT_EQ(f.calls, 2);
}

TEST(Dispatcher, AMasterMustCallWithItsOwnCertificate) {
  Fixture f;
  f.srv->FleetMasterCAFile = "/etc/masters.pem";
  std::string refused = f.Call(kEcho, claim("5", "m1"));
  EXPECT_NE(refused.find(R"(\"code\":\"master_certificate_required\")"), std::string::npos) << refused;
  EXPECT_NE(refused.find("this agent serves no TLS itself"), std::string::npos);
  EXPECT_EQ(f.calls, 0);
  Context overTLS = claim("5", "m1");
  overTLS.transport.tls = true;
  EXPECT_NE(f.Call(kEcho, overTLS).find("it presented none"), std::string::npos);
  overTLS.transport.master = "m2";
  EXPECT_NE(f.Call(kEcho, overTLS).find("the certificate is m2's, the call names m1"), std::string::npos);
  overTLS.transport.master = "m1";
  f.Call(kEcho, overTLS);
  EXPECT_EQ(f.calls, 1);

  f.srv->FleetMasterCertByProxy = true;
  f.Call(kEcho, claim("5", "m1"));
  EXPECT_EQ(f.calls, 2);
}

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Dispatcher, EveryToolCallIsAudited) {
  testsupport::TempDir dir;
  Fixture f;
  auto sink = audit::Open(dir.Sub("audit.jsonl"));
  ASSERT_TRUE(sink.ok()) << sink.error().Text();
  f.srv->Audit = *sink;
  Context ctx;
  ctx.caller = Caller{"", "abcdef123456", "127.0.0.1"};

  f.Call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", ctx);  // no name: not audited
  f.Call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x.y"}})", ctx);
  f.Call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t.fail","arguments":{"password":"p"}}})", ctx);
  f.Call(kEcho, ctx);
  f.Call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t.nan"}})", ctx);

  auto got = lines(dir.Sub("audit.jsonl"));
  ASSERT_EQ(got.size(), 4u);
  struct Want {
    std::string action, result, why;
  };
  std::vector<Want> want{{"x.y", "denied", "failed; see the service log for the reason"},
                         {"t.fail", "failure", "failed; see the service log for the reason"},
                         {"t.echo", "success", ""},
                         {"t.nan", "success", ""}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NE(got[i].find("\"action\":\"" + want[i].action + "\""), std::string::npos) << got[i];
    EXPECT_NE(got[i].find("\"result\":\"" + want[i].result + "\""), std::string::npos) << got[i];
    EXPECT_EQ(got[i].find("\"why\"") != std::string::npos, !want[i].why.empty()) << got[i];
    EXPECT_NE(got[i].find(R"("where":"127.0.0.1:9745")"), std::string::npos) << got[i];
    EXPECT_NE(got[i].find(R"("sourceIp":"127.0.0.1")"), std::string::npos) << got[i];
  }
  EXPECT_NE(got[1].find(R"("argumentKeys":["password"])"), std::string::npos) << got[1];
  EXPECT_EQ(got[1].find("\"p\""), std::string::npos) << got[1];
}

}  // namespace
}  // namespace mcp
