// The package tools through the running agent: the system package library
// is the test library placed at its path in the fake host root, so the
// agent loads it, checks its release and opens the database exactly as it
// would on a FreeBSD host.
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "host/packages/testing/host.h"
#include "tests/agentproc.h"
#include "testsupport/fakeroot.h"

namespace {

using agenttest::Agent;
using agenttest::ToolResult;
using fakepkg::Host;
using fakepkg::Variant;

constexpr long kT1 = 1792397103;  // 2026-10-19T08:05:03Z
constexpr long kT2 = 1792400000;  // 2026-10-19T08:53:20Z

// Ownership does not need this symbol, so the message names the inventory alone, and a library
// without it still answers host.package_owner.
const std::string kLacksRepoQuery =
    "the package inventory is not available: libpkg.so.4: libpkg lacks pkgdb_repo_query; install or "
    "reinstall pkg on the host";

std::string paths(const std::vector<std::string>& list) {
  std::string out = R"({"paths":[)";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ",\"" : "\"") + list[i] + "\"";
  return out + "]}";
}

// What the agent answers after its "agent" member.
std::string afterAgent(const ToolResult& r) {
  // The cut is at the first "},", so it relies on the "agent" object coming first and on another
  // member following it. Skipping two characters leaves a text that starts at a member name such
  // as "owners":. If nothing matches, the whole reply comes back and the failed comparison shows
  // it.
  auto at = r.text.find("},");
  return at == std::string::npos ? r.text : r.text.substr(at + 2);
}

// The library in the agent closed every database and released every lock,
// iterator and record it was given, failures included; it wrote its counters
// when the agent ended.
void expectReleased(const Host& host) {
  // Call this only after the agent has ended, since the counters do not exist earlier. The ASSERT
  // leaves this helper but not the test that called it.
  auto c = host.CountersAtUnload();
  ASSERT_TRUE(c) << "the library did not write its counters";
  // With no database opened there would be nothing to leave behind, and the check below would pass
  // without proving anything.
  EXPECT_GT(c->opens, 0);
  EXPECT_EQ(fakepkg::Leftovers(*c), "");
}

// Stop returns the raw wait status, so an agent killed by a signal fails here as well as one that
// exits with another code. For an agent that has already gone, Stop gives -1, which does not count
// as a normal exit either.
void expectCleanExit(Agent& agent) {
  int status = agent.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << agent.Log();
}

TEST(AgentPackages, WithoutTheLibraryTheCheckFailsAndTheAgentServes) {
  testsupport::FakeRoot root;
  // The end of the text is glibc's own dlopen wording. The path in it includes the fake root,
  // which shows that the library is looked for there and not on the machine running the test.
  const std::string owner =
      "package ownership is not available: libpkg.so.4: " + root.path() +
      "/usr/local/lib/libpkg.so.4: cannot open shared object file: No such file or directory";
  const std::string inventory = "the package inventory is not available: " + owner;

  // The same missing library makes -check exit 1 but does not keep the agent from starting below,
  // where it reports the reason in its log and in each tool's answer.
  agenttest::Ran check = agenttest::Run(root.path(), {"-check"});
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(check.out.find("package ownership: *pkgowner.libpkg (unavailable: " + owner +
                           ")\n"
                           "package inventory: *pkginventory.libpkg (unavailable: " +
                           inventory + ")\n"),
            std::string::npos)
      << check.out;

  Agent agent(root.path(), "{}");
  ASSERT_TRUE(agent.listening()) << agent.Log();
  EXPECT_NE(
      agent.Log().find("; package ownership from *pkgowner.libpkg (unavailable: " + owner +
                       "); package inventory from *pkginventory.libpkg (unavailable: " + inventory + ")\n"),
      std::string::npos)
      << agent.Log();
  ToolResult o = agent.Call("host.package_owner", paths({"/usr/local/sbin/quorvane-host"}));
  EXPECT_TRUE(o.isError);
  EXPECT_EQ(o.text, owner);
  ToolResult p = agent.Call("host.packages", "{}");
  EXPECT_TRUE(p.isError);
  EXPECT_EQ(p.text, inventory);
  expectCleanExit(agent);
}

