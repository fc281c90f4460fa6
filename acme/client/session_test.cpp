/*
 * Tests the retry and polling rules directly, then whole sessions against a scripted HTTP seam.
 * Scripted records each request before answering it, so a test can check both the result and what
 * was, or was not, sent. The parameterized suite feeds a list of answers to one signed POST,
 * counts the tries and reads the nonce back out of each signed body. The last tests cover refusals
 * that must come before any further request goes out.
 */
#include "acme/client/session.h"

#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "acme/client/client.h"
#include "acme/jose/base64url.h"
#include "pki/authority.h"

namespace acmecert {
namespace {

using namespace std::chrono_literals;

TEST(Retry, NeverA429NeverAThirdRepeat) {
  struct Case {
    int n, status;
    bool again;
  };
  // The {2, 400, true} row shows that the function does not judge the status beyond 429. Leaving
  // other 4xx answers alone is up to the callers, which ask it only for 5xx answers or a bad
  // nonce.
  for (const Case& c :
       std::vector<Case>{{1, 500, true}, {2, 503, true}, {3, 500, false}, {1, 429, false}, {2, 400, true}}) {
    auto got = retryBackoff(c.n, c.status);
    EXPECT_EQ(got.has_value(), c.again) << c.n << " " << c.status;
    if (got) {
      EXPECT_EQ(*got, 1s);
    }
  }
}

TEST(Poll, RetryAfterElseOneSecond) {
  // A fixed "now" makes the date rows exact: 00:00:04 is 4 s ahead, and 23:00:00 the evening
  // before is an hour past and falls back to 1 s.
  auto now = std::chrono::system_clock::from_time_t(1767225600);  // Thu, 01 Jan 2026 00:00:00 GMT
  struct Case {
    std::string header;
    std::chrono::seconds want;
  };
  for (const Case& c : std::vector<Case>{{"", 1s},
                                         {"3", 3s},
                                         {" 7 ", 7s},
                                         {"0", 1s},
                                         {"-5", 1s},
                                         {"soon", 1s},
                                         {"Thu, 01 Jan 2026 00:00:04 GMT", 4s},
                                         {"Wed, 31 Dec 2025 23:00:00 GMT", 1s}}) {
    libcurl::Response r;
    // The empty row stands for an answer with no Retry-After at all, not for one with an empty
    // value.
    if (!c.header.empty()) r.headers.emplace_back("Retry-After", c.header);
    EXPECT_EQ(pollDelay(r, now), c.want) << c.header;
  }
}

// An HTTP seam that answers from a script and keeps what was sent.
class Scripted : public HTTP {
 public:
  std::function<libcurl::Response(const libcurl::Request&)> answer;
  std::vector<libcurl::Request> sent;
  base::Result<libcurl::Response> Do(const deadline::Context&, const libcurl::Request& r) override {
    // Recorded before answer runs, so sent also holds the requests whose answers make the session
    // fail.
    sent.push_back(r);
    return answer(r);
  }
};

// The directory served to the signed-post cases; its newNonce URL is where the session sends its
// HEAD request.
const std::string kDir = R"({"newNonce":"https://ca.example/nonce","newAccount":"https://ca.example/acct",
  "newOrder":"https://ca.example/order","meta":{"termsOfService":"https://ca.example/tos"}})";

libcurl::Response reply(long status, std::string body, std::string nonce = "") {
  libcurl::Response r{status, {}, std::move(body)};
  // An empty nonce leaves the header out, as in the replies that end a successful case.
  if (!nonce.empty()) r.headers.emplace_back("Replay-Nonce", nonce);
  return r;
}

std::string problem(std::string_view type) {
  return R"({"type":"urn:ietf:params:acme:error:)" + std::string(type) + R"(","detail":"d"})";
}

// The nonce a signed request carried.
std::string nonceOf(const libcurl::Request& r) {
  // 13 is the length of the searched text "protected":" with its quotes, so at + 13 is where the
  // value starts. The search needs the JSON to have no space after the colon.
  auto at = r.body.find("\"protected\":\"");
  auto end = r.body.find('"', at + 13);
  auto header = jose::DecodeBase64URL(r.body.substr(at + 13, end - at - 13));
  // The same cut on the decoded header: 9 is the length of "nonce":" and the value runs to the
  // next quote.
  auto n = header->find("\"nonce\":\"");
  return header->substr(n + 9, header->find('"', n + 9) - n - 9);
}

struct RetryCase {
  std::string name;
  std::vector<libcurl::Response> answers;  // to the POSTs, in order
  size_t posts;                            // how many were sent
  std::string err;                         // "" for success
};

class Retries : public testing::TestWithParam<RetryCase> {};

