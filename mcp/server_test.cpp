// The tool server over real sockets: admission, routing, CORS and shutdown.
// The transports have their own tests (streamable_test.cpp, sse_test.cpp).
#include "mcp/server.h"

#include <condition_variable>
#include <functional>

#include <gtest/gtest.h>

#include "audit/audit.h"
#include "internal/base/log.h"
#include "mcp/fleetgate.h"
#include "testsupport/logcapture.h"
#include "testsupport/mcpserver.h"
#include "testsupport/tempdir.h"

namespace mcp {
namespace {

using testsupport::Client;
using testsupport::LogCapture;
using testsupport::Response;
using testsupport::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(Server, HealthNeedsNoTokenAndHasAFixedBody) {
  TestServer ts;
  // A wrong token must not turn the answer into a 401: the health path is open, so the header has
  // no effect on it.
  for (const Headers& h : {Headers{}, Headers{{"Authorization", "Bearer wrong"}}}) {
    Response r = ts.Do("GET", "/healthz", h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    EXPECT_EQ(r.Header("Vary"), "Origin");
  }
  Response head = ts.Do("HEAD", "/healthz", {});
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length GET would send: {"status":"ok"} is 15 bytes.
  EXPECT_EQ(head.Header("Content-Length"), "15");
  Response post = ts.Do("POST", "/healthz", {});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
  EXPECT_EQ(post.body, "Method Not Allowed\n");
}

// One Authorization header and the status it must lead to. The "-" marker keeps a request without
// the header apart from one whose header holds an empty token.
struct AuthCase {
  std::string name;
  std::string authorization;  // "-" for none
  int status;
};

// All cases share one server, started before the first and deleted after the last, so a case must
// not leave state behind that another could notice.
class Admission : public testing::TestWithParam<AuthCase> {
 protected:
  static void SetUpTestSuite() { ts_ = new TestServer(); }
  static void TearDownTestSuite() { delete ts_; }
  static TestServer* ts_;
};
TestServer* Admission::ts_ = nullptr;

// Sends a ping to the legacy message endpoint, which needs no session here, so the status depends
// on the token alone: 200 once admitted, 401 otherwise.
TEST_P(Admission, BearerToken) {
  const auto& c = GetParam();
  Headers h;
  if (c.authorization != "-") h.emplace_back("Authorization", c.authorization);
  h.emplace_back("Content-Type", "application/json");
  Response r = ts_->Do("POST", "/mcp/message", h, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(r.status, c.status);
  if (c.status == 401) {
    EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
    // The refusal carries JSON text under a plain text type. Both are pinned, so changing either
    // one breaks this test.
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(r.Has("WWW-Authenticate"));
  }
}

// The last three cases fix how lenient the parsing is: extra spaces around the token, a lower-case
// scheme and a token with no scheme are all accepted. The names become test name suffixes, so they
// must be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Server, Admission,
                         testing::Values(AuthCase{"none", "-", 401}, AuthCase{"wrong", "Bearer nope", 401},
                                         AuthCase{"empty", "Bearer ", 401},
                                         AuthCase{"spaced", "Bearer  secret-token-1 ", 200},
                                         AuthCase{"lowerScheme", "bearer secret-token-1", 200},
                                         AuthCase{"bare", "secret-token-1", 200}),
                         [](const auto& info) { return info.param.name; });

// One request and its expected answer. An empty allow is still compared, so it demands that no
// Allow value is sent; an empty body means the body is not checked.
struct RouteCase {
  std::string name;
  std::string method, target;
  bool token;
  int status;
  std::string allow;
  std::string body;
};

class Routes : public testing::TestWithParam<RouteCase> {
 protected:
  static void SetUpTestSuite() { ts_ = new TestServer(); }
  static void TearDownTestSuite() { delete ts_; }
  static TestServer* ts_;
};
TestServer* Routes::ts_ = nullptr;

TEST_P(Routes, MethodAndPath) {
  const auto& c = GetParam();
  Response r = ts_->Do(c.method, c.target, c.token ? ts_->Auth() : Headers{});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.Header("Allow"), c.allow);
  if (!c.body.empty()) {
    EXPECT_EQ(r.body, c.body);
  }
}

// The cases without a token show that admission runs before routing: an unknown path gives 401
// rather than 404, while the console prefix is open and reaches the router's 404, as this server
// has no console handler. Paths match exactly, so "/mcp/" is not "/mcp", and an encoded slash does
// not turn "/mcp%2Fmessage" into the message endpoint.
INSTANTIATE_TEST_SUITE_P(
    Server, Routes,
    testing::Values(
        RouteCase{"unknownPath", "GET", "/nope", true, 404, "", "404 page not found\n"},
        RouteCase{"unknownNeedsToken", "GET", "/nope", false, 401, "", ""},
        RouteCase{"consoleNeedsNoToken", "GET", "/console/abc", false, 404, "", "404 page not found\n"},
        RouteCase{"streamPut", "PUT", "/mcp", true, 405, "DELETE, GET, HEAD, POST", "Method Not Allowed\n"},
        RouteCase{"legacyDelete", "DELETE", "/mcp/sse", true, 405, "GET, HEAD, POST", ""},
        RouteCase{"messageGet", "GET", "/mcp/message", true, 405, "POST", ""},
        RouteCase{"trailingSlash", "GET", "/mcp/", true, 404, "", ""},
        RouteCase{"queryIgnored", "GET", "/healthz?x=1", false, 200, "", R"({"status":"ok"})"},
        RouteCase{"encodedSlashIsNoSeparator", "POST", "/mcp%2Fmessage", true, 404, "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(Server, CrossOriginPreflightsAndRefusals) {
  TestServer ts([](auto& s, auto&) { s.http.allowedOrigins = {"https://console.example"}; });
  // A preflight carries no token, so it must be answered before the token check. Without an Origin
  // it gets no allow header, yet still Vary, so that caches keep the answers apart.
  Response bare = ts.Do("OPTIONS", "/mcp", {});
  EXPECT_EQ(bare.status, 204);
  EXPECT_EQ(bare.Header("Vary"), "Origin");
  EXPECT_FALSE(bare.Has("Access-Control-Allow-Origin"));

  Response denied = ts.Do("OPTIONS", "/mcp", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "");
  EXPECT_EQ(denied.Header("Vary"), "Origin");

  // The first origin is not in the configured list: localhost is accepted without being named
  // there, and the answer echoes the origin that asked.
  for (const char* origin : {"http://localhost:5173", "https://console.example"}) {
    Response ok = ts.Do("OPTIONS", "/mcp", {{"Origin", origin}});
    EXPECT_EQ(ok.status, 204);
    EXPECT_EQ(ok.Header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(ok.Header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
    EXPECT_EQ(ok.Header("Access-Control-Allow-Headers"),
              "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, Last-Event-ID");
    EXPECT_EQ(ok.Header("Access-Control-Expose-Headers"), "Mcp-Session-Id, MCP-Protocol-Version");
    EXPECT_EQ(ok.Header("Access-Control-Max-Age"), "600");
  }

  // A disallowed origin without a preflight reaches the transports, which refuse it.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/mcp"},
                                                        {"GET", "/mcp"},
                                                        {"DELETE", "/mcp"},
                                                        {"GET", "/mcp/sse"},
                                                        {"POST", "/mcp/message"}}) {
    // The token is valid, so a 403 can come only from the origin check and not from admission.
    Response r = ts.Do(method, target, ts.Auth({{"Origin", "https://evil.example"}}), "{}");
    EXPECT_EQ(r.status, 403) << method << " " << target;
    EXPECT_EQ(r.body, "{\"error\":\"origin not allowed\"}\n");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
  // The health endpoint answers any origin.
  EXPECT_EQ(ts.Do("GET", "/healthz", {{"Origin", "https://evil.example"}}).status, 200);
}

// A gate that reads the master's name from its header, as a stand-in for
// the fleet's.
class NameReader final : public FleetGate {
 public:
  // An empty authority without an error lets Prepare go on as if no fleet certificates were
  // configured.
  base::Result<ossl::X509StorePtr> ClientAuthority() override { return ossl::X509StorePtr(); }
  void Read(const mcphttp::Request& r, Context& ctx) const override {
    ctx.claim.Master = std::string(r.Header("Quorvane-Fleet-Master"));
  }
  // No error means the call may run, so this gate refuses nothing.
  base::Error Check(const Context&) override { return {}; }
};

// Follows the facts of a request into a tool: the gate's Read puts the header into the context,
// and the tool's reply shows it. The same client sends three requests in turn, so a connection
// that closed after one reply would fail at the second.
TEST(Server, CallerRecordGateAndKeepAlive) {
  TestServer ts([](auto&, auto& p) { p.fleet = std::make_shared<NameReader>(); });
  Client c(ts.addr());
  std::string sid = ts.Initialize();
  for (int i = 0; i < 3; ++i) {
    // The fleet header is sent in lower case while NameReader asks for it in mixed case, so this
    // also covers header lookup that ignores case.
    c.Request("POST", "/mcp",
              {{"Authorization", "Bearer secret-token-1"},
               {"Mcp-Session-Id", sid},
               {"Quorvane-Fleet-Term", "2"},
               {"quorvane-fleet-master", "m1"}},
              R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"test.who"}})");
    Response r = c.Read();
    ASSERT_EQ(r.status, 200) << i;
    // The tool's own JSON travels as a string inside the response, hence the escaped quotes in the
    // patterns.
    EXPECT_NE(r.body.find(R"(\"remote\":\"127.0.0.1\")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"(\"claim\":\"m1\")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"(\"tokenFP\":\")"), std::string::npos) << r.body;
  }
}

TEST(Server, StreamPathEqualToPathSwitchesTheStreamableEndpointOff) {
  // Must exist before the server, because Prepare logs the warning while the server starts.
  LogCapture log;
  TestServer ts([](auto& s, auto&) { s.streamPath = mcp::LegacyPath(s); });
  EXPECT_FALSE(ts.server().StreamEnabled());
  EXPECT_TRUE(log.Has("mcp: WARNING streamable HTTP is DISABLED: mcp.path=\"/mcp/sse\" collides"));
  // The server's own thread writes this line once it listens, after the
  // address the test server waits for is known.
  EXPECT_TRUE(log.WaitFor("(streamable=DISABLED, legacy-sse=/mcp/sse, protocol=2025-06-18)"));
  // The default streamable path is now just an unknown path. The legacy path, which took its place
  // in the settings, still answers POST as a message.
  EXPECT_EQ(ts.Do("POST", "/mcp", ts.Auth(), "{}").status, 404);
  Response legacy = ts.Do("POST", "/mcp/sse", ts.Auth(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(legacy.body, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n");
}

// Each case spoils one setting and expects the start to fail with its message. If a bad setting
// were accepted, ListenAndServe would go on serving and the test would hang instead of failing.
TEST(Server, StartErrorsComeBackBeforeServing) {
  struct Case {
    testsupport::TestServer::Configure set;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {[](auto&s, auto&) { s.http.addr = "0.0.0.0:0"; },
            "mcp: refusing to listen on 0.0.0.0:0 without TLS."},
           {[](auto&s, auto&) { s.streamPath = "/mcp/message"; },
            R"(mcp: streamPath "/mcp/message" collides with the legacy message endpoint)"},
           {[](auto&s, auto&) { s.path = "/healthz"; },
            R"(mcp: path "/healthz" collides with the health endpoint)"},
           {[](auto&s, auto&) {
              s.http.tlsCertFile = "/nonexistent/cert.pem";
              s.http.tlsKeyFile = "/nonexistent/key.pem";
            },
            "mcp: tls certificate: "},
           {[](auto&s, auto&) { s.http.addr = "127.0.0.1:99999"; },
            "listen tcp 127.0.0.1:99999: invalid port"},
       }) {
    LogCapture log;
    ServerSettings settings;
    settings.http.addr = "127.0.0.1:0";
    ServerParts parts;
    c.set(settings, parts);
    auto err = NewServer(settings, parts)->ListenAndServe();
    ASSERT_TRUE(err) << c.want;
    // Only the start of the text is compared, since what follows, such as the reason a file could
    // not be read, is left open.
    EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want);
  }
}

// An early Shutdown is remembered: Listen then reports false, and ListenAndServe returns no error
// rather than ErrServerClosed. A second Shutdown must do no harm either.
TEST(Server, ShutdownBeforeListeningMakesListenAndServeReturnNothing) {
  ServerSettings settings;
  settings.http.addr = "127.0.0.1:0";
  auto s = NewServer(settings);
  EXPECT_FALSE(s->Shutdown());
  EXPECT_FALSE(s->ListenAndServe());
  EXPECT_FALSE(s->Shutdown());
}

// Holds three kinds of connection open at once: a streamable event stream, a legacy one and an
// idle keep-alive connection. Each head is read first, so the server is known to be handling all
// three when it is stopped.
TEST(Server, ShutdownDuringAnOpenStreamReturnsPromptly) {
  TestServer ts;
  std::string sid = ts.Initialize();
  Client stream(ts.addr());
  stream.Request("GET", "/mcp", ts.Auth({{"Accept", "text/event-stream"}, {"Mcp-Session-Id", sid}}));
  Response head = stream.Read();
  ASSERT_EQ(head.status, 200);
  Client legacy(ts.addr());
  legacy.Request("GET", "/mcp/sse", ts.Auth());
  ASSERT_EQ(legacy.Read().status, 200);
  Client idle(ts.addr());
  idle.Request("GET", "/healthz", {});
  ASSERT_EQ(idle.Read().status, 200);

  auto [err, took] = ts.Stop();
  EXPECT_TRUE(err.Is(ErrServerClosed)) << err.Text();
  // Well under the 15 s keep-alive a stream's end could wait for, and
  // wide for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(stream.ClosedWithin(std::chrono::seconds(2)));
  EXPECT_TRUE(legacy.ClosedWithin(std::chrono::seconds(2)));
  EXPECT_TRUE(idle.ClosedWithin(std::chrono::seconds(2)));
  // The listener is gone: a new connection is refused.
  Client late(ts.addr());
  EXPECT_FALSE(late.connected());
}

TEST(Server, HeaderTimeOut) {
  TestServer ts;
  Client partial(ts.addr());
  // The blank line that ends a header is left out, so the server goes on waiting for the rest.
  partial.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  Client slow(ts.addr());  // its first request never comes in time
  // Both by the 10 s header time-out, the second's already running when the
  // first's ends; the bounds leave room for a loaded machine, and none for
  // a time-out twice as long.
  EXPECT_TRUE(partial.ClosedWithin(std::chrono::seconds(15)));
  // Both connections open almost together, so their time-outs overlap: if the first ends at about
  // 10 s, the second is due at nearly the same moment, and 5 s more is ample.
  EXPECT_TRUE(slow.ClosedWithin(std::chrono::seconds(5)));
}

// A tool that blocks until released, and counts the calls inside it. Its
// state outlives the test: a worker may still be leaving the tool.
class Gate {
 public:
  void Register(Registry& tools) {
    // The lambda holds its own reference to the state, so a worker can still leave the tool after
    // the Gate is gone.
    tools.Register("test.block", "", nullptr, [st = st_](std::string_view) -> base::Result<Reply> {
      std::unique_lock lock(st->mu);
      ++st->inside;
      st->cv.notify_all();
      // Waiting releases the mutex, which lets further calls enter and be counted. Once open is
      // set, later calls pass straight through.
      st->cv.wait(lock, [&] { return st->open; });
      return Reply(true);
    });
  }
  bool WaitInside(int n) {
    std::unique_lock lock(st_->mu);
    // The count never goes down and must equal n exactly, so this suits a moment when no further
    // call can enter: with 3 workers held it stays at 3. Overshooting n would run into the 20 s
    // limit and return false.
    return st_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return st_->inside == n; });
  }
  int Inside() {
    std::lock_guard lock(st_->mu);
    return st_->inside;
  }
  void Open() {
    {
      // Set under the mutex so that a call between testing open and going to sleep cannot miss the
      // wake-up.
      std::lock_guard lock(st_->mu);
      st_->open = true;
    }
    st_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int inside = 0;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// Fills the pool completely, 3 calls running and 2 queued, then checks that requests needing no
// worker are still answered, that a further call is refused rather than kept waiting, and that the
// accepted calls all finish after release.
TEST(Server, ToolsHoldingEveryWorkerDoNotStopTheServer) {
  testsupport::TempDir dir;
  Gate gate;
  constexpr int kWorkers = 3, kQueue = 2;
  TestServer ts([&](auto& s, auto& p) {
    s.toolWorkers = kWorkers;
    s.toolQueue = kQueue;
    p.audit = *audit::Open(dir.Sub("audit.jsonl"));
    gate.Register(*p.tools);
  });
  const std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"test.block"}})";
  const Headers json = ts.Auth({{"Content-Type", "application/json"}});
  std::vector<std::unique_ptr<Client>> calls;
  // Each call needs a connection of its own, because its reply comes only after the gate opens.
  for (int i = 0; i < kWorkers + kQueue; ++i) {
    calls.push_back(std::make_unique<Client>(ts.addr()));
    calls.back()->Request("POST", "/mcp/message", json, call);
  }
  ASSERT_TRUE(gate.WaitInside(kWorkers));
  // The last calls are queued once the server has read them.
  for (int i = 0; i < 2000 && ts.server().ToolCalls() < kWorkers + kQueue; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ts.server().ToolCalls(), size_t{kWorkers + kQueue});

  // Every worker is held and the queue is full: the server still answers
  // each at once.
  auto within = [](const std::function<void()>& step) {
    auto t0 = std::chrono::steady_clock::now();
    step();
    return std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(100);
  };
  EXPECT_TRUE(within([&] { EXPECT_EQ(ts.Do("GET", "/healthz", {}).status, 200); }));
  EXPECT_TRUE(within([&] {
    EXPECT_EQ(ts.Do("POST", "/mcp/message", json, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").body,
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n");
  }));
  std::string sid;
  EXPECT_TRUE(within([&] { sid = ts.Initialize(); }));
  EXPECT_FALSE(sid.empty());

  // One call more is refused at once, in its transport, and audited.
  Response busy = ts.Do("POST", "/mcp/message", json, call);
  // The refusal is a JSON-RPC error inside an ordinary 200 reply, so clients must look at the body
  // and not the status.
  EXPECT_EQ(busy.status, 200);
  EXPECT_NE(busy.body.find(R"("error":{"code":-32000,"message":"the server is busy: all 3 tool workers are )"
                           R"(in use and 2 more calls are waiting for one; retry in a few seconds"})"),
            std::string::npos)
      << busy.body;
  Response streamBusy = ts.Do("POST", "/mcp",
                              ts.Auth({{"Content-Type", "application/json"},
                                       {"Accept", "application/json, text/event-stream"},
                                       {"Mcp-Session-Id", sid}}),
                              call);
  EXPECT_NE(streamBusy.body.find(R"("code":-32000)"), std::string::npos) << streamBusy.body;
  // Both refusals are on the trail as failed calls, before any held call.
  std::string trail = dir.Read("audit.jsonl");
  // Two lines for two refusals: the held calls have no result yet and must not be on the trail.
  // Reading right after the replies also requires that a refusal is audited before it is answered.
  EXPECT_EQ(std::count(trail.begin(), trail.end(), '\n'), 2) << trail;
  EXPECT_NE(trail.find(R"("result":"failure")"), std::string::npos) << trail;

  // Released, every held and queued call completes.
  gate.Open();
  for (auto& c : calls) {
    Response r = c->Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("result":{"content")"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("isError"), std::string::npos) << r.body;
  }
  // 3 held plus 2 queued calls make 5; a refused call that had still reached the tool would raise
  // the count.
  EXPECT_EQ(gate.Inside(), kWorkers + kQueue);
}

TEST(Server, ShutdownDoesNotWaitForATool) {
  Gate gate;
  TestServer ts([&](auto&, auto& p) { gate.Register(*p.tools); });
  Client c(ts.addr());
  c.Request("POST", "/mcp/message", ts.Auth({{"Content-Type", "application/json"}}),
            R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"test.block"}})");
  // Makes sure the tool is really running, otherwise Stop might only drop a waiting call and prove
  // nothing.
  ASSERT_TRUE(gate.WaitInside(1));
  auto [err, took] = ts.Stop();
  EXPECT_TRUE(err.Is(ErrServerClosed)) << err.Text();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(c.ClosedWithin(std::chrono::seconds(1)));
  // Releases the worker that is still blocked in the tool, only after the checks have shown that
  // Stop did not need it.
  gate.Open();
}

TEST(Server, OversizedHeaderAndMalformedRequests) {
  TestServer ts;
  // The value alone is 1048576 + 10 bytes, just past 1 MiB, and must be refused with 431 even on
  // the open health path.
  Response big = ts.Do("GET", "/healthz", {{"X-Big", std::string((1 << 20) + 10, 'a')}});
  EXPECT_EQ(big.status, 431);
  Client c(ts.addr());
  // "%zz" is no valid percent escape, so the target cannot be decoded and the answer is 400 rather
  // than a 404 for an unknown path.
  c.Send("GET /he%zzlthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().status, 400);
}

}  // namespace
}  // namespace mcp
