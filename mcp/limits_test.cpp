// What anyone who can reach the port can hold of the server: every wait for
// a client is bounded, a refused request is answered without its body, the
// number of connections is bounded without locking a token holder out, and
// a header's fields and transfer codings are checked. Each over plain HTTP
// and over TLS.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <pthread.h>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/server.h"
#include "testsupport/logcapture.h"
#include "testsupport/mcpserver.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using testsupport::Client;
using testsupport::Headers;
using testsupport::Response;
using testsupport::TestServer;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

class Limits : public testing::TestWithParam<bool> {
 protected:
  // A server with short time-outs and at most maxConnections connections.
  void Start(size_t maxConnections = 0) {
    if (tls()) testsupport::ServerCert("localhost").Write(dir_.Sub("cert.pem"), dir_.Sub("key.pem"));
    ts_ = std::make_unique<TestServer>([&](ServerSettings& s, ServerParts&) {
      s.http.limits.body = 300ms;
      s.http.limits.idle = idle_;
      s.http.limits.write = write_;
      s.http.limits.maxConnections = maxConnections;
      if (tls()) {
        s.http.tlsCertFile = dir_.Sub("cert.pem");
        s.http.tlsKeyFile = dir_.Sub("key.pem");
      }
    });
    ASSERT_FALSE(ts_->listenError()) << ts_->listenError().Text();
  }
  bool tls() const { return GetParam(); }
  std::unique_ptr<Client> Connect() {
    auto c = tls() ? std::make_unique<Client>(ts_->addr(), testsupport::TLS{})
                   : std::make_unique<Client>(ts_->addr());
    EXPECT_TRUE(c->connected());
    return c;
  }
  // The head of a request, with the given header fields, up to its body.
  static std::string Head(const std::string& method, const std::string& target, const Headers& headers) {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    return out + "\r\n";
  }

  testsupport::TempDir dir_;
  std::chrono::nanoseconds idle_ = 300ms;
  std::chrono::nanoseconds write_ = mcphttp::kWriteTimeout;
  std::unique_ptr<TestServer> ts_;
};

TEST_P(Limits, ABodyThatStopsEndsTheConnection) {
  Start();
  auto c = Connect();
  c->Send(Head("POST", "/mcp/message", ts_->Auth({{"Content-Length", "100"}})) + R"({"jsonrpc")");
  EXPECT_TRUE(c->ClosedWithin(5s));
}

TEST_P(Limits, AnIdleConnectionIsClosedButAnEventStreamIsNot) {
  Start();
  auto idle = Connect();
  ASSERT_EQ(idle->Do("GET", "/healthz", {}).status, 200);
  auto stream = Connect();
  stream->Request("GET", "/mcp/sse", ts_->Auth());
  Response head = stream->Read();
  ASSERT_EQ(head.status, 200);
  std::string endpoint;
  ASSERT_TRUE(stream->NextChunk(endpoint));
  EXPECT_TRUE(idle->ClosedWithin(5s));
  // Several idle time-outs later the stream is still open.
  EXPECT_FALSE(stream->ClosedWithin(1500ms));
}

TEST_P(Limits, ARefusedRequestIsAnsweredWithoutItsBody) {
  Start();
  auto c = Connect();
  // A body far larger than anything read, never sent: the answer must not
  // wait for it.
  c->Send(
      Head("POST", "/mcp/message", {{"Content-Type", "application/json"}, {"Content-Length", "50000000"}}));
  Response r = c->Read();
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}\n");
  EXPECT_TRUE(c->ClosedWithin(5s));
}

// Refused requests without a body, pipelined: the first is answered and the
// connection closed; the others are never answered.
TEST_P(Limits, ARefusedRequestClosesItsConnectionBodyOrNot) {
  idle_ = std::chrono::seconds(60);  // only the refusal closes them
  Start();
  for (const std::string target : {"/mcp", "/mcp/sse", "/nope"}) {
    auto c = Connect();
    std::string get = Head("GET", target, {});
    c->Send(get + get + get);
    Response r = c->Read();
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.Header("Connection"), "close") << target;
    EXPECT_TRUE(c->ClosedWithin(5s)) << target;
  }
  // A preflight is no refusal: its connection stays.
  auto c = Connect();
  Response pre = c->Do("OPTIONS", "/mcp", {});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(c->Do("POST", "/mcp/message", ts_->Auth({{"Content-Type", "application/json"}}), kPing).status,
            200);
}

