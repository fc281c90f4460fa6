// The JSON-RPC dispatcher, called directly, with the fleet gate and the
// audit trail at their places in tools/call.
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "audit/audit.h"
#include "mcp/fenced.h"
#include "mcp/fleetgate.h"
#include "mcp/server.h"
#include "testsupport/logcapture.h"
#include "testsupport/tempdir.h"

namespace mcp {
namespace {

// A server with three tools, one for each way a call can end: t.echo answers, t.fail returns an
// error, and t.nan succeeds with a value that cannot be encoded. A test may bring its own
// settings, gate and audit sink.
struct Fixture {
  std::shared_ptr<Server> srv;
  // Counts runs of t.echo alone, which shows whether a refused call reached its tool.
  int calls = 0;

  explicit Fixture(ServerSettings settings = {}, ServerParts parts = {}) {
    // Replaces whatever address the test set; the audit tests look for this one as "where".
    settings.http.addr = "127.0.0.1:9745";
    // The registry is always a fresh one, so a test that needs another tool registers it through
    // srv after construction, as the kept reply test does.
    parts.tools = NewRegistry();
    // The handler holds this, so a Fixture has to stay where it was built for as long as its
    // server takes calls.
    parts.tools->Register("t.echo", "", nullptr, [this](std::string_view args) -> base::Result<Reply> {
      ++calls;
      // Verbatim passes the argument text on as JSON rather than as a string to quote: {"a":1}
      // comes back as {"a":1}.
      return Reply(jsonio::Verbatim{std::string(args)});
    });
    parts.tools->Register("t.fail", "", nullptr, [](std::string_view) -> base::Result<Reply> {
      return base::Error::New("refused: no");
    });
    // The handler itself succeeds; the failure comes later, when toolCall encodes the reply.
    parts.tools->Register("t.nan", "", nullptr,
                          [](std::string_view) -> base::Result<Reply> { return Reply(NAN); });
    srv = NewServer(std::move(settings), std::move(parts));
  }

  // Takes a request through decoding, Dispatch and encoding with no HTTP between, so tests compare
  // whole response texts. A request that does not decode marks the test as failed, but the call
  // still goes on.
  std::string Call(const std::string& json, const Context& ctx = {},
                   std::string_view version = "2025-06-18") {
    RPCRequest req;
    EXPECT_FALSE(DecodeRequest(json, req)) << json;
    return *EncodeResponse(srv->Dispatch(ctx, version, req));
  }
};

// The name becomes part of the test's own name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct DispatchCase {
  std::string name;
  std::string request;
  std::string response;
};

class Dispatch : public testing::TestWithParam<DispatchCase> {};

// The answer carries a null id, since the one that was sent cannot be echoed.
const std::string kInvalidID =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"the id must be a string, a number or )"
    R"(null; send the request again with one"}})";

// Each case gets its own server, so no case depends on what another one did.
TEST_P(Dispatch, Answer) {
  Fixture f;
  EXPECT_EQ(f.Call(GetParam().request), GetParam().response);
}

// Responses are compared as exact text, so member order counts too. An unknown method gives
// -32601, and missing params, names or URIs give -32602, while a tool that ran and failed gives a
// result with isError. A notification for an unknown method still gets an error at this level,
// only without an id. Null arguments reach the tool as {}, which is why the echo answers "{}".
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, Dispatch,
    testing::Values(
        DispatchCase{"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                     R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"},
        DispatchCase{"initializedNotification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                     R"({"jsonrpc":"2.0"})"},
        DispatchCase{"initializedWithID", R"({"jsonrpc":"2.0","id":7,"method":"notifications/initialized"})",
                     R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
        DispatchCase{"initializedNullID", R"({"jsonrpc":"2.0","id":null,"method":"initialized"})",
                     R"({"jsonrpc":"2.0","id":null})"},
        DispatchCase{
            "cancelNotification", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: notifications/cancelled"}})"},
        DispatchCase{
            "methodIsCaseSensitive", R"({"jsonrpc":"2.0","id":-2.5,"method":"Ping"})",
            R"({"jsonrpc":"2.0","id":-2.5,"error":{"code":-32601,"message":"unknown method: Ping"}})"},
        // An id JSON-RPC does not allow is never echoed, and nothing runs.
        DispatchCase{"arrayID", R"({"jsonrpc":"2.0","id":[1, 2],"method":"ping"})", kInvalidID},
        DispatchCase{"objectID",
                     R"({"jsonrpc":"2.0","id":{"a":1},"method":"tools/call","params":{"name":"t.echo"}})",
                     kInvalidID},
        DispatchCase{"booleanID", R"({"jsonrpc":"2.0","id":true,"method":"notifications/initialized"})",
                     kInvalidID},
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
        DispatchCase{"resourcesReadNoURI",
                     R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{}})",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"uri required"}})"},
        DispatchCase{
            "resourcesReadUnknown",
            R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"x:y"}})",
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown resource \"x:y\""}})"},
        DispatchCase{"promptsGetNoName", R"({"jsonrpc":"2.0","id":1,"method":"prompts/get"})",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
        DispatchCase{"promptsGetUnknown",
                     R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"p"}})",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown prompt \"p\""}})"},
        DispatchCase{"callWithoutParams", R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
        DispatchCase{"callNameNotText",
                     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":5}})",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"name required"}})"},
        DispatchCase{"callUnknown",
                     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x.y"}})",
                     R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown tool: x.y"}})"},
        DispatchCase{
            "callNullArguments",
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t.echo","arguments":null}})",
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{}"}]}})"},
        DispatchCase{
            "callFails", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t.fail"}})",
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"refused: no\"}"}],"isError":true}})"},
        DispatchCase{
            "replyNotEncodable",
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t.nan"}})",
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"tool t.nan returned a value that cannot be encoded: json: unsupported value: NaN\"}"}],"isError":true}})"}),
    [](const auto& info) { return info.param.name; });