TEST(AgentPackages, OwnershipAndInventoryThroughTheLibrary) {
  Host host;
  // The half second given here has to come back as ".5" in the catalogue's modified time. Stale
  // gets no catalogue, which is what makes it unreadable in the answer.
  host.WriteCatalogue("FreeBSD", kT1, 500000000);
  host.WriteCatalogue("Local", kT2);
  // Each package leads to a different comparison. For curl 8.4.0 the answer names 8.5.0 from
  // FreeBSD, listed first, although Local has 8.9.0. For vim, 9.2 is ahead of Local's 9.1. The
  // only entry for mine is in Off, which is disabled, so it is orphaned. For old, the repository
  // it came from cannot be read, so its state is unknown and not orphaned.
  host.Write(
      host.Baseline("2.8.4_2") +
      "package quorvane-host 0.2.20261019.2 sysutils/quorvane-host Local\n"
      "file quorvane-host /usr/local/sbin/quorvane-host\n"
      "repo FreeBSD enabled 0\nrepo Off disabled 0\nrepo Local enabled 0\nrepo Stale enabled 8\n"
      "entry FreeBSD pkg 2.8.4_2\nentry FreeBSD curl 8.5.0\nentry FreeBSD quorvane-host 0.2.20261019.2\n"
      "entry Local curl 8.9.0\nentry Local vim 9.1\nentry Off mine 1.0\n"
      "package curl 8.4.0 misc/curl Local\n"
      "package vim 9.2 editors/vim Local\n"
      "package mine 1.0 misc/mine Local\n"
      "package old 2.0 misc/old Stale\n");

  agenttest::Ran check = agenttest::Run(host.root().path(), {"-check"});
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("package ownership: *pkgowner.libpkg (available)\n"
                           "package inventory: *pkginventory.libpkg (available)\n"),
            std::string::npos)
      << check.out;

  // POSIX TZ offsets count westward, so "-5:30" means five and a half hours ahead of UTC: kT1,
  // 08:05:03Z, must be shown as 13:35:03.5+05:30.
  Agent agent(host.root().path(), "{}", {"TZ=<+0530>-5:30"});
  ASSERT_TRUE(agent.listening()) << agent.Log();

  ToolResult owners =
      agent.Call("host.package_owner", paths({"/usr/local/sbin/quorvane-host", "/etc/rc.conf"}));
  EXPECT_FALSE(owners.isError) << owners.text;
  // A file that no package owns is an ordinary answer with "owned":false and no package members,
  // not an error.
  EXPECT_EQ(
      afterAgent(owners),
      R"("owners":[{"path":"/usr/local/sbin/quorvane-host","owned":true,"package":"quorvane-host",)"
      R"("version":"0.2.20261019.2","origin":"sysutils/quorvane-host"},{"path":"/etc/rc.conf","owned":false}]})");

  struct Refusal {
    std::string args;
    std::string want;
  };
  // One more than the limit. The paths are all the same, and the expected count is still 65, so
  // repeats are not merged before counting.
  std::vector<std::string> many(65, "/usr/local/bin/x");
  // One bad path refuses the whole call, even beside a good one, as the second case shows. The
  // third path is both relative and a pattern, and the expected text fixes which of the two is
  // reported.
  const Refusal refusals[] = {
      {paths(many), "paths: at most 64 per call, got 65; ask in batches of 64"},
      {paths({"/usr/local/sbin/quorvane-host", "/usr/local/./sbin/x"}),
       R"(paths: "/usr/local/./sbin/x" is not clean; use "/usr/local/sbin/x")"},
      {paths({"usr/local/sbin/*"}),
       R"(paths: "usr/local/sbin/*" is not absolute; give the full path from /)"},
      {paths({"/usr/local/sbin/a\\u0000b"}), "paths: a path cannot contain NUL; remove it"},
      {paths({"/usr/local/sbin/quorvane-host?"}),
       R"(paths: "/usr/local/sbin/quorvane-host?" is a pattern; name files)"},
  };
  for (const auto& r : refusals) {
    ToolResult got = agent.Call("host.package_owner", r.args);
    EXPECT_TRUE(got.isError) << r.want;
    EXPECT_EQ(got.text, r.want);
  }

  ToolResult pkgs = agent.Call("host.packages", "{}");
  EXPECT_FALSE(pkgs.isError) << pkgs.text;
  // The text is compared whole, so the order of packages and catalogues and the absence of remote
  // members for mine and old are checked too. Off is missing from the catalogues because it is
  // disabled.
  EXPECT_EQ(
      afterAgent(pkgs),
      R"("packages":[)"
      R"({"name":"pkg","version":"2.8.4_2","origin":"ports-mgmt/pkg","repository":"FreeBSD","state":"current",)"
      R"("remoteVersion":"2.8.4_2","remoteRepository":"FreeBSD"},)"
      R"({"name":"quorvane-host","version":"0.2.20261019.2","origin":"sysutils/quorvane-host",)"
      R"("repository":"Local","state":"current","remoteVersion":"0.2.20261019.2","remoteRepository":"FreeBSD"},)"
      R"({"name":"curl","version":"8.4.0","origin":"misc/curl","repository":"Local","state":"update",)"
      R"("remoteVersion":"8.5.0","remoteRepository":"FreeBSD"},)"
      R"({"name":"vim","version":"9.2","origin":"editors/vim","repository":"Local","state":"ahead",)"
      R"("remoteVersion":"9.1","remoteRepository":"Local"},)"
      R"({"name":"mine","version":"1.0","origin":"misc/mine","repository":"Local","state":"orphaned"},)"
      R"({"name":"old","version":"2.0","origin":"misc/old","repository":"Stale","state":"unknown"}],)"
      R"("catalogues":[{"name":"FreeBSD","read":true,"modified":"2026-10-19T13:35:03.5+05:30"},)"
      R"({"name":"Local","read":true,"modified":"2026-10-19T14:23:20+05:30"},)"
      R"({"name":"Stale","read":false,"problem":"no catalogue on disk; fetch it with pkg update on the host"}],)"
      R"("compared":true})");

  // A failure inside the library leaves nothing open either.
  host.Write(host.Baseline("2.8.4_2") + "fail which\n");
  // The agent from the calls above is still running, so the rewritten host data has to take effect
  // without a restart.
  ToolResult failed = agent.Call("host.package_owner", paths({"/etc/rc.conf"}));
  EXPECT_TRUE(failed.isError);
  EXPECT_EQ(failed.text,
            "the package database could not answer for /etc/rc.conf; check it with pkg check on the host");

  // The agent has to end first, because the library writes the counters read by the next line only
  // at that point.
  expectCleanExit(agent);
  expectReleased(host);
}

TEST(AgentPackages, AnotherReleaseIsRefusedUntilTheRightOneIsInstalled) {
  Host host;
  host.Write(host.Baseline("2.9.0"));
  // The installed version appears in full, while the agent's side is the release it was built
  // against, 2.8.4. With 2.8.4_2 installed the same comparison passes, so the suffix after the
  // underscore does not count.
  const std::string mismatch =
      "package ownership is not available: libpkg release mismatch: the host has pkg 2.9.0 and this agent "
      "was built against 2.8.4; rebuild the agent against the installed pkg";
  agenttest::Ran check = agenttest::Run(host.root().path(), {"-check"});
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(check.out.find("package ownership: *pkgowner.libpkg (unavailable: " + mismatch + ")\n"),
            std::string::npos)
      << check.out;

  Agent agent(host.root().path(), "{}");
  ASSERT_TRUE(agent.listening()) << agent.Log();
  EXPECT_EQ(agent.Call("host.package_owner", paths({"/etc/rc.conf"})).text, mismatch);
  // The inventory wraps the ownership refusal unchanged, so both tools give the same cause.
  EXPECT_EQ(agent.Call("host.packages", "{}").text, "the package inventory is not available: " + mismatch);

  // pkg upgraded to a patch release of the one built against: the next
  // call loads the library again and accepts it.
  host.Write(host.Baseline("2.8.4_2"));
  // This is the same process that refused a moment ago, so a refusal must not be remembered across
  // calls.
  ToolResult owner = agent.Call("host.package_owner", paths({"/usr/local/lib/libpkg.so.4"}));
  EXPECT_FALSE(owner.isError) << owner.text;
  EXPECT_NE(owner.text.find(R"("package":"pkg","version":"2.8.4_2")"), std::string::npos) << owner.text;
  ToolResult pkgs = agent.Call("host.packages", "{}");
  EXPECT_FALSE(pkgs.isError) << pkgs.text;
  expectCleanExit(agent);
  expectReleased(host);
}

TEST(AgentPackages, ALibraryLackingTheCatalogueQueryKeepsOwnership) {
  // This build of the test library loads and passes the release check but has no pkgdb_repo_query,
  // so just one of the two tools loses its backing.
  Host host(Variant::kWithoutRepoQuery);
  host.Write(host.Baseline());
  agenttest::Ran check = agenttest::Run(host.root().path(), {"-check"});
  // One unavailable capability is enough for exit code 1, even though ownership is reported as
  // available.
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(check.out.find("package ownership: *pkgowner.libpkg (available)\n"
                           "package inventory: *pkginventory.libpkg (unavailable: " +
                           kLacksRepoQuery + ")\n"),
            std::string::npos)
      << check.out;

  Agent agent(host.root().path(), "{}");
  ASSERT_TRUE(agent.listening()) << agent.Log();
  ToolResult owner = agent.Call("host.package_owner", paths({"/usr/local/lib/libpkg.so.4"}));
  EXPECT_FALSE(owner.isError) << owner.text;
  ToolResult pkgs = agent.Call("host.packages", "{}");
  EXPECT_TRUE(pkgs.isError);
  EXPECT_EQ(pkgs.text, kLacksRepoQuery);
  expectCleanExit(agent);
  // Counters are expected here too: the ownership call opened the database, and the refused
  // inventory call must not leave anything behind.
  expectReleased(host);
}

}  // namespace
