/*
 * Tests the file solver on real temporary directories and the DNS solver against a provider that
 * keeps its records in memory. The file tests look at names, modes and leftovers on disk,
 * including that a refused token leaves nothing behind. The DNS tests check the record's name and
 * value, then time Present to show when it waits and when it does not.
 */
#include "acme/client/solvers.h"

#include <filesystem>
#include <mutex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "testsupport/tempdir.h"

namespace acmecert {
namespace {

using namespace std::chrono_literals;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permissions along with the setuid, setgid and
  // sticky bits, so a stray special bit would fail the comparison too.
  return st.st_mode & 07777;
}

struct TokenCase {
  std::string name;
  std::string token;
  bool ok;
};

class Tokens : public testing::TestWithParam<TokenCase> {};

TEST_P(Tokens, BadOnesAreRefusedBeforeAnyFileIsTouched) {
  testsupport::TempDir tmp;
  // The web root is not created here. A good token makes Present create it, and for a bad one its
  // absence at the end shows that nothing was touched.
  Webroot w(tmp.Sub("www"));
  base::Error err = w.Present({}, "a.example", GetParam().token, "ka");
  EXPECT_EQ(tokenOK(GetParam().token), GetParam().ok);
  EXPECT_TRUE(tokenOK(std::string(256, 'x')));  // the rule's longest; no file system names a file so
  if (GetParam().ok) {
    EXPECT_FALSE(err) << err.Text();
    return;
  }
  EXPECT_EQ(err.Text(),
            "http-01: the CA's token " + base::QuoteN(GetParam().token, 40) + " is not base64url");
  // CleanUp takes the same way through path(), so it must refuse the token with the same words.
  EXPECT_EQ(w.CleanUp({}, "a.example", GetParam().token, "ka").Text(), err.Text());
  EXPECT_FALSE(std::filesystem::exists(tmp.Sub("www")));
}

// 255 is the longest file name common file systems take, so that row can really be written; 257 is
// the first length past the rule's limit. The slash, dot and plus rows each hold characters
// outside the base64url alphabet.
INSTANTIATE_TEST_SUITE_P(tokenOK, Tokens,
                         testing::Values(TokenCase{"base64url", "Aa0-_z", true},
                                         TokenCase{"255", std::string(255, 'x'), true},
                                         TokenCase{"257", std::string(257, 'x'), false},
                                         TokenCase{"empty", "", false},
                                         TokenCase{"slash", "../../etc/passwd", false},
                                         TokenCase{"dot", "a.b", false}, TokenCase{"plus", "a+b", false}),
                         [](const auto& info) { return info.param.name; });

TEST(Webroot, AnswersAreReadableByOthersWhateverTheUmaskAndGoAwayAfterwards) {
  testsupport::TempDir tmp;
  Webroot w(tmp.Sub("www"));
  // Under this umask a plain create would turn 0644 into 0600 and 0755 into 0700, so the modes
  // below hold only if they are set explicitly. The umask belongs to the whole process, so it is
  // put back before the first assertion that could end the test.
  mode_t old = ::umask(077);
  base::Error err = w.Present({}, "a.example", "tok-1", "tok-1.thumb");
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  const std::string dir = tmp.Sub("www/.well-known/acme-challenge");
  EXPECT_EQ(tmp.Read("www/.well-known/acme-challenge/tok-1"), "tok-1.thumb");  // no line end
  EXPECT_EQ(modeOf(dir + "/tok-1"), 0644u);
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_EQ(modeOf(tmp.Sub("www/.well-known")), 0755u);
  EXPECT_EQ(modeOf(tmp.Sub("www")), 0755u);

  EXPECT_FALSE(w.CleanUp({}, "a.example", "tok-1", "tok-1.thumb"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/tok-1"));
  EXPECT_TRUE(std::filesystem::is_directory(dir));  // left in place
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_FALSE(w.CleanUp({}, "a.example", "tok-1", "tok-1.thumb"));  // gone already: fine
}

TEST(Webroot, APresentThatCannotMakeItsDirectorySaysHTTP01) {
  testsupport::TempDir tmp;
  // A plain file where the web root should be makes mkdir fail with "not a directory", even when
  // the tests run as root.
  tmp.Write("www", "a file where the web root should be");
  Webroot w(tmp.Sub("www"));
  base::Error err = w.Present({}, "a.example", "tok", "ka");
  EXPECT_EQ(err.Text(), "http-01: mkdir " + tmp.Sub("www") + ": not a directory");
}

TEST(Webroot, Available) {
  testsupport::TempDir tmp;
  tmp.Write("file", "x");
  struct Case {
    std::string dir;
    std::string err;
  };
  // The relative path is refused before any stat. The missing directory and the plain file fail at
  // stat and at the directory check, each with its own message.
  for (const Case& c : std::vector<Case>{
           {tmp.path(), ""},
           {"srv/acme", "http-01: the web root \"srv/acme\" is not an absolute path"},
           {tmp.Sub("missing"),
            "http-01: the web root " + tmp.Sub("missing") +
                ": no such file or directory (the admin UI's site writer makes it, and nginx serves it)"},
           {tmp.Sub("file"), "http-01: the web root " + tmp.Sub("file") + " is not a directory"},
       }) {
    EXPECT_EQ(Webroot(c.dir).Available().Text(), c.err) << c.dir;
  }
}

TEST(DNS01, NameAndValue) {
  EXPECT_EQ(DNS01Name("a.example"), "_acme-challenge.a.example");
  EXPECT_EQ(DNS01Name("*.a.example"), "_acme-challenge.a.example");
  // SHA-256 in base64url without fill (computed apart with Python's hashlib).
  std::string v = DNS01Value("tok.thumb");
  EXPECT_EQ(v, "sYAwVrqDtVOuJZvAHurSAYPoEt5fFV_C4bdSOOW-o5Y");
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters; with fill it would
  // be 44.
  EXPECT_EQ(v.size(), 43u);
  EXPECT_NE(v, DNS01Value("another"));
}

// A provider that records what it was asked.
class StandIn : public dnsprovider::Provider {
 public:
  base::Error Present(const deadline::Context&, const std::string& name, const std::string& value) override {
    std::lock_guard lock(mu);
    // The record is added even when presentErr is set, so a refused Present still shows what was
    // asked for.
    records.push_back(name + " " + value);
    return presentErr;
  }
  base::Error CleanUp(const deadline::Context&, const std::string& name, const std::string& value) override {
    std::lock_guard lock(mu);
    // Only an exact match of name and value is removed, so records is empty after CleanUp only if
    // it worked out the same pair as Present.
    std::erase(records, name + " " + value);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> records;
  base::Error presentErr;
};

struct WaitCase {
  std::string name;
  std::chrono::milliseconds wait;
  std::chrono::milliseconds deadline;
  bool expires;  // the deadline's error comes back
};

class DNSWait : public testing::TestWithParam<WaitCase> {};

TEST_P(DNSWait, PublishesThenWaits) {
  auto p = std::make_shared<StandIn>();
  DNS d{p, GetParam().wait};
  // The deadline covers the whole of Present. In the cut_short row it ends after 200 ms of a 60 s
  // wait; in the other rows it is far longer than the wait.
  auto ctx = deadline::Context::WithTimeout(deadline::Context(), GetParam().deadline);
  auto start = deadline::Clock::now();
  base::Error err = d.Present(ctx, "*.a.example", "tok", "tok.thumb");
  auto took = deadline::Clock::now() - start;
  const std::string record = "_acme-challenge.a.example " + DNS01Value("tok.thumb");
  EXPECT_EQ(p->records, std::vector<std::string>{record});  // published either way
  if (GetParam().expires) {
    EXPECT_TRUE(err.Is(deadline::ErrExpired)) << err.Text();
    // Returning sooner than the full wait shows that the sleep was broken off, not that the
    // deadline was noticed afterwards.
    EXPECT_LT(took, GetParam().wait);
  } else {
    EXPECT_FALSE(err) << err.Text();
    EXPECT_GE(took, GetParam().wait);
  }
  // Uses a fresh context, as the first has already expired in the cut_short row.
  EXPECT_FALSE(d.CleanUp(deadline::Context(), "*.a.example", "tok", "tok.thumb"));
  EXPECT_TRUE(p->records.empty());
}

// The none row has no wait, so Present returns without sleeping; the whole row waits its full 200
// ms.
INSTANTIATE_TEST_SUITE_P(Wait, DNSWait,
                         testing::Values(WaitCase{"none", 0ms, 60s, false},
                                         WaitCase{"whole", 200ms, 60s, false},
                                         WaitCase{"cut_short", 60s, 200ms, true}),
                         [](const auto& info) { return info.param.name; });

TEST(DNS, AProviderErrorComesBackUnchangedAndNothingIsAwaited) {
  auto p = std::make_shared<StandIn>();
  p->presentErr = base::Error::New("dns provider cf: the API refused");
  DNS d{p, 60s};
  auto start = deadline::Clock::now();
  base::Error err = d.Present({}, "a.example", "tok", "ka");
  EXPECT_TRUE(err.Is(p->presentErr));
  // The bound lies well under the 60 s wait, so it tells a skipped wait from a real one even on a
  // slow machine.
  EXPECT_LT(deadline::Clock::now() - start, 30s);
}

}  // namespace
}  // namespace acmecert
