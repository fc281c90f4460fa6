/*
 * Runs whole lookups against FakeDNS servers on loopback and checks how resolv.conf and hosts
 * files are read. The table covers what a single working server can answer; the tests after it
 * cover a hosts file, a failing server and a silent one. Throughout, a name that does not exist
 * (ErrNoSuchHost) is kept apart from a lookup that merely failed.
 */
#include "internal/dns/resolver.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/dns/testing/nameserver.h"
#include "testsupport/nonfiles.h"
#include "testsupport/tempdir.h"

namespace dns {
namespace {

using dnstest::FakeDNS;
using std::chrono::steady_clock;

Deadline soon() { return steady_clock::now() + std::chrono::seconds(5); }

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct LookupCase {
  std::string name;
  std::string query;
  std::vector<std::string> want;  // empty with notFound false: exists without addresses
  bool notFound = false;
};

class LookupTest : public testing::TestWithParam<LookupCase> {};

TEST_P(LookupTest, AgainstFakeServer) {
  const auto& c = GetParam();
  FakeDNS server;
  auto got = LookupHost(ResolverConfig{{server.addr()}, ""}, c.query, soon());
  if (c.notFound) {
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrNoSuchHost)) << got.error().Text();
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LookupTest,
    testing::Values(LookupCase{"a_and_aaaa", "box.test", {"192.0.2.7", "2001:db8::7"}},
                    LookupCase{"final_dot_and_case", "BOX.Test.", {"192.0.2.7", "2001:db8::7"}},
                    LookupCase{"several_a", "two.test", {"192.0.2.1", "192.0.2.2"}},
                    LookupCase{"through_cname", "alias.test", {"192.0.2.7", "2001:db8::7"}},
                    LookupCase{"truncated_retried_over_tcp", "big.test", {"192.0.2.99"}},
                    LookupCase{"exists_without_addresses", "noaddr.test", {}},
                    LookupCase{"nxdomain", "nope.test", {}, true},
                    LookupCase{"address_literal", "::FFFF:192.0.2.5", {"192.0.2.5"}}),
    [](const auto& info) { return info.param.name; });

TEST(LookupHost, HostsFileAnswersBeforeAnyServer) {
  testsupport::TempDir dir;
  // The name is on two lines, in different letter case and beside an alias and a comment; both
  // addresses must come back in file order, without the one of other.test.
  dir.Write("hosts",
            "# local names\n10.9.8.7  Files.test files # the box\n::1 files.test\n192.0.2.1 other.test\n");
  FakeDNS server;
  auto got = LookupHost(ResolverConfig{{server.addr()}, dir.Sub("hosts")}, "files.test.", soon());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"10.9.8.7", "::1"}));
  EXPECT_EQ(server.queries(), 0);
}

// SERVFAIL says nothing about whether the name exists, so the next server is asked; with no server
// left the result is an error, but not ErrNoSuchHost.
TEST(LookupHost, FailingServerFallsThroughToTheNext) {
  FakeDNS failing(FakeDNS::Mode::kServFail);
  FakeDNS good;
  auto got = LookupHost(ResolverConfig{{failing.addr(), good.addr()}, ""}, "box.test", soon());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->front(), "192.0.2.7");

  auto onlyFailing = LookupHost(ResolverConfig{{failing.addr()}, ""}, "box.test", soon());
  ASSERT_FALSE(onlyFailing.ok());
  EXPECT_FALSE(onlyFailing.error().Is(ErrNoSuchHost));
}

TEST(LookupHost, SilentServerEndsAtTheDeadlineAsAnError) {
  FakeDNS silent(FakeDNS::Mode::kSilent);
  auto got = LookupHost(ResolverConfig{{silent.addr()}, ""}, "box.test",
                        steady_clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().Is(ErrNoSuchHost)) << got.error().Text();
  EXPECT_NE(got.error().Text().find("i/o timeout"), std::string::npos) << got.error().Text();
}

TEST(NameServers, FromResolvConf) {
  EXPECT_EQ(NameServers("# none\nnameserver 192.0.2.53\nsearch x\nnameserver  2001:db8::53 ; v6\n"),
            (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
  EXPECT_EQ(NameServers("search x\n"), (std::vector<std::string>{"127.0.0.1", "::1"}));
}

// A named pipe with a writer that never writes, put where resolv.conf or the
// hosts file is, holds no lookup: it is read as no file.
TEST(FileResolverConfig, FilesThatAreNoFilesAreTakenAsEmpty) {
  testsupport::TempDir dir;
  // The descriptors are held until the checks are done: a pipe whose writer has gone reads as
  // ended at once, and would not show that nothing waits.
  const int resolv = testsupport::FifoWithWriter(dir.Sub("resolv.conf"));
  const int hosts = testsupport::FifoWithWriter(dir.Sub("hosts"));
  ResolverConfig cfg = FileResolverConfig(dir.Sub("resolv.conf"), dir.Sub("hosts"));
  EXPECT_EQ(cfg.servers, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_TRUE(HostsFileAddrs(dir.Sub("hosts"), "files.test").empty());
  ::close(resolv);
  ::close(hosts);
}

}  // namespace
}  // namespace dns
