// The streamable HTTP transport over real sockets.
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "mcp/server.h"
#include "testsupport/mcpserver.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using testsupport::Client;
using testsupport::Response;
using testsupport::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kFailText =
    R"({"content":[{"type":"text","text":"{\"error\":\"refused: the \\u003ctest\\u003e tool never works\"}"}],"isError":true})";

// One POST to /mcp and the answer it must get. The body is compared byte for byte, so a change in
// key order, escaping or the closing newline fails the case.
struct PostCase {
  // Becomes the last part of the gtest name, so it must be unique and made of letters and digits.
  std::string name;
  Headers headers;  // besides the token; "SID" as a value stands for the live session's id
  std::string body;
  int status;
  std::string want;      // the exact body
  std::string protocol;  // the MCP-Protocol-Version answered ("" for none)
};

// One server serves the whole table, started before the first case and deleted after the last.
// Each case opens a session of its own, so what one case does to its session can't reach another.
class StreamPost : public testing::TestWithParam<PostCase> {
 protected:
  static void SetUpTestSuite() { ts_ = new TestServer(); }
  static void TearDownTestSuite() { delete ts_; }
  static TestServer* ts_;
};
// Null until SetUpTestSuite runs, so nothing may use it while the cases are being built; that is
// why the table writes "SID" and not a real id.
TestServer* StreamPost::ts_ = nullptr;

// Opens a session, puts its id in place of "SID", sends the case's body and checks status, body
// and version header together.
TEST_P(StreamPost, Answer) {
  const auto& c = GetParam();
  std::string sid = ts_->Initialize();
  // Stops the case when no session came back; otherwise every "SID" case would fail later with a
  // misleading 400 or 404.
  ASSERT_EQ(sid.size(), 37u);
  Headers h;
  // Only a value that is exactly "SID" is swapped; an id such as "sess-nope" goes out as written.
  for (auto [k, v] : c.headers) h.emplace_back(k, v == "SID" ? sid : v);
  Response r = ts_->Do("POST", "/mcp", ts_->Auth(h), c.body, true);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.want);
  EXPECT_EQ(r.Header("MCP-Protocol-Version"), c.protocol);
  // The session id is handed out by initialize alone; an ordinary answer must not repeat it, even
  // when the request named a live session.
  EXPECT_FALSE(r.Has("Mcp-Session-Id"));
}

// This is 40 bytes long; BodyLimit pads it to the limit and the chunked test sends the same bytes
// in two pieces.
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// Carries "id":null, while the refusals of a batch, of bad JSON and of an empty message leave the
// id key out altogether.
const std::string kInvalidID =
    "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"the id must be a string, a "
    "number or null; send the request again with one\"}}\n";
const std::string kPong = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n";