// A reply kept encoded carries its tools/call result written once; the
// call answers those bytes, which are the ones the same value written at
// the call gives.
TEST(Dispatcher, AKeptReplyAnswersWhatTheSameReplyWrittenAtTheCallDoes) {
  Fixture f;
  // As the writer encodes a value: the form a kept reply holds.
  const std::string value = *jsonio::Encode(
      std::map<std::string, std::string>{{"a", "<x> \"y\" & \\"}, {"b", "caf\xC3\xA9 \xE2\x80\xA8\n"}});
  // The value holds a quote, a backslash, a newline, angle brackets, an ampersand and the line
  // separator U+2028, so a difference in escaping between the two paths would show.
  auto kept = Reply::Encoded(std::make_shared<const std::string>(value));
  ASSERT_NE(kept.KeptCallResult(), nullptr);
  // A reply made from a plain value has no kept result, which sends toolCall down its encoding
  // path.
  EXPECT_EQ(Reply(1).KeptCallResult(), nullptr);
  f.srv->Tools().Register("t.kept", "", nullptr,
                          [kept](std::string_view) -> base::Result<Reply> { return kept; });
  // Both requests use id 7, so the responses can differ only in how the result was produced.
  const std::string asKept =
      f.Call(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"t.kept"}})");
  // The echo returns the same value as Verbatim, and its result is built during the call.
  const std::string atTheCall =
      f.Call(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"t.echo",)"
             R"("arguments":)" +
             value + "}}");
  EXPECT_EQ(asKept, atTheCall);
}

// Over HTTP a kept result is sent from where it is kept, and the body the
// pieces make is the response as it is written whole.
TEST(Dispatcher, AKeptResultIsSentAsTheWholeResponseIsWritten) {
  RPCResponse r;
  r.id.text = "7";
  r.keptResult = std::make_shared<const std::string>(R"({"content":[{"type":"text","text":""x""}]})");
  mcphttp::Response w;
  WriteRPC(w, r);
  // This compares pointers, not text: the HTTP response has to share the kept string instead of
  // copying it.
  EXPECT_EQ(w.kept, r.keptResult);
  // The closing newline belongs to the HTTP body; EncodeResponse does not write it.
  EXPECT_EQ(w.WholeBody(), *EncodeResponse(r) + "\n");
  // The size has to count the kept part together with the pieces written around it.
  EXPECT_EQ(w.BodySize(), w.WholeBody().size());
  EXPECT_EQ(w.Get("Content-Type"), "application/json");
}

TEST(Dispatcher, InitializeAnswersTheServerInformation) {
  ServerSettings settings;
  // The entries are given out of name order on purpose of the check below, which expects agentId,
  // instructions, name.
  settings.serverInfo = {
      {"name", "quorvane-host"}, {"agentId", "s/host/i"}, {"instructions", "Start <here>."}};
  Fixture f(settings);
  EXPECT_EQ(
      f.Call(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", {}, "2024-11-05"),
      R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"instructions":"Start \u003chere\u003e.",)"
      R"("protocolVersion":"2024-11-05","serverInfo":{"agentId":"s/host/i","instructions":"Start \u003chere\u003e.",)"
      R"("name":"quorvane-host"}}})");
}

