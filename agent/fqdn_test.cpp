/*
 * Tests the name guess in three layers: reading search domains, building candidates from them, and
 * choosing among the candidates by lookup. The GuessTest fixture replaces the host's answers with
 * a temporary resolv.conf, a fixed address list and a lookup table, and it records the names asked
 * for so that tests can also check which lookups did not happen. Tests fill the table before
 * calling GuessFQDN, because the lookup reads it at call time. The last tests put the stub
 * resolver and a fake name server behind the same guess.
 */
#include "agent/fqdn.h"

#include <map>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/dns/testing/nameserver.h"
#include "testsupport/logcapture.h"
#include "testsupport/nonfiles.h"
#include "testsupport/tempdir.h"

namespace agent {
namespace {

struct DomainsCase {
  std::string name;
  std::string resolvConf;
  std::vector<std::string> want;
};

class SearchDomainsTest : public testing::TestWithParam<DomainsCase> {};

TEST_P(SearchDomainsTest, LastLineWins) { EXPECT_EQ(SearchDomains(GetParam().resolvConf), GetParam().want); }

// A "domain ." line still clears the earlier list and then adds nothing, since the dot strips to
// an empty name; a bare "domain" is skipped and the earlier list survives. Comments are cut off
// before the line is split, so "# b.example" adds no domain.
INSTANTIATE_TEST_SUITE_P(
    Table, SearchDomainsTest,
    testing::Values(
        DomainsCase{"search_after_domain",
                    "domain corp.example.\nsearch a.example b.example.\n",
                    {"a.example", "b.example"}},
        DomainsCase{
            "domain_after_search", "search a.example b.example\ndomain corp.example\n", {"corp.example"}},
        DomainsCase{"hash_comment", "search a.example # b.example\n", {"a.example"}},
        DomainsCase{"semicolon_comment", "search a.example ; b.example\n", {"a.example"}},
        DomainsCase{"commented_out_line",
                    "search a.example\n# search b.example\n; domain c.example\n",
                    {"a.example"}},
        DomainsCase{"domain_of_only_a_dot", "search a.example\ndomain .\n", {}},
        DomainsCase{"domain_without_value_ignored", "search a.example\ndomain\n", {"a.example"}},
        DomainsCase{
            "search_drops_empty_fields", "search a.example. . b.example\n", {"a.example", "b.example"}},
        DomainsCase{"tabs_and_no_final_newline", "nameserver 192.0.2.53\nsearch\ta.example", {"a.example"}},
        DomainsCase{"no_lines", "", {}}),
    [](const auto& info) { return info.param.name; });

// The name is trimmed before it is examined, so " box\n" expands like "box". A single full stop is
// enough to count as qualified: "box.corp" stays as it is and is not tried as box.corp.a.example.
TEST(FQDNCandidates, QualifiedNamesNeverUseTheSearchList) {
  std::vector<std::string> search{"a.example", "b.example"};
  EXPECT_EQ(FQDNCandidates("box", search), (std::vector<std::string>{"box.a.example", "box.b.example"}));
  EXPECT_EQ(FQDNCandidates(" box\n", search), (std::vector<std::string>{"box.a.example", "box.b.example"}));
  EXPECT_EQ(FQDNCandidates("box.corp.example.", search), (std::vector<std::string>{"box.corp.example"}));
  EXPECT_EQ(FQDNCandidates("box.corp", search), (std::vector<std::string>{"box.corp"}));
  EXPECT_TRUE(FQDNCandidates("  ", search).empty());
  EXPECT_TRUE(FQDNCandidates("box", {}).empty());
}

// Answers lookups from a table and records which names were asked.
class GuessTest : public testing::Test {
 protected:
  void SetUp() override {
    // Three domains make "box" expand to box.a.example, box.b.example and box.c.example, looked up
    // in that order.
    dir_.Write("resolv.conf", "search a.example b.example c.example\n");
    host_.resolvConfPath = dir_.Sub("resolv.conf");
    host_.interfaceAddrs = [] {
      return base::Result<std::vector<std::string>>(
          std::vector<std::string>{"127.0.0.1", "192.0.2.7", "fd00::7"});
    };
    // Each kind of answer leads classify to a different result: a name not in the table fails with
    // ErrNoSuchHost and scores 0, an empty list means the name exists without addresses and scores
    // 1, and "servfail" is some other error and also scores 1. Real addresses score 2 or 1 by
    // comparison with the interface list.
    host_.lookupName = [this](std::string_view name,
                              dns::Deadline) -> base::Result<std::vector<std::string>> {
      asked_.emplace_back(name);
      auto it = answers_.find(std::string(name));
      if (it == answers_.end()) return base::Fail("lookup {}: {}", name, base::Cause(dns::ErrNoSuchHost));
      if (it->second.empty()) return std::vector<std::string>{};
      if (it->second.front() == "servfail") return base::Error::New("server misbehaving");
      return it->second;
    };
  }
  testsupport::TempDir dir_;
  HostQueries host_;
  std::map<std::string, std::vector<std::string>> answers_;
  std::vector<std::string> asked_;
};

TEST_F(GuessTest, FirstLocalCandidateWinsAtOnce) {
  answers_ = {{"box.a.example", {"198.51.100.1"}}, {"box.b.example", {"0:0::ffff:192.0.2.7"}}};
  FQDNGuess g = GuessFQDN("box", host_);
  EXPECT_EQ(g.name, "box.b.example");
  EXPECT_EQ(g.confidence, 2);
  EXPECT_EQ(asked_, (std::vector<std::string>{"box.a.example", "box.b.example"}));
}

TEST_F(GuessTest, OnlyLoopbackAnswerCountsAsVerified) {
  answers_ = {{"box.a.example", {"127.0.0.1"}}};
  EXPECT_EQ(GuessFQDN("box", host_).confidence, 2);
}

// box.a.example scores 0, then box.b.example and box.c.example both score 1. A later candidate
// must score strictly higher to replace the best one, so the tie goes to box.b.example.
TEST_F(GuessTest, HighestConfidenceFirstSeen) {
  answers_ = {{"box.b.example", {}}, {"box.c.example", {"198.51.100.1"}}};
  FQDNGuess g = GuessFQDN("box", host_);
  EXPECT_EQ(g.name, "box.b.example");
  EXPECT_EQ(g.confidence, 1);
}

// A failing server does not prove the name absent, so the candidate scores 1 and beats
// box.a.example, which is known not to exist.
TEST_F(GuessTest, ServerFailureIsNotNonExistence) {
  answers_ = {{"box.b.example", {"servfail"}}};
  FQDNGuess g = GuessFQDN("box", host_);
  EXPECT_EQ(g.name, "box.b.example");
  EXPECT_EQ(g.confidence, 1);
}

// The best guess starts as the first candidate at 0, and another 0 does not replace it.
TEST_F(GuessTest, NothingExistsGivesFirstCandidate) {
  FQDNGuess g = GuessFQDN("box", host_);
  EXPECT_EQ(g.name, "box.a.example");
  EXPECT_EQ(g.confidence, 0);
}

// Without a "domain" or "search" line there are no candidates, and the guess returns before it
// looks anything up.
TEST_F(GuessTest, NoCandidatesGivesTheHostName) {
  dir_.Write("resolv.conf", "nameserver 192.0.2.53\n");
  FQDNGuess g = GuessFQDN("box", host_);
  EXPECT_EQ(g.name, "box");
  EXPECT_EQ(g.confidence, 0);
  EXPECT_TRUE(asked_.empty());
}

// A named pipe with a writer that never writes, put where resolv.conf is,
// held the start; it gives no search domains now, at once, with a line that
// says what it is and what to do.
TEST_F(GuessTest, AResolvConfThatIsNoFileIsPassedOverWithASentence) {
  const std::string path = host_.resolvConfPath;
  // The regular file written by SetUp has to go first, so that the path is free for the pipe.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // While this end stays open, a blocking read of the pipe would wait for data instead of seeing
  // end of file.
  const int writer = testsupport::FifoWithWriter(path);
  testsupport::LogCapture log;
  FQDNGuess g = GuessFQDN("box", host_);
  ::close(writer);
  EXPECT_EQ(g.name, "box");
  EXPECT_EQ(g.confidence, 0);
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"agent: the resolver's configuration " + path +
                                     " is a named pipe, not a regular file; make it a regular file of "
                                     "resolv.conf lines that this agent's user can read; until then the host "
                                     "name is qualified by no search domain"});
}