// The cases also fix the order of the checks. kPing without a session gets 400, but with Accept:
// text/html it gets 406, so Accept is judged before the session. A batch, bad JSON or a bad id
// gets its JSON-RPC error with no session at all, so the message's shape is judged before the
// session too. HTTP-level refusals use a plain "error" object; JSON-RPC errors come with status
// 200. MCP-Protocol-Version is answered only when a request with a valid id is handled inside a
// live session; a 202 or a refusal has none.
INSTANTIATE_TEST_SUITE_P(
    Streamable, StreamPost,
    testing::Values(
        PostCase{"pingAssumesAVersion", {{"Mcp-Session-Id", "SID"}}, kPing, 200, kPong, "2025-06-18"},
        PostCase{"headerVersionOnlyChecked",
                 {{"Mcp-Session-Id", "SID"}, {"MCP-Protocol-Version", "2024-11-05"}},
                 kPing,
                 200,
                 kPong,
                 "2025-06-18"},
        PostCase{"unsupportedVersion",
                 {{"Mcp-Session-Id", "SID"}, {"MCP-Protocol-Version", "1999-01-01"}},
                 kPing,
                 400,
                 "{\"error\":\"unsupported MCP-Protocol-Version: 1999-01-01\"}\n",
                 ""},
        PostCase{"noSession", {}, kPing, 400, "{\"error\":\"Mcp-Session-Id header required\"}\n", ""},
        PostCase{"unknownSession",
                 {{"Mcp-Session-Id", "sess-nope"}},
                 kPing,
                 404,
                 "{\"error\":\"unknown or expired session\"}\n",
                 ""},
        PostCase{"notification",
                 {{"Mcp-Session-Id", "SID"}},
                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                 202,
                 "",
                 ""},
        PostCase{"notificationNeedsSession",
                 {},
                 R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                 400,
                 "{\"error\":\"Mcp-Session-Id header required\"}\n",
                 ""},
        PostCase{"clientResponse",
                 {{"Mcp-Session-Id", "SID"}},
                 R"({"jsonrpc":"2.0","id":5,"result":{}})",
                 202,
                 "",
                 ""},
        PostCase{"batch",
                 {},
                 " \t\r\n [" + kPing + "]",
                 200,
                 "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"JSON-RPC batching is not "
                 "supported (removed in MCP revision 2025-06-18)\"}}\n",
                 ""},
        PostCase{"invalidJSON",
                 {},
                 "{",
                 200,
                 "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid json\"}}\n",
                 ""},
        PostCase{"trailingData",
                 {},
                 kPing + " x",
                 200,
                 "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid json\"}}\n",
                 ""},
        PostCase{
            "emptyMessage",
            {},
            R"({"jsonrpc":"2.0","id":null})",
            200,
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"message has neither method nor "
            "id\"}}\n",
            ""},
        // Refused before a session is made or looked up, the id not echoed.
        PostCase{"initializeWithArrayID",
                 {},
                 R"({"jsonrpc":"2.0","id":[1],"method":"initialize"})",
                 200,
                 kInvalidID,
                 ""},
        PostCase{"booleanIDWithoutSession",
                 {},
                 R"({"jsonrpc":"2.0","id":false,"method":"ping"})",
                 200,
                 kInvalidID,
                 ""},
        PostCase{"objectIDInSession",
                 {{"Mcp-Session-Id", "SID"}},
                 R"({"jsonrpc":"2.0","id":{"n":1},"method":"tools/call","params":{"name":"test.echo"}})",
                 200,
                 kInvalidID,
                 ""},
        PostCase{"initializeNotification",
                 {},
                 R"({"jsonrpc":"2.0","method":"initialize"})",
                 200,
                 "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"initialize requires an id "
                 "(it is a request, not a notification)\"}}\n",
                 ""},
        PostCase{"acceptHTML",
                 {{"Accept", "text/html"}},
                 kPing,
                 406,
                 "{\"error\":\"Accept must allow application/json or text/event-stream\"}\n",
                 ""},
        PostCase{"acceptEventStream",
                 {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", "SID"}},
                 kPing,
                 200,
                 kPong,
                 "2025-06-18"},
        PostCase{"unknownMethodKeepsStringID",
                 {{"Mcp-Session-Id", "SID"}},
                 R"({"jsonrpc":"2.0","id":"a<b","method":"nope"})",
                 200,
                 "{\"jsonrpc\":\"2.0\",\"id\":\"a\\u003cb\",\"error\":{\"code\":-32601,\"message\":\"unknown "
                 "method: nope\"}}\n",
                 "2025-06-18"},
        PostCase{
            "toolCall",
            {{"Mcp-Session-Id", "SID"}},
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"test.echo","arguments":{ "b" : 1, "a":"x" }}})",
            200,
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{\\\"b\\\":"
            "1,\\\"a\\\":\\\"x\\\"}\"}]}}\n",
            "2025-06-18"},
        PostCase{"toolError",
                 {{"Mcp-Session-Id", "SID"}},
                 R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"test.fail"}})",
                 200,
                 std::string("{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":") + kFailText + "}\n",
                 "2025-06-18"},
        PostCase{"unknownTool",
                 {{"Mcp-Session-Id", "SID"}},
                 R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope.x"}})",
                 200,
                 "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32602,\"message\":\"Unknown tool: "
                 "nope.x\"}}\n",
                 "2025-06-18"}),
    [](const auto& info) { return info.param.name; });