TEST_P(Retries, SignedPost) {
  auto http = std::make_shared<Scripted>();
  // Each POST takes the front entry, so a case has to list at least as many answers as the POSTs
  // it causes.
  std::deque<libcurl::Response> script(GetParam().answers.begin(), GetParam().answers.end());
  int nonces = 0;
  http->answer = [&](const libcurl::Request& r) {
    if (r.method == "GET") return reply(200, kDir);
    // HEAD answers are numbered under a prefix of their own, so a nonce fetched by HEAD can be
    // told from one carried by a refusal (n1, n2).
    if (r.method == "HEAD") return reply(200, "", "head-" + std::to_string(++nonces));
    auto next = script.front();
    script.pop_front();
    return next;
  };
  // The key id is given because post() is called without withJWK and so signs with the kid.
  session s(http, "https://ca.example/dir", *pki::NewServiceKey(), "https://ca.example/acct/1");
  auto got = s.post(deadline::Context(), "https://ca.example/thing", "{}");
  std::vector<libcurl::Request> posts;
  for (const auto& r : http->sent) {
    // sent also holds the directory GET and the nonce HEAD, which are not tries of the POST.
    if (r.method == "POST") posts.push_back(r);
  }
  EXPECT_EQ(posts.size(), GetParam().posts);
  if (GetParam().err.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().Text();
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), GetParam().err);
  }
  // Every try after a refusal signs with the nonce that refusal carried.
  for (size_t i = 1; i < posts.size(); ++i) EXPECT_EQ(nonceOf(posts[i]), "n" + std::to_string(i)) << i;
  if (!posts.empty()) {
    // No answer had carried a nonce before the first POST, as the directory reply has none, so it
    // must come from the first HEAD.
    EXPECT_EQ(nonceOf(posts[0]), "head-1");
  }
}

// In the three-error case the middle answer is plain text, yet it is repeated, since the status
// alone decides; the error reported is that of the last answer. The 429 and 403 cases carry a
// fresh nonce and still stop after one POST, so having a nonce is no reason to try again. Each
// repeat sleeps for one second, which makes the three-error case the slowest.
INSTANTIATE_TEST_SUITE_P(
    Policy, Retries,
    testing::Values(
        RetryCase{"ok", {reply(200, "{}")}, 1, ""},
        RetryCase{"bad_nonce_then_ok", {reply(400, problem("badNonce"), "n1"), reply(200, "{}")}, 2, ""},
        RetryCase{"server_errors_three_times",
                  {reply(500, problem("serverInternal"), "n1"), reply(503, "busy", "n2"),
                   reply(500, problem("serverInternal"), "n3")},
                  3,
                  "the CA answered 500 urn:ietf:params:acme:error:serverInternal: d"},
        RetryCase{"rate_limited_once",
                  {reply(429, problem("rateLimited"), "n1")},
                  1,
                  "the CA answered 429 urn:ietf:params:acme:error:rateLimited: d"},
        RetryCase{"refused_once",
                  {reply(403, problem("unauthorized"), "n1")},
                  1,
                  "the CA answered 403 urn:ietf:params:acme:error:unauthorized: d"},
        RetryCase{"not_a_problem_document",
                  {reply(404, "<html>", "n1")},
                  1,
                  "the CA answered HTTP 404: \"<html>\""}),
    [](const auto& info) { return info.param.name; });

TEST(Session, AnAnswerOverTheCapFailsTheRequest) {
  auto http = std::make_shared<Scripted>();
  // One byte over the limit. Scripted applies no cap of its own, so it is the size check in send()
  // that has to catch this.
  http->answer = [](const libcurl::Request&) { return reply(200, std::string(kMaxAnswer + 1, ' ')); };
  session s(http, "https://ca.example/dir");
  base::Error err = s.discover(deadline::Context());
  EXPECT_EQ(err.Text(), "GET https://ca.example/dir: the CA's answer is over 1048576 bytes");
}

TEST(Session, PlainHTTPAwayFromLoopbackIsNeverSent) {
  auto http = std::make_shared<Scripted>();
  // Every request would get this directory, but only the GET is made: its newNonce is plain http,
  // so send() turns the HEAD down before it reaches the seam.
  http->answer = [](const libcurl::Request&) {
    return reply(200, R"({"newNonce":"http://ca.example/nonce","newAccount":"https://ca.example/acct",
      "newOrder":"https://ca.example/order"})");
  };
  session s(http, "https://ca.example/dir", *pki::NewServiceKey());
  // Signs with the JWK, as this session has no key id. The POST's own URL is https, so the error
  // can only come from the nonce URL.
  auto got = s.post(deadline::Context(), "https://ca.example/acct", "{}", true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "the CA pointed at \"http://ca.example/nonce\", which is not an https URL");
  EXPECT_EQ(http->sent.size(), 1u);  // the directory alone
}

TEST(Register, ADirectoryThatWantsEABIsRefusedBeforeAnyAccountRequest) {
  auto http = std::make_shared<Scripted>();
  // The only change from a usable directory is externalAccountRequired, so the refusal must come
  // from that flag.
  http->answer = [](const libcurl::Request&) {
    return reply(200, R"({"newNonce":"https://ca.example/nonce","newAccount":"https://ca.example/acct",
      "newOrder":"https://ca.example/order","meta":{"externalAccountRequired":true}})");
  };
  Client c{http};
  auto got =
      c.Register(deadline::Context(), {.Directory = "https://ca.example/dir", .Key = *pki::NewServiceKey()});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrNeedsEAB));
  EXPECT_EQ(
      got.error().Text(),
      "this provider needs external account binding: send eab_kid and eab_hmac from the account on its site");
  // The one request is the directory GET; neither a nonce nor an account was asked for.
  EXPECT_EQ(http->sent.size(), 1u);
}

}  // namespace
}  // namespace acmecert
