// The legacy event-stream transport over real sockets.
#include <gtest/gtest.h>

#include "mcp/server.h"
#include "testsupport/mcpserver.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using testsupport::Client;
using testsupport::Response;
using testsupport::TestServer;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// Compared byte for byte, so it also fixes the member order and the compact form of the encoded
// answer.
const std::string kPong = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})";

// Opens a legacy stream; returns the message URL of its endpoint frame.
std::string openStream(TestServer& ts, Client& c) {
  c.Request("GET", "/mcp/sse", ts.Auth());
  Response head = c.Read();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  std::string frame;
  EXPECT_TRUE(c.NextChunk(frame));
  const std::string prefix = "event: endpoint\ndata: /mcp/message?sessionId=sess-";
  EXPECT_EQ(frame.substr(0, prefix.size()), prefix) << frame;
  // After the prefix come the 32 random characters of the id and the two newlines that close the
  // frame.
  EXPECT_EQ(frame.size(), prefix.size() + 32 + 2);
  // The text before the URL is 22 characters long and two newlines follow it, hence 24 less than
  // the frame.
  return frame.substr(std::string("event: endpoint\ndata: ").size(), frame.size() - 24);
}

TEST(Legacy, AnswersInThePostAndOnTheStream) {
  TestServer ts;
  Client stream(ts.addr());
  std::string url = openStream(ts, stream);

  // The query is moved onto the legacy path as well: a POST there has to work like one to the
  // message URL.
  for (const std::string& target : {url, "/mcp/sse" + url.substr(url.find('?'))}) {
    Response r = ts.Do("POST", target, ts.Auth(), kPing);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, kPong + "\n");
    std::string frame;
    ASSERT_TRUE(stream.NextChunk(frame));
    // The frame has no id line, since legacy streams are not numbered, and it lacks the newline
    // that only the POST body gets.
    EXPECT_EQ(frame, "event: message\ndata: " + kPong + "\n\n");
  }

  // A notification is dispatched too and its POST answered, but a stream
  // carries only answers to requests: the next frame is the ping's.
  for (const std::string& note : {std::string(R"({"method":"notifications/initialized"})"),
                                  std::string(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})"),
                                  std::string(R"({"jsonrpc":"2.0","id":null,"method":"x"})")}) {
    EXPECT_EQ(ts.Do("POST", url, ts.Auth(), note).status, 200) << note;
  }
  Response note = ts.Do("POST", url, ts.Auth(), R"({"method":"notifications/initialized"})");
  EXPECT_EQ(note.body, "{\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(ts.Do("POST", url, ts.Auth(), kPing).body, kPong + "\n");
  std::string frame;
  // The queue is first in, first out, so a frame wrongly sent for a notification would turn up
  // here ahead of the ping's.
  ASSERT_TRUE(stream.NextChunk(frame));
  EXPECT_EQ(frame, "event: message\ndata: " + kPong + "\n\n");

  // initialize always answers the legacy version.
  Response init =
      ts.Do("POST", url, ts.Auth(),
            R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  EXPECT_NE(init.body.find(R"("protocolVersion":"2024-11-05")"), std::string::npos) << init.body;
  EXPECT_FALSE(init.Has("Mcp-Session-Id"));
  // Takes the initialize answer off the stream, so that the silence checked at the end concerns
  // only what follows.
  ASSERT_TRUE(stream.NextChunk(frame));

  // An id JSON-RPC does not allow is refused in the POST only, not echoed.
  EXPECT_EQ(ts.Do("POST", url, ts.Auth(), R"({"jsonrpc":"2.0","id":[1],"method":"ping"})").body,
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"the id must be a "
            "string, a number or null; send the request again with one\"}}\n");

  // Without a session, or with a streamable session's id, only the POST answers.
  std::string streamable = ts.Initialize();
  for (const std::string& target : {std::string("/mcp/message"), "/mcp/message?sessionId=" + streamable}) {
    EXPECT_EQ(ts.Do("POST", target, ts.Auth(), kPing).body, kPong + "\n");
  }
  // One wait covers the refused id and both POSTs above. Anything arriving fails it, even a
  // keep-alive ping.
  EXPECT_FALSE(stream.NextChunk(frame, 300ms));
}

TEST(Legacy, BodiesAreCutAtTheLimit) {
  TestServer ts;
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
  // The 2 stands for the closing quote and brace, which brings the body to exactly 1048576 bytes.
  std::string exact = head + std::string(1048576 - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_EQ(ts.Do("POST", "/mcp/message", ts.Auth(), exact).body, kPong + "\n");
  // One byte more and the closing brace is cut off, so the rest no longer parses. The legacy
  // handler reports that as invalid JSON, where the streamable one answers a cut body with 413.
  std::string over = head + std::string(1048577 - head.size() - 2, 'a') + "\"}";
  EXPECT_EQ(ts.Do("POST", "/mcp/message", ts.Auth(), over).body,
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid json\"}}\n");
  EXPECT_EQ(ts.Do("POST", "/mcp/message", ts.Auth(), "[" + kPing + "]").body,
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"invalid json\"}}\n");
}

TEST(Legacy, TheSessionLivesAsLongAsItsStream) {
  // With room for one session, a second GET can succeed only once the first session is gone.
  TestServer ts([](auto& s, auto&) { s.maxSessions = 1; });
  auto first = std::make_unique<Client>(ts.addr());
  std::string url = openStream(ts, *first);
  // The expiry pass made at the cap cannot help here, because a legacy session is never reaped.
  Response full = ts.Do("GET", "/mcp/sse", ts.Auth());
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.Header("Retry-After"), "5");
  EXPECT_EQ(full.body, "{\"error\":\"session capacity reached; retry shortly\"}\n");
  // The streamable DELETE does not end a legacy session.
  EXPECT_EQ(ts.Do("DELETE", "/mcp", ts.Auth({{"Mcp-Session-Id", url.substr(url.find('=') + 1)}})).status,
            404);

  // The server notices the closed connection in its own time, so the place is polled for: up to
  // 100 tries with 20 ms between them.
  first.reset();
  bool reopened = false;
  for (int i = 0; i < 100 && !reopened; ++i) {
    Client c(ts.addr());
    c.Request("GET", "/mcp/sse", ts.Auth());
    reopened = c.Read().status == 200;
    if (!reopened) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(reopened);
}

TEST(Legacy, AnOpenStreamOutlivesTheShortestTTL) {
  // A third of this ttl would be 333 ms, but the floor makes the keep-alive 1 s, as long as the
  // ttl itself. Pings alone might then come too late, so the test rests on the rule that open
  // streams are not reaped.
  TestServer ts([](auto& s, auto&) {
    s.sessionTTL = 1s;
    s.keepAlive = 1s;
  });
  Client stream(ts.addr());
  std::string url = openStream(ts, stream);
  // Opened beside the stream and left idle: gone once the TTL has passed,
  // which shows the wait outlasted it.
  std::string idle = ts.Initialize();
  // The idle session is over its ttl after 1 s and the passes are 1 s apart, so it is gone after
  // about 2 s at the latest.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(ts.Do("POST", "/mcp", ts.Auth({{"Mcp-Session-Id", idle}}), kPing).status, 404);
  ts.Do("POST", url, ts.Auth(), kPing);
  std::string frame;
  // Pings sent during the sleep are read first, so a few frames may pass before the answer.
  for (int i = 0; i < 5 && frame.find("event: message") == std::string::npos; ++i) {
    ASSERT_TRUE(stream.NextChunk(frame, 3s));
  }
  EXPECT_EQ(frame, "event: message\ndata: " + kPong + "\n\n");
}

TEST(Legacy, PingsAtTheKeepAliveInterval) {
  TestServer ts([](auto& s, auto&) { s.keepAlive = 1s; });
  Client stream(ts.addr());
  openStream(ts, stream);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    std::string frame;
    ASSERT_TRUE(stream.NextChunk(frame, 3s));
    EXPECT_EQ(frame, ": ping\n\n");
  }
  // Two intervals make about 2 s. The lower bound leaves slack because the first interval began
  // before t0 was taken.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
}

}  // namespace
}  // namespace mcp