// The version asked for in the body decides the answer: a supported one is echoed, while an
// unknown or empty one gets 2025-06-18 and no error.
TEST(Streamable, InitializeNegotiatesAndAlwaysMakesANewSession) {
  TestServer ts;
  struct Case {
    std::string asked, answered;
  };
  for (const Case& c : std::vector<Case>{{"2024-11-05", "2024-11-05"},
                                         {"2025-03-26", "2025-03-26"},
                                         {"2099-01-01", "2025-06-18"},
                                         {"", "2025-06-18"}}) {
    std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + c.asked + R"("}})";
    // On a ping either of these headers would be refused, with 404 for the session and 400 for the
    // version; initialize has to ignore both.
    Response r = ts.Do("POST", "/mcp",
                       ts.Auth({{"Mcp-Session-Id", "sess-old"}, {"MCP-Protocol-Version", "bogus"}}), body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("MCP-Protocol-Version"), c.answered);
    // "sess-old" has 8 characters, so a length of 37 also shows that the id sent in was not taken
    // over.
    EXPECT_EQ(r.Header("Mcp-Session-Id").size(), 37u);
    // The header and the result must agree on the version, since a client may read either one.
    EXPECT_NE(r.body.find("\"protocolVersion\":\"" + c.answered + "\""), std::string::npos);
  }
  // With no params at all the version falls back in the same way. The whole result is pinned here,
  // so an edit to the instructions, the server name or its version must be made in this string
  // too.
  Response r = ts.Do("POST", "/mcp", ts.Auth(), R"({"jsonrpc":"2.0","id":9,"method":"initialize"})");
  EXPECT_EQ(r.body,
            "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{\"capabilities\":{\"tools\":{}},\"instructions\":"
            "\"Quorvane host "
            "agent. Call tools/list, then agent.ping. Use *.list tools to discover resource names/ids before "
            "get/start/stop/delete. Each tool description explains arguments, enums, and the recommended "
            "workflow.\",\"protocolVersion\":\"2025-06-18\",\"serverInfo\":{\"name\":\"quorvane-mcp\","
            "\"version\":\"0.1.0\"}}}\n");
}

// The limit is inclusive: 1048576 bytes pass and 1048577 are refused.
TEST(Streamable, BodyLimit) {
  TestServer ts;
  std::string sid = ts.Initialize();
  // Pads kPing with 1048536 spaces. JSON allows white space after the value, so the body is at the
  // limit and still a valid ping.
  std::string exact = kPing + std::string(1048576 - kPing.size(), ' ');
  Response ok = ts.Do("POST", "/mcp", ts.Auth({{"Mcp-Session-Id", sid}}), exact);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, kPong);
  Response over = ts.Do("POST", "/mcp", ts.Auth({{"Mcp-Session-Id", sid}}), exact + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.Header("Content-Type"), "application/json");
  // The refusal keeps the JSON-RPC shape although its status is 413, unlike the other JSON-RPC
  // errors here, which come with 200.
  EXPECT_EQ(over.body,
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"request body exceeds 1048576 "
            "bytes\"}}\n");
  // A body far over the limit is not read whole, and the answer still arrives.
  Response huge = ts.Do("POST", "/mcp", ts.Auth({{"Mcp-Session-Id", sid}}), std::string(3 << 20, ' '));
  // 3 << 20 is 3145728 bytes, three times the limit.
  EXPECT_EQ(huge.status, 413);
}

// A body that can't be read gets the same code as bad JSON, -32700, but the message "read body"
// tells the two apart.
TEST(Streamable, AnUnreadableBodyIsAParseError) {
  TestServer ts;
  std::string sid = ts.Initialize();
  Client c(ts.addr());
  // Written as raw bytes to control the chunk framing. "zz" is not a hexadecimal size, so reading
  // fails at the first chunk and the valid {} after it never counts.
  c.Send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer secret-token-1\r\nMcp-Session-Id: " + sid +
         "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
  Response r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"read body\"}}\n");
  // After broken framing nobody can tell where the next request would begin, so the connection
  // can't be used again.
  EXPECT_TRUE(c.ClosedWithin(2s));
  // A well-formed chunked body is read whole.
  Client ok(ts.addr());
  // Chunk sizes are hexadecimal: 11 is 17 bytes and 17 is 23 bytes, together the 40 bytes of kPing
  // cut after its first comma. Change the text and the sizes must follow.
  ok.Send("POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer secret-token-1\r\nMcp-Session-Id: " + sid +
          "\r\nTransfer-Encoding: "
          "chunked\r\n\r\n11\r\n{\"jsonrpc\":\"2.0\",\r\n17\r\n\"id\":1,\"method\":\"ping\"}\r\n0\r\n\r\n");
  EXPECT_EQ(ok.Read().body, kPong);
}

