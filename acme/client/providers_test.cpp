/*
 * Checks the provider table, the two URL rules, the decoding of binding keys and the one-line
 * problem texts, without a network or a server. The larger groups are table-driven: a struct holds
 * one case, a TEST_P body runs the function on it, and INSTANTIATE_TEST_SUITE_P lists the cases.
 * Expected messages are compared whole, so a change of wording in the code under test has to be
 * made here as well.
 */
#include "acme/client/providers.h"

#include <gtest/gtest.h>

#include "acme/client/problem.h"

namespace acmecert {
namespace {

TEST(Providers, TheTableInOrderWithDirectoriesForAllButCustom) {
  EXPECT_EQ(ProviderIDs(),
            (std::vector<std::string>{"letsencrypt", "letsencrypt-staging", "zerossl", "buypass",
                                      "buypass-staging", "google", "google-staging", "sslcom", "custom"}));
  for (const auto& p : Providers()) {
    if (p.ID == "custom") {
      EXPECT_EQ(p.Directory, "");
    } else {
      // An Error is true when it holds a failure, so false means the directory was accepted.
      EXPECT_FALSE(CheckDirectory(p.Directory)) << p.ID;
    }
  }
  auto ssl = Lookup("sslcom");
  ASSERT_TRUE(ssl);
  EXPECT_EQ(ssl->Title, "SSL.com (ECC)");
  EXPECT_EQ(ssl->Notes, "needs EAB credentials from the SSL.com account");
  EXPECT_TRUE(Lookup("google-staging")->EAB);
  EXPECT_FALSE(Lookup("Custom"));
}

struct DirCase {
  // Becomes part of the test's name, so it may hold letters, digits and underscores and must be
  // unique within the table.
  std::string name;
  std::string url;
  std::string err;  // "" when accepted
};

class Directories : public testing::TestWithParam<DirCase> {};

// The Text of an empty Error is "", so one comparison serves accepted and refused URLs alike.
TEST_P(Directories, Check) { EXPECT_EQ(CheckDirectory(GetParam().url).Text(), GetParam().err); }

// The prefix is 21 bytes long, so 491 letters bring the URL to exactly 512; the 513_bytes case
// adds one more.
const std::string kLong = "https://acme.example/" + std::string(512 - 21, 'a');

INSTANTIATE_TEST_SUITE_P(
    CheckDirectory, Directories,
    testing::Values(
        DirCase{"https", "https://acme.example.org/directory", ""},
        DirCase{"http_on_127", "http://127.0.0.1:14000/dir", ""},
        DirCase{"http_on_v6_loopback", "http://[::1]:8080/dir", ""},
        DirCase{"http_on_localhost", "HTTP://localhost/dir", ""},
        DirCase{
            "http_elsewhere", "http://acme.example.org/dir",
            "directory: \"http://acme.example.org/dir\" is plain http; an ACME server is reached over https "
            "(plain http is only for a test server on loopback)"},
        DirCase{
            "http_on_a_loopback_lookalike", "http://127.0.0.2/dir",
            "directory: \"http://127.0.0.2/dir\" is plain http; an ACME server is reached over https (plain "
            "http is only for a test server on loopback)"},
        DirCase{
            "query", "https://acme.example/dir?x=1",
            "directory: \"https://acme.example/dir?x=1\" must be a plain https URL with no user, query or "
            "fragment"},
        DirCase{"user", "https://me@acme.example/dir",
                "directory: \"https://me@acme.example/dir\" must be a plain https URL with no user, query or "
                "fragment"},
        DirCase{"fragment", "https://acme.example/dir#x",
                "directory: \"https://acme.example/dir#x\" must be a plain https URL with no user, query or "
                "fragment"},
        DirCase{"no_host", "acme.example/dir",
                "directory: \"acme.example/dir\" must be a plain https URL with no user, query or fragment"},
        DirCase{"ftp", "ftp://acme.example/dir", "directory: \"ftp://acme.example/dir\" is not an https URL"},
        DirCase{"space", "https://acme.example/a dir",
                "directory: \"https://acme.example/a dir\" has characters a URL may not"},
        DirCase{"quote", "https://acme.example/a\"dir",
                "directory: \"https://acme.example/a\\\"dir\" has characters a URL may not"},
        DirCase{"not_a_url", "https://[::1/dir", "directory: \"https://[::1/dir\" is not a URL"},
        DirCase{"exactly_512", kLong, ""},
        DirCase{"513_bytes", kLong + "b", "directory: 513 characters is too long"}),
    [](const auto& info) { return info.param.name; });

struct EABCase {
  std::string name;
  std::string text;
  std::string want;  // the key's bytes, when accepted
  // When set, it selects the refusal branch and want is not read.
  std::string err;
};

class EABKeys : public testing::TestWithParam<EABCase> {};

TEST_P(EABKeys, Decode) {
  auto got = DecodeEABKey(GetParam().text);
  if (!GetParam().err.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), GetParam().err);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Compared as std::string with its length, since the key holds bytes outside ASCII.
  EXPECT_EQ(std::string(got->view()), GetParam().want);
}

// 20 bytes whose base64 forms differ between the two alphabets.
const std::string kKey = std::string("\xfb\xff\xbf", 3) + "0123456789abcdef" + std::string("\xfe", 1);

// The first two rows spell the same 20 bytes, once with "-_" and once with "+/", spaces and fill.
// Twenty base64 characters without fill carry 20 * 6 / 8 = 15 bytes, one under the minimum of 16.
// The blank row gets the length message because empty text decodes without error.
INSTANTIATE_TEST_SUITE_P(
    DecodeEABKey, EABKeys,
    testing::Values(
        EABCase{"base64url", "-_-_MDEyMzQ1Njc4OWFiY2RlZv4", kKey, ""},
        EABCase{"standard_with_fill_and_spaces", "  +/+/MDEyMzQ1Njc4OWFiY2RlZv4=  \n", kKey, ""},
        EABCase{"fifteen_bytes", "MDEyMzQ1Njc4OWFiY2Rl", "", "eab_hmac is shorter than a MAC key is"},
        EABCase{"mixed_alphabets", "-_+/MDEyMzQ1Njc4OWFiY2RlZv4", "", "eab_hmac is not base64url"},
        EABCase{"empty", "   ", "", "eab_hmac is shorter than a MAC key is"}),
    [](const auto& info) { return info.param.name; });

TEST(ReachableURL, HTTPSOrLoopbackHTTPOnly) {
  EXPECT_TRUE(ReachableURL("https://acme.example/order/1"));
  EXPECT_TRUE(ReachableURL("http://127.0.0.1:5002/order/1"));
  EXPECT_FALSE(ReachableURL("http://acme.example/order/1"));
  EXPECT_FALSE(ReachableURL("file:///etc/passwd"));
  // No scheme, so it does not parse as an absolute URL.
  EXPECT_FALSE(ReachableURL("/order/1"));
}

struct ProblemCase {
  std::string name;
  base::Error err;
  std::string line;
  bool limited;
};

class Problems : public testing::TestWithParam<ProblemCase> {};

TEST_P(Problems, OneLine) {
  auto got = Problem(GetParam().err);
  EXPECT_EQ(got.Line, GetParam().line);
  EXPECT_EQ(got.RateLimited, GetParam().limited);
}

// Five bytes a turn end at exactly 500, over the limit of 400 in bounded, with a line feed in
// every fifth place.
const std::string kLines = [] {
  std::string s;
  while (s.size() < 500) s += "line\n";
  return s.substr(0, 500);
}();

// The 429 row wraps the problem in an outer error through base::Cause: Problem still finds the
// ProblemDoc, and the outer text "the directory x" is left out of the line. The 403 row is limited
// by its type alone. In the subproblems row the second entry has an empty Identifier, so it is
// added without a name before it, and "about:blank" stays whole as it lacks the ACME prefix.
INSTANTIATE_TEST_SUITE_P(
    Problem, Problems,
    testing::Values(
        ProblemCase{
            "rate_limited_429",
            base::Fail(
                "the directory x: {}",
                base::Cause(ProblemError({429, "urn:ietf:params:acme:error:rateLimited", "too many", {}}))),
            "the CA refused (429 rateLimited): too many -- a rate limit: nothing is retried; wait for it to "
            "pass",
            true},
        ProblemCase{
            "rate_limited_403",
            ProblemError({403, "urn:ietf:params:acme:error:rateLimited", "slow down", {}}),
            "the CA refused (403 rateLimited): slow down -- a rate limit: nothing is retried; wait for it to "
            "pass",
            true},
        ProblemCase{"subproblems",
                    ProblemError({400,
                                  "urn:ietf:params:acme:error:rejectedIdentifier",
                                  "two names refused",
                                  {{"urn:ietf:params:acme:error:caa", "CAA forbids", "a.example"},
                                   {"urn:ietf:params:acme:error:malformed", "no identifier", ""}}}),
                    "the CA refused (400 rejectedIdentifier): two names refused; a.example: CAA forbids; no "
                    "identifier",
                    false},
        ProblemCase{"another_namespace", ProblemError({500, "about:blank", "oops", {}}),
                    "the CA refused (500 about:blank): oops", false},
        ProblemCase{"order", OrderError("invalid"), "the order ended invalid at the CA", false},
        ProblemCase{"authorization", AuthorizationError("a.example", "http-01: connection refused"),
                    "the CA could not validate a.example: http-01: connection refused", false},
        ProblemCase{"other_bounded", base::Error::New(kLines), std::string([] {
                      // Works out the expected text without calling bounded: 400 bytes kept, their
                      // line feeds made spaces, then the dots, 403 in all.
                      std::string s = kLines.substr(0, 400);
                      for (auto& c : s) c = c == '\n' ? ' ' : c;
                      return s + "...";
                    }()),
                    false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace acmecert
