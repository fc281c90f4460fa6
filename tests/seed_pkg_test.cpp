// The development root's package library, seeded by scripts/seed-pkg: the
// stand-in library and its small scenario, through which the built agent's
// package tools answer and -check passes; a scenario someone changed is
// kept, and a rebuilt library is copied in again.
#include <string>

#include <gtest/gtest.h>

#include "tests/agentproc.h"
#include "testsupport/fakeroot.h"

namespace {

// Runs the seeding script on a temporary root, then starts the agent on that same root, so a
// failed seeding ends the test at once. The first test asks the agent through -check and then
// through tool calls, matching pieces of JSON as exact text, so member order and spacing count.
// The second starts no agent and judges by exit codes and file contents.
int seed(const std::string& root, const std::string& library = FAKELIBPKG_FULL) {
  return agenttest::Seed("seed-pkg", {root, library});
}

// What the agent answers after its "agent" member.
std::string afterAgent(const agenttest::ToolResult& r) {
  // Cuts after the first "},", so {"agent":{"a":1},"owners":[]} leaves "owners":[]} with the outer
  // closing brace still on it. Text without that mark comes back whole.
  auto at = r.text.find("},");
  return at == std::string::npos ? r.text : r.text.substr(at + 2);
}

TEST(SeedPkg, ThePackageToolsAnswerOnTheDevelopmentTree) {
  testsupport::FakeRoot root;
  ASSERT_EQ(seed(root.path()), 0);

  agenttest::Ran check = agenttest::Run(root.path(), {"-check"});
  EXPECT_EQ(check.code, 0) << check.out;
  // Both lines are sought as one string, so they must be adjacent and in this order.
  EXPECT_NE(check.out.find("package ownership: *pkgowner.libpkg (available)\n"
                           "package inventory: *pkginventory.libpkg (available)\n"),
            std::string::npos)
      << check.out;

  agenttest::Agent agent(root.path(), "{}");
  ASSERT_TRUE(agent.listening()) << agent.Log();
  agenttest::ToolResult owners =
      agent.Call("host.package_owner", R"({"paths":["/usr/local/sbin/quorvane-host","/etc/rc.conf"]})");
  EXPECT_FALSE(owners.isError) << owners.text;
  EXPECT_EQ(afterAgent(owners),
            R"("owners":[{"path":"/usr/local/sbin/quorvane-host","owned":true,"package":"quorvane-host",)"
            R"("version":"0.2","origin":"sysutils/quorvane-host"},{"path":"/etc/rc.conf","owned":false}]})");

  agenttest::ToolResult pkgs = agent.Call("host.packages", "{}");
  EXPECT_FALSE(pkgs.isError) << pkgs.text;
  const std::string text = afterAgent(pkgs);
  EXPECT_NE(text.find(R"({"name":"curl","version":"8.11.1","origin":"ftp/curl","repository":"FreeBSD",)"
                      R"("state":"update","remoteVersion":"8.12.1","remoteRepository":"FreeBSD"})"),
            std::string::npos)
      << text;
  // The brace right after the state makes this fail if an orphaned package gains remote members.
  EXPECT_NE(text.find(R"({"name":"vim","version":"9.1.1000","origin":"editors/vim","repository":"Local",)"
                      R"("state":"orphaned"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("compared":true)"), std::string::npos) << text;
  EXPECT_EQ(agent.Stop(), 0) << agent.Log();
}

TEST(SeedPkg, KeepsAChangedScenarioAndRefusesAnythingButAFakeRoot) {
  testsupport::FakeRoot root;
  ASSERT_EQ(seed(root.path()), 0);
  root.Write("usr/local/lib/libpkg.so.4.scenario", "# mine\n");
  // Differs from the built library, so the second seeding has something to replace while the
  // scenario beside it stays.
  root.Write("usr/local/lib/libpkg.so.4", "an older build");
  ASSERT_EQ(seed(root.path()), 0);
  EXPECT_EQ(root.Read("usr/local/lib/libpkg.so.4.scenario"), "# mine\n");
  EXPECT_NE(root.Read("usr/local/lib/libpkg.so.4"), "an older build") << "a changed build is copied in again";

  testsupport::TempDir plain;
  EXPECT_EQ(seed(plain.path()), 1) << "a directory without the marker is no host root";
  // This root was already accepted above, which leaves the absent library as the reason for the 1.
  EXPECT_EQ(seed(root.path(), root.Sub("no-such-library.so")), 1);
}

}  // namespace