TEST_F(GuessTest, UnreadableInterfacesMatchNothing) {
  host_.interfaceAddrs = [] {
    return base::Result<std::vector<std::string>>(base::Error::New("getifaddrs: boom"));
  };
  answers_ = {{"box.corp.example", {"127.0.0.1"}}};
  FQDNGuess g = GuessFQDN("box.corp.example.", host_);
  EXPECT_EQ(g.name, "box.corp.example");
  EXPECT_EQ(g.confidence, 1);
}

// classify checks the clock before each lookup, so once the first has slept until the deadline the
// other two score 1 without being asked. The first also scored 1, and the tie keeps it.
TEST_F(GuessTest, CandidatesAfterTheSharedDeadlineAreNotLookedUp) {
  // The first lookup uses the whole budget, as an unanswering server would.
  host_.lookupName = [this](std::string_view name,
                            dns::Deadline deadline) -> base::Result<std::vector<std::string>> {
    asked_.emplace_back(name);
    std::this_thread::sleep_until(deadline);
    return base::Error::New("i/o timeout");
  };
  FQDNGuess g = GuessFQDN("box", host_);
  EXPECT_EQ(g.name, "box.a.example");
  EXPECT_EQ(g.confidence, 1);
  EXPECT_EQ(asked_, (std::vector<std::string>{"box.a.example"}));
}