// A client that pipelines requests and never reads the answers stops being
// read once the answers fill the socket, and is closed once the answer in
// hand has made no progress for the write limit.
TEST_P(Limits, AClientThatDoesNotReadItsAnswersIsClosed) {
  write_ = 300ms;
  Start();
  auto c = Connect();
  std::string many;
  for (int i = 0; i < 2000; ++i) many += Head("GET", "/healthz", {});
  std::atomic<bool> failed{false};
  // Sent from a thread of its own: once the server stops reading, the
  // sends block until it closes the connection.
  std::thread sender([&] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (c->Send(many)) {
    }
    failed = true;
  });
  bool closed = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !closed && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    closed = failed;
  }
  if (!closed) c->Shutdown();
  sender.join();
  EXPECT_TRUE(closed) << "the connection of a client that reads nothing stayed open";
}

TEST_P(Limits, AtTheBoundTheLongestIdleMakeRoom) {
  testsupport::LogCapture log;
  constexpr size_t kBound = 6;
  idle_ = std::chrono::seconds(60);  // only the bound closes them
  Start(kBound);
  std::vector<std::unique_ptr<Client>> idle;
  for (size_t i = 0; i < kBound; ++i) idle.push_back(Connect());
  // Each idle client has been accepted once it is answered.
  for (auto& c : idle) ASSERT_EQ(c->Do("GET", "/healthz", {}).status, 200);
  // Every new client is served, each closing one of the idle ones; the
  // episode is logged once.
  constexpr size_t kNew = 3;
  std::vector<std::unique_ptr<Client>> fresh;
  for (size_t i = 0; i < kNew; ++i) {
    auto& c = fresh.emplace_back(Connect());
    EXPECT_EQ(c->Do("POST", "/mcp/message", ts_->Auth({{"Content-Type", "application/json"}}), kPing).status,
              200)
        << i;
  }
  size_t closed = 0;
  for (size_t i = 0; i < kBound; ++i) closed += idle[i]->ClosedWithin(i < kNew ? 5s : 200ms);
  EXPECT_EQ(closed, kNew);
  auto messages = log.Messages();
  EXPECT_EQ(
      std::count_if(messages.begin(), messages.end(),
                    [](const std::string& m) { return m.find("connections are open") != std::string::npos; }),
      1)
      << testing::PrintToString(messages);
}

struct FieldCase {
  std::string name;
  size_t fields;
  int status;
};

TEST_P(Limits, HeaderFieldsAreCounted) {
  Start();
  for (const FieldCase& fc : {FieldCase{"at_the_cap", 99, 200}, FieldCase{"past_the_cap", 101, 431}}) {
    Headers h;
    for (size_t i = 0; i < fc.fields; ++i) h.emplace_back("X-" + std::to_string(i), "v");
    auto c = Connect();
    c->Send(Head("GET", "/healthz", h));
    EXPECT_EQ(c->Read().status, fc.status) << fc.name;
  }
}

struct CodingCase {
  std::string name;
  std::string codings;
  int status;
};

TEST_P(Limits, TransferCodingsOtherThanChunkedAreRefused) {
  Start();
  for (const CodingCase& cc : {CodingCase{"chunked", "chunked", 200}, CodingCase{"gzip", "gzip", 501},
                               CodingCase{"gzip_then_chunked", "gzip, chunked", 501},
                               CodingCase{"chunked_twice", "chunked, chunked", 400}}) {
    auto c = Connect();
    std::string body = kPing;
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    c->Send(Head("POST", "/mcp/message",
                 ts_->Auth({{"Content-Type", "application/json"}, {"Transfer-Encoding", cc.codings}})) +
            size + "\r\n" + body + "\r\n0\r\n\r\n");
    Response r = c->Read();
    EXPECT_EQ(r.status, cc.status) << cc.name;
    if (cc.status != 200) {
      EXPECT_TRUE(c->ClosedWithin(5s)) << cc.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, Limits, testing::Bool(),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

}  // namespace
}  // namespace mcp
