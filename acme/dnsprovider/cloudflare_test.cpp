/*
 * Tests the Cloudflare provider over real HTTP against a small server on the loopback address. A
 * test gives Stub a handler, calls Present or CleanUp on a provider whose API base is the stub's,
 * and then compares the recorded requests or the error's text. The server runs on a thread of its
 * own, so the list of requests is shared under a mutex and the stop flag is atomic. A table of
 * faulty answers pins down the wording of the errors.
 */
#include "acme/dnsprovider/cloudflare.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "acme/client/testing/peers.h"
#include "internal/fsutil/fd.h"
#include "internal/jsonio/decode.h"
#include "testsupport/tempdir.h"

namespace dnsprovider {
namespace {

// The same text is written out in the refused_token case and in the credential file test, so all
// three change together.
constexpr std::string_view kToken = "cf-token-0123456789";

// One request as it came over the wire. The target is the path with its query, escapes left as
// sent, so tests can check the escaping itself.
struct Seen {
  std::string method, target, auth, contentType, body;
};

// Handlers fill this by position: status, reason, body.
struct Answer {
  int status = 200;
  std::string reason = "OK";
  std::string body;
};

// The Cloudflare API as a local HTTP server: it remembers each request and
// answers it through a handler.
class Stub {
 public:
  // The thread starts last, because serve reads the port's descriptor and the handler from its
  // first round. A failed listen is reported by EXPECT without leaving the constructor, so there
  // is always a thread for the destructor to join.
  explicit Stub(std::function<Answer(const Seen&)> handler) : handler_(std::move(handler)) {
    auto fd = acmecert::testing::ListenLoopback(port_);
    EXPECT_TRUE(fd.ok()) << fd.error().Text();
    if (fd.ok()) fd_ = std::move(*fd);
    thread_ = std::thread([this] { serve(); });
  }
  // serve uses the members, so it must have ended before they are destroyed. An idle server
  // notices the flag within one poll timeout, 20 milliseconds.
  ~Stub() {
    stop_ = true;
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/client/v4"; }
  // Returns a copy made under the lock, which the test can then index freely while the server is
  // still running.
  std::vector<Seen> seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  // Searches for the name right after a line break, so text inside another header's value does not
  // match. The match is case-sensitive and expects exactly one space after the colon. An absent
  // header gives an empty string.
  static std::string header(std::string_view head, std::string_view name) {
    size_t at = head.find("\r\n" + std::string(name) + ": ");
    if (at == std::string_view::npos) return "";
    // Skips the line break, the name, and the colon with its space: 2 + 14 + 2 = 18 characters for
    // Content-Length.
    at += name.size() + 4;
    return std::string(head.substr(at, head.find("\r\n", at) - at));
  }

  // Handles one connection at a time and one request on each; the answer's "Connection: close"
  // tells the client not to send another on it.
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The short timeout is what lets the loop look at stop_ again when no request comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      fsutil::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      std::string in;
      char buf[4096];
      size_t end = std::string::npos;
      // A request may arrive in several pieces, so reading goes on until the blank line has been
      // seen and the body is complete, or the peer closes.
      for (;;) {
        ssize_t n = ::read(c.get(), buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::string cl = header(in.substr(0, end + 2), "Content-Length");
        // With the blank line found at 100 and a Content-Length of 20, the request is whole at 100
        // + 4 + 20 = 124 bytes. Without that header the body is taken as empty.
        if (in.size() >= end + 4 + (cl.empty() ? 0 : std::stoul(cl))) break;
      }
      // The peer went away before sending a whole head, so nothing is recorded or answered.
      if (end == std::string::npos) continue;
      // Keeps the line break that ends the last header but not the blank line after it.
      std::string head = in.substr(0, end + 2);
      Seen s;
      s.method = head.substr(0, head.find(' '));
      // The target lies between the first two spaces. In "GET /a HTTP/1.1" they are at 3 and 6, so
      // it starts at 4 and is 6 - 3 - 1 = 2 characters long.
      s.target = head.substr(s.method.size() + 1, head.find(' ', s.method.size() + 1) - s.method.size() - 1);
      s.auth = header(head, "Authorization");
      s.contentType = header(head, "Content-Type");
      s.body = in.substr(end + 4);
      {
        std::lock_guard l(mu_);
        // Recorded before the answer is sent, so a request whose answer the provider has received
        // is sure to be in seen().
        seen_.push_back(s);
      }
      Answer a = handler_(s);
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason +
                        "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
      // A client that followed this would go on to port 1 and end with a different error from the
      // one the redirect case expects.
      if (a.status == 302) out += "Location: http://127.0.0.1:1/elsewhere\r\n";
      out += "\r\n" + a.body;
      (void)::send(c.get(), out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

  std::function<Answer(const Seen&)> handler_;
  int port_ = 0;
  fsutil::Fd fd_;
  std::atomic<bool> stop_{false};
  // Guards seen_; it is mutable so that the const seen() can lock it.
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// The result is put in as raw JSON, so the caller passes an object or a list already written out.
std::string ok(std::string result) { return R"({"success": true, "errors": [], "result": )" + result + "}"; }

// The credential file named here is not opened by tests that use provider(), which hands the token
// over directly. Without a zoneID the provider has to look the zone up.
Config cfConfig(const std::string& base, std::string zoneID = "") {
  Config c;
  c.Name = "cf";
  c.Type = "cloudflare";
  c.Zones = {"example.org"};
  c.CredentialFile = "/etc/cf.token";
  c.APIBase = base;
  c.ZoneID = std::move(zoneID);
  return c;
}

std::shared_ptr<Provider> provider(const Config& c) { return newCloudflare(c, base::Secret(kToken)); }

// The API answering as it does: one zone, three records at the name.
Answer api(const Seen& s) {
  // This lookup is a GET too, so it must be matched before the general GET below. The first zone
  // listed is a wrong one and the right one differs in case, so taking the first entry or
  // comparing exactly would fail the test.
  if (s.target == "/client/v4/zones?name=example.org")
    return {200, "OK",
            ok(R"([{"id": "other", "name": "sub.example.org"}, {"id": "z1", "name": "Example.ORG"}])")};
  if (s.method == "POST") return {200, "OK", ok(R"({"id": "new"})")};
  // The three records are a plain match, a match in quotes and a different value, so CleanUp with
  // "value" should delete r1 and r2 only.
  if (s.method == "GET")
    return {200, "OK", ok(R"([{"id": "r1", "content": "value"}, {"id": "r2", "content": "\"value\""},
                   {"id": "r3", "content": "other"}])")};
  if (s.method == "DELETE") return {200, "OK", ok(R"({"id": "x"})")};
  return {404, "Not Found", "{}"};
}

TEST(Cloudflare, PresentLooksUpTheZoneThenPostsTheRecord) {
  Stub stub(api);
  // A base with a trailing "/" reaches the same paths.
  auto err = provider(cfConfig(stub.base() + "/"))
                 ->Present(deadline::Context(), "_acme-challenge.www.example.org", "the-value");
  ASSERT_FALSE(err) << err.Text();
  auto seen = stub.seen();
  // An ASSERT, since the lines below index the list and must not run on a shorter one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/client/v4/zones?name=example.org");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/client/v4/zones/z1/dns_records");
  // The lookup must carry the same headers as the POST, though it has no body.
  for (const auto& s : seen) {
    EXPECT_EQ(s.auth, "Bearer " + std::string(kToken));
    EXPECT_EQ(s.contentType, "application/json");
  }
  struct body {
    std::string type, name, content;
    int ttl = 0;
    static constexpr auto json_fields() {
      using jsonio::F;
      return std::tuple{F("type", &body::type), F("name", &body::name), F("content", &body::content),
                        F("ttl", &body::ttl)};
    }
  } b;
  ASSERT_FALSE(jsonio::Decode(seen[1].body, b, jsonio::Mode::kStrict)) << seen[1].body;
  EXPECT_EQ(b.type, "TXT");
  EXPECT_EQ(b.name, "_acme-challenge.www.example.org");
  EXPECT_EQ(b.content, "the-value");
  EXPECT_EQ(b.ttl, 60);
}

// A single recorded request shows that the lookup was skipped. The id holds a space and a slash to
// show that it is escaped as one path segment.
TEST(Cloudflare, AConfiguredZoneIDMakesOneRequest) {
  Stub stub(api);
  auto err = provider(cfConfig(stub.base(), "zone id/1"))->Present(deadline::Context(), "x.example.org", "v");
  ASSERT_FALSE(err) << err.Text();
  auto seen = stub.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/client/v4/zones/zone%20id%2F1/dns_records");
}

// The space in the name is there to show up as "+" in the query. One listing and two deletes make
// three requests, so r3 was left alone.
TEST(Cloudflare, CleanUpDeletesEveryMatchingRecordAndNoOther) {
  Stub stub(api);
  auto err = provider(cfConfig(stub.base(), "z1"))
                 ->CleanUp(deadline::Context(), "_acme-challenge.a b.example.org", "value");
  ASSERT_FALSE(err) << err.Text();
  auto seen = stub.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/client/v4/zones/z1/dns_records?name=_acme-challenge.a+b.example.org&type=TXT");
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "DELETE /client/v4/zones/z1/dns_records/r1");
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "DELETE /client/v4/zones/z1/dns_records/r2");
}

// Only the deletes fail here; the listing still comes from api. The third request shows that r2
// was tried after r1 had failed, and the error has one line for each.
TEST(Cloudflare, CleanUpGoesOnPastAFailedDeleteAndReportsEach) {
  Stub stub([](const Seen& s) {
    if (s.method == "DELETE") return Answer{500, "Internal Server Error", "<html>oops</html>"};
    return api(s);
  });
  auto err = provider(cfConfig(stub.base(), "z1"))->CleanUp(deadline::Context(), "n.example.org", "value");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "cloudflare: DELETE /zones/z1/dns_records/r1: 500 Internal Server Error, and not the API's JSON\n"
            "cloudflare: DELETE /zones/z1/dns_records/r2: 500 Internal Server Error, and not the API's JSON");
  EXPECT_EQ(stub.seen().size(), 3u);
}

struct Fault {
  // Becomes part of the test's name through the function at the end of the table, so it must be
  // unique and hold only letters, digits and underscores.
  std::string name;
  Answer zones;     // the answer to the zone lookup
  std::string err;  // the whole error, or its start when it ends in "..."
};

class CloudflareFaults : public ::testing::TestWithParam<Fault> {};

// The same answer is given to every request and no zone id is set, so Present gets no further than
// the zone lookup.
TEST_P(CloudflareFaults, AreWorded) {
  Answer a = GetParam().zones;
  Stub stub([a](const Seen&) { return a; });
  auto err = provider(cfConfig(stub.base()))->Present(deadline::Context(), "www.example.org", "v");
  ASSERT_TRUE(err);
  const std::string& want = GetParam().err;
  // The dots mark cases where the JSON decoder's own wording follows; they are cut off and only
  // the start is compared.
  if (want.ends_with("...")) {
    EXPECT_TRUE(err.Text().starts_with(want.substr(0, want.size() - 3))) << err.Text();
  } else {
    EXPECT_EQ(err.Text(), want);
  }
  // Checked in every case, though it matters most for refused_token, where the API's message
  // repeats the token.
  EXPECT_EQ(err.Text().find(kToken), std::string::npos);
}

// The cases walk through the ways a lookup can fail: a body that is not JSON, a refusal with an
// error status or with 200, a result of the wrong shape, and a good list without the wanted zone.
INSTANTIATE_TEST_SUITE_P(
    Table, CloudflareFaults,
    ::testing::Values(
        Fault{"html_502",
              {502, "Bad Gateway", "<html><body>502 Bad Gateway</body></html>"},
              "cloudflare: GET /zones?name=example.org: 502 Bad Gateway, and not the API's JSON"},
        Fault{
            "refused_token",
            {403, "Forbidden",
             R"({"success": false, "errors": [{"code": 9109, "message": "Invalid access token cf-token-0123456789"}]})"},
            "cloudflare: GET /zones?name=example.org: 403 Forbidden: 9109 Invalid access token [redacted]"},
        Fault{"two_errors",
              {400, "Bad Request",
               R"({"success": false, "errors": [{"code": 1, "message": "a"}, {"code": 2, "message": "b"}]})"},
              "cloudflare: GET /zones?name=example.org: 400 Bad Request: 1 a; 2 b"},
        Fault{"success_false_at_200",
              {200, "OK", R"({"success": false, "errors": [{"code": 7003, "message": "no route"}]})"},
              "cloudflare: GET /zones?name=example.org: 200 OK: 7003 no route"},
        Fault{"result_not_a_list",
              {200, "OK", ok(R"({"id": "z1"})")},
              "cloudflare: GET /zones?name=example.org: the result: ..."},
        Fault{"no_such_zone",
              {200, "OK", ok(R"([{"id": "z9", "name": "example.com"}])")},
              "cloudflare: the token sees no zone example.org"},
        // The token must not follow a redirect anywhere.
        Fault{"redirect",
              {302, "Found", ""},
              "cloudflare: GET /zones?name=example.org: 302 Found, and not the API's JSON"}),
    [](const auto& info) { return info.param.name; });

// The first name is under example.com, outside the only configured zone, so it is refused before
// any request is made.
TEST(Cloudflare, ANameOutsideTheZonesAndATransportFailure) {
  auto err = provider(cfConfig("http://127.0.0.1:1"))->Present(deadline::Context(), "www.example.com", "v");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "cloudflare: www.example.com is in none of example.org");