// At the cap a further initialize is turned away, with a hint when to retry.
TEST(Streamable, SessionCap) {
  // One session is the smallest cap that still lets the first initialize through, so the second
  // one already meets it.
  TestServer ts([](auto& s, auto&) { s.maxSessions = 1; });
  ASSERT_FALSE(ts.Initialize().empty());
  Response r = ts.Do("POST", "/mcp", ts.Auth(), R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Retry-After"), "5");
  EXPECT_EQ(r.body, "{\"error\":\"session capacity reached; retry shortly\"}\n");
}

// Opening a stream takes both headers: a GET whose Accept is text/html is refused, and so is one
// without a session.
Headers streamHeaders(const TestServer& ts, const std::string& sid) {
  return ts.Auth({{"Accept", "text/event-stream"}, {"Mcp-Session-Id", sid}});
}

// Follows a stream through its life: refused requests first, then the open stream, a second one
// turned away, a reopened one, and the end by DELETE. The steps build on each other, so their
// order matters.
TEST(Streamable, OneEventStreamPerSessionUntilDelete) {
  TestServer ts;
  std::string sid = ts.Initialize();
  EXPECT_EQ(ts.Do("GET", "/mcp", ts.Auth({{"Accept", "text/html"}, {"Mcp-Session-Id", sid}})).body,
            "{\"error\":\"Accept must include text/event-stream\"}\n");
  EXPECT_EQ(ts.Do("GET", "/mcp", ts.Auth()).status, 400);
  EXPECT_EQ(ts.Do("GET", "/mcp", streamHeaders(ts, "sess-nope")).status, 404);

  // Held by pointer so that the reset further down can close the socket in the middle of the test.
  auto stream = std::make_unique<Client>(ts.addr());
  stream->Request("GET", "/mcp", streamHeaders(ts, sid));
  Response head = stream->Read();
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(head.Header("Connection"), "keep-alive");
  // Asks a proxy such as nginx not to buffer the answer, which would hold events back from the
  // client.
  EXPECT_EQ(head.Header("X-Accel-Buffering"), "no");

  // The first stream is still open here, so the newcomer is refused and the first one stays in
  // place.
  Response second = ts.Do("GET", "/mcp", streamHeaders(ts, sid));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.Header("Retry-After"), "26");
  EXPECT_EQ(second.body, "{\"error\":\"a stream is already open for this session; retry shortly\"}\n");

  // Closing the stream releases the claim: a new GET gets through.
  stream.reset();
  std::unique_ptr<Client> again;
  // The server learns of the closed socket in its own time, so a 409 is expected for a while. Up
  // to 100 tries with 20 ms between them allow about 2 seconds; a refused probe closes its
  // connection at the end of its round.
  for (int i = 0; i < 100 && !again; ++i) {
    auto probe = std::make_unique<Client>(ts.addr());
    probe->Request("GET", "/mcp", streamHeaders(ts, sid));
    if (probe->Read().status == 200) {
      again = std::move(probe);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(again);
  // Deleting the session must also end the stream that is open on it, which the next chunk shows.
  Response del = ts.Do("DELETE", "/mcp", ts.Auth({{"Mcp-Session-Id", sid}}));
  EXPECT_EQ(del.status, 204);
  // Starts as "x" so that the empty string checked below can only have come from NextChunk.
  std::string chunk = "x";
  EXPECT_TRUE(again->NextChunk(chunk));
  EXPECT_EQ(chunk, "");  // the stream ended
  // The id is gone for DELETE and POST alike and answers like one that never existed; a request
  // without an id still gets 400.
  EXPECT_EQ(ts.Do("DELETE", "/mcp", ts.Auth({{"Mcp-Session-Id", sid}})).status, 404);
  EXPECT_EQ(ts.Do("POST", "/mcp", ts.Auth({{"Mcp-Session-Id", sid}}), kPing).status, 404);
  EXPECT_EQ(ts.Do("DELETE", "/mcp", ts.Auth()).status, 400);
}

// A stream's head says keep-alive, and a client may take it at its word:
// once the stream ends, its connection answers the next request, one sent
// during the stream included. Where the connection does close, the head
// says so.
TEST(Streamable, AnEndedStreamKeepsItsConnection) {
  TestServer ts;
  // Reads up to the empty chunk that ends the body. It must take all of it, or the next Read on
  // this connection would start inside the stream. False means the connection broke off before
  // that chunk.
  auto streamUntilEnd = [](Client& c) {
    std::string chunk = "x";
    while (!chunk.empty())
      if (!c.NextChunk(chunk)) return false;
    return true;
  };

  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "a request sent during the stream" : "a request sent after it");
    std::string sid = ts.Initialize();
    Client c(ts.addr());
    c.Request("GET", "/mcp", streamHeaders(ts, sid));
    ASSERT_EQ(c.Read().status, 200);
    // Sent without a session id on purpose: its answer is 400, which can't be confused with the
    // 404 of the request that follows. It waits on the connection until the stream is over.
    if (pipelined) c.Request("DELETE", "/mcp", ts.Auth());
    // The DELETE goes over another connection, because this one is still busy with the stream.
    EXPECT_EQ(ts.Do("DELETE", "/mcp", ts.Auth({{"Mcp-Session-Id", sid}})).status, 204);
    ASSERT_TRUE(streamUntilEnd(c));
    if (pipelined) {
      EXPECT_EQ(c.Read().status, 400);
    }
    // The session is already deleted, so 404 is the right answer; that it arrives on the same
    // connection is the point.
    EXPECT_EQ(c.Do("DELETE", "/mcp", ts.Auth({{"Mcp-Session-Id", sid}})).status, 404);
  }

  // A stream's head on a connection that closes after it says close, not
  // the keep-alive a stream otherwise says.
  std::string sid = ts.Initialize();
  Client head(ts.addr());
  Headers closing = streamHeaders(ts, sid);
  closing.emplace_back("Connection", "close");
  // HEAD gets the stream's head with no events after it, so the answer is complete at once.
  head.Request("HEAD", "/mcp", closing);
  // The flag says that no body follows; the head alone looks like the start of a stream.
  Response r = head.Read(true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(head.ClosedWithin(5s));
}

// Two sessions get the same short lifetime and differ only in that one has an open stream, so any
// difference in their fate comes from the stream.
TEST(Streamable, PingsKeepAStreamedSessionAliveEvenAtTheShortestTTL) {
  TestServer ts([](auto& s, auto&) {
    s.sessionTTL = 1s;
    s.keepAlive = 1s;
  });
  std::string streamed = ts.Initialize();
  std::string idle = ts.Initialize();
  Client stream(ts.addr());
  stream.Request("GET", "/mcp", streamHeaders(ts, streamed));
  ASSERT_EQ(stream.Read().status, 200);
  std::string chunk;
  // Pings are due every second; 3 seconds leave room for a slow machine.
  ASSERT_TRUE(stream.NextChunk(chunk, 3s));
  // A line that starts with a colon is a comment in an event stream, so clients skip it and no
  // event is raised.
  EXPECT_EQ(chunk, ": ping\n\n");
  // Longer than two lifetimes of 1 second. Neither session sends a request in this time, so only
  // the pings can keep the streamed one alive.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(ts.Do("POST", "/mcp", ts.Auth({{"Mcp-Session-Id", streamed}}), kPing).status, 200);
  EXPECT_EQ(ts.Do("POST", "/mcp", ts.Auth({{"Mcp-Session-Id", idle}}), kPing).status, 404);
}

}  // namespace
}  // namespace mcp