// A gate that refuses every call naming master m2, with a code beside its
// sentence, and counts what it was asked.
class RefuseM2 final : public FleetGate {
 public:
  // Its sentence becomes the error's text and its code a member of its own in the body of the
  // refused call.
  struct Refusal final : FencedRefusal {
    std::string Sentence() const override { return "refused: m2 is not the leader"; }
    boost::json::object Fields() const override { return {{"code", "stale_term"}}; }
  };
  base::Result<ossl::X509StorePtr> ClientAuthority() override { return ossl::X509StorePtr(); }
  // Nothing to read: these tests call Dispatch without an HTTP request and set the claim in the
  // context themselves.
  void Read(const mcphttp::Request&, Context&) const override {}
  // Counts before it decides, so allowed and refused calls both show in asked.
  base::Error Check(const Context& ctx) override {
    ++asked;
    if (ctx.claim.Master == "m2") return Fenced(std::make_shared<Refusal>());
    // An empty error lets the call go on.
    return {};
  }
  int asked = 0;
};

// The echo answers these arguments as text inside JSON, so they appear escaped, as {\"a\":1}.
const std::string kEcho =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t.echo","arguments":{"a":1}}})";

// Runs the same call for two masters with one gate and one trail, then checks the answers, the
// number of tool runs, the number of times the gate was asked and the audit entry.
TEST(Dispatcher, TheGateRefusesBeforeTheToolRunsAndIsAuditedAsDenied) {
  testsupport::TempDir dir;
  auto sink = audit::Open(dir.Sub("audit.jsonl"));
  ASSERT_TRUE(sink.ok()) << sink.error().Text();
  auto gate = std::make_shared<RefuseM2>();
  ServerParts parts;
  parts.fleet = gate;
  parts.audit = *sink;
  Fixture f({}, parts);

  Context m1;
  m1.claim.Master = "m1";
  EXPECT_EQ(f.Call(kEcho, m1),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"a\":1}"}]}})");
  Context m2;
  m2.claim.Master = "m2";
  // The refusal's code comes before the error text because the members are in name order.
  EXPECT_EQ(f.Call(kEcho, m2),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"code\":\"stale_term\",)"
            R"(\"error\":\"refused: m2 is not the leader\"}"}],"isError":true}})");
  // Two echo calls were made, but only the one from m1 reached the tool.
  EXPECT_EQ(f.calls, 1);
  // An unknown tool is refused before the gate is asked.
  f.Call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x.y"}})", m2);
  // One for m1 and one for m2; the call of x.y adds none.
  EXPECT_EQ(gate->asked, 2);
  std::string trail = dir.Read("audit.jsonl");
  // The tool's name and the result are matched in one piece, so the denied entry of x.y cannot
  // satisfy this.
  EXPECT_NE(trail.find(R"("action":"t.echo","target":{"kind":"tool","id":"t.echo"},"result":"denied")"),
            std::string::npos)
      << trail;
}

// A file that cannot be opened gives an empty list, which the caller's check of the count then
// reports.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Five calls go in and four entries come out, in the order of the calls.
TEST(Dispatcher, EveryToolCallIsAudited) {
  testsupport::TempDir dir;
  auto sink = audit::Open(dir.Sub("audit.jsonl"));
  ASSERT_TRUE(sink.ok()) << sink.error().Text();
  ServerParts parts;
  parts.audit = *sink;
  Fixture f({}, parts);
  Context ctx;
  ctx.caller = Caller{"", "abcdef123456", "127.0.0.1"};

  f.Call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", ctx);  // no name: not audited
  f.Call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x.y"}})", ctx);
  // The argument's value is as telling as its key here: the trail is checked below to hold
  // "password" but not "p".
  f.Call(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t.fail","arguments":{"password":"p"}}})",
      ctx);
  f.Call(kEcho, ctx);
  f.Call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t.nan"}})", ctx);

  auto got = lines(dir.Sub("audit.jsonl"));
  // An ASSERT, since the loop below indexes got by the entries of want.
  ASSERT_EQ(got.size(), 4u);
  // Of why, only whether it is empty is used: the loop checks that a "why" member is there or not,
  // without comparing its text.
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
  // Entry 1 is the t.fail call, the one with the password argument.
  EXPECT_NE(got[1].find(R"("argumentKeys":["password"])"), std::string::npos) << got[1];
  EXPECT_EQ(got[1].find("\"p\""), std::string::npos) << got[1];
}

// The trail sends readers to the service log for the reason of a failed
// call; the log has it whether the trail is on or off.
TEST(Dispatcher, FailedAndDeniedCallsAreLoggedWithTheirReason) {
  testsupport::LogCapture log;
  // Built without an audit sink, so the messages below do not depend on a trail.
  Fixture f;
  f.Call(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t.fail","arguments":{"token":"s3"}}})");
  // The JSON escape decodes to a real newline in the name; the log quotes it again, which keeps
  // the message on one line.
  f.Call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x\ny"}})");
  f.Call(kEcho);
  // The whole list is compared, so the successful echo must log nothing, and the token's value
  // appears in no message.
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{R"(mcp: tools/call of "t.fail" failed: "refused: no")",
                                      R"(mcp: tools/call of "x\ny" denied: "unknown tool")"}));
}

}  // namespace
}  // namespace mcp
