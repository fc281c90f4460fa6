// The program's real tool wiring, run as start-up runs it, against the
// committed list of tools and their input schemas: a tool that is written
// but not wired, wired twice, or whose schema changed fails here.
//
// After a deliberate change, rewrite the list with
//   QV_UPDATE_GOLDEN=1 build/cmd/quorvane-host/cmd_quorvane_host_test --gtest_filter='Wiring.*'
// and review the difference.
#include "cmd/quorvane-host/wiring.h"

#include <cstdlib>
#include <unistd.h>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "agentsvc/agent_tools.h"
#include "agentsvc/runtime.h"
#include "internal/fsutil/files.h"
#include "internal/jsonio/writer.h"
#include "testsupport/fakeroot.h"
#include "tools/metrics/sampler.h"

namespace cmd {
namespace {

// One line per tool, in the registry's order: the name, a tab, the input
// schema as tools/list writes it.
std::string listing(const mcp::Registry& reg) {
  std::string out;
  for (const auto& t : reg.List()) {
    jsonio::Writer w;
    w.Value(t.inputSchema);
    out += t.name + "\t" + w.Take() + "\n";
  }
  return out;
}

TEST(Wiring, RegistersExactlyTheCommittedTools) {
  testsupport::FakeRoot root;
  agent::Identity id;
  id.AgentID = "h-1/host/i-1";
  id.SystemID = id.HostID = "h-1";
  id.Hostname = "box";
  id.Service = "host";
  agentsvc::Runtime rt(config::AgentConfig{}, id, reportResources);
  agentsvc::Options opts;
  opts.Service = "host";
  mcp::Registry reg;

  // What start-up does: the agent's own tools, then the program's.
  agentsvc::RegisterAgentTools(rt, opts, reg);
  base::Error err = registerTools(rt, reg);
  tools::metrics::stopUsage();  // the sampler registration started
  ASSERT_FALSE(err) << err.Text();

  // Each row of every group is one tool: a name registered twice (within a
  // group, across groups, or over an agent.* tool) replaces the earlier one
  // and shows here as a tool too few.
  HostDeps d = buildDeps(defaultHostControl(), {}, {});
  size_t rows = 0;
  for (const auto& table : toolTables(d, tools::certcore::newCertDeps("", ""))) rows += table.size();
  mcp::Registry agentOnly;
  agentsvc::RegisterAgentTools(rt, opts, agentOnly);
  EXPECT_EQ(reg.List().size(), agentOnly.List().size() + rows) << "a tool name is registered twice";

  std::string got = listing(reg);
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    ASSERT_FALSE(fsutil::WriteFileAtomic(QV_TOOLS_GOLDEN, got, 0644));
  }
  auto golden = fsutil::ReadFile(QV_TOOLS_GOLDEN);
  ASSERT_TRUE(golden.ok()) << golden.error().Text();
  EXPECT_EQ(got, *golden) << "the registered tools differ from " << QV_TOOLS_GOLDEN;
}

// Start-up removes what edits of the last run, cut short, left in the
// rc.conf directory, the trust store and the certificate store, puts back a
// trust store change that never reached its end, and puts back the
// authority and the entry a crash left set aside.
TEST(Wiring, SettlesWhatACrashLeft) {
  testsupport::FakeRoot root;
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  int status = 0;
  ::waitpid(ended, &status, 0);
  const std::string pid = std::to_string(ended);
  root.File("/etc/rc.conf", "hostname=box\n");
  const std::string rcTemp = root.File("/etc/.rc.conf." + pid + ".0.tmp", "hostna");
  root.Dir("/etc/ssl/certs");
  const std::string copy = root.File("/etc/ssl/certs/abcd1234.0", "half a change");
  const std::string copyTemp = root.File("/etc/ssl/certs/.abcd1234.0.tmp-" + pid + "-2", "");
  const std::string journal =
      root.File("/etc/ssl/.quorvane-trust-change", "quorvane trust change 1\npid " + pid + "\ncontent " +
                                                       "68616c662061206368616e6765" /* "half a change" */ +
                                                       "\ncreate /etc/ssl/certs/abcd1234.0\n");
  // A rollover stopped with the authority set aside, a replacement stopped
  // between its two renames, the working copy of another, a registration's
  // working account and an artifact's temporary.
  const std::string pkiDir = "/var/db/quorvane/pki";
  root.File(pkiDir + "/.authority.previous/root.crt", "the authority");
  const std::string suffix = pid + "-0011223344556677";
  root.File(pkiDir + "/certificates/.web.old-" + suffix + "/cert.pem", "the entry");
  const std::string working = root.File(pkiDir + "/certificates/.api.next-" + suffix + "/key.pem", "a key");
  const std::string account = root.File(pkiDir + "/acme/accounts/.main.new-" + suffix + "/key.pem", "key");
  const std::string syncTemp = root.File("/usr/local/libexec/quorvane-demo/.sync-" + pid + "-1", "#!/bin/sh");

  settleAtStart(buildDeps(defaultHostControl(), {}, {}), tools::certcore::newCertDeps("", ""));
  for (const auto& gone : {rcTemp, copy, copyTemp, journal, fsutil::Dir(working), fsutil::Dir(account), syncTemp}) {
    EXPECT_NE(::access(gone.c_str(), F_OK), 0) << gone;
  }
  auto authority = fsutil::ReadFile(root.Sub("var/db/quorvane/pki/authority/root.crt"));
  EXPECT_TRUE(authority.ok() && *authority == "the authority") << "the authority set aside is not back";
  auto entry = fsutil::ReadFile(root.Sub("var/db/quorvane/pki/certificates/web/cert.pem"));
  EXPECT_TRUE(entry.ok() && *entry == "the entry") << "the entry set aside is not back";
  auto rc = fsutil::ReadFile(root.Sub("etc/rc.conf"));
  ASSERT_TRUE(rc.ok()) << rc.error().Text();
  EXPECT_EQ(*rc, "hostname=box\n");
}

}  // namespace
}  // namespace cmd