  // This name is in the zone, so the provider does try to connect. The error must start with the
  // method and path and must not show the base URL.
  err = provider(cfConfig("http://127.0.0.1:1"))->Present(deadline::Context(), "www.example.org", "v");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("cloudflare: GET /zones?name=example.org: ")) << err.Text();
  EXPECT_EQ(err.Text().find("http://"), std::string::npos) << err.Text();
}

// Goes through New, so the config is checked and the token is read from a file. The spaces and the
// newline around it must not reach the header.
TEST(Cloudflare, NewMakesItFromTheCredentialFile) {
  Stub stub(api);
  testsupport::TempDir d;
  d.Write("token", "  cf-token-0123456789\n", 0600);
  Config c = cfConfig(stub.base(), "z1");
  c.CredentialFile = d.Sub("token");
  auto p = New(c);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_FALSE((*p)->Present(deadline::Context(), "a.example.org", "v"));
  EXPECT_EQ(stub.seen().at(0).auth, "Bearer cf-token-0123456789");
  c.APIBase = "http://localhost:1";
  EXPECT_EQ(New(c).error().Text(), "dns provider cf: apiBase must be https");
}

// A "/" is escaped in both forms. "&" and "=" would split a query and are escaped there, while
// ":", "@" and "+" may stay in a path segment.
TEST(Escape, QueryAndPathSegment) {
  EXPECT_EQ(queryEscape("a b&c=d/e~_.-\xc3\xa9"), "a+b%26c%3Dd%2Fe~_.-%C3%A9");
  EXPECT_EQ(pathEscape("a b/c:d?e@f+"), "a%20b%2Fc:d%3Fe@f+");
}

}  // namespace
}  // namespace dnsprovider