// The guess with the real stub resolver behind it, against a fake server.
TEST(GuessFQDNWithStubResolver, SharedDeadlineAgainstSilentServer) {
  dns::dnstest::FakeDNS silent(dns::dnstest::FakeDNS::Mode::kSilent);
  testsupport::TempDir dir;
  dir.Write("resolv.conf", "search one.test two.test three.test\n");
  // The interface addresses stay this machine's own; only the search list and the lookup are
  // replaced, so the machine's DNS settings do not affect the result.
  HostQueries host = ThisHost();
  host.resolvConfPath = dir.Sub("resolv.conf");
  std::string server = silent.addr();
  host.lookupName = [server](std::string_view name, dns::Deadline deadline) {
    return dns::LookupHost(dns::ResolverConfig{{server}, ""}, name, deadline);
  };
  FQDNGuess g = GuessFQDN("box", host);
  EXPECT_EQ(g.name, "box.one.test");
  EXPECT_EQ(g.confidence, 1);
  // Only the first candidate reached the server (two queries: A and AAAA);
  // the budget was gone for the others.
  EXPECT_EQ(silent.queries(), 2);
}

TEST(GuessFQDNWithStubResolver, VerifiedThroughTheServer) {
  dns::dnstest::FakeDNS server;
  server.a["box.two.test"] = {"127.0.0.1"};
  testsupport::TempDir dir;
  dir.Write("resolv.conf", "search one.test two.test\n");
  HostQueries host = ThisHost();
  host.resolvConfPath = dir.Sub("resolv.conf");
  std::string addr = server.addr();
  host.lookupName = [addr](std::string_view name, dns::Deadline deadline) {
    return dns::LookupHost(dns::ResolverConfig{{addr}, ""}, name, deadline);
  };
  FQDNGuess g = GuessFQDN("box", host);
  EXPECT_EQ(g.name, "box.two.test");
  EXPECT_EQ(g.confidence, 2);
}

}  // namespace
}  // namespace agent
