// The program's real tool wiring, run as start-up runs it, against the
// committed catalogue: every tool's whole tools/list entry (its name, its
// description with the schema of its reply, and its input schema), so a tool
// that is written but not wired, wired twice, or whose description or
// schemas changed fails here and the change shows in review.
//
// After a deliberate change, rewrite the catalogue with
//   QV_UPDATE_GOLDEN=1 build/cmd/quorvane-host/cmd_quorvane_host_test --gtest_filter='Wiring.*'
// and review the difference.
#include "cmd/quorvane-host/wiring.h"

#include <cstdlib>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "agentsvc/agent_tools.h"
#include "agentsvc/runtime.h"
#include "internal/fsutil/files.h"
#include "internal/jsonio/writer.h"
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "testsupport/fakeroot.h"
#include "tools/metrics/sampler.h"

namespace cmd {
namespace {

// The result of tools/list as the dispatcher answers it over reg.
std::string toolsList(const std::shared_ptr<mcp::Registry>& reg) {
  mcp::ServerSettings settings;
  settings.http.addr = "127.0.0.1:9745";
  auto srv = mcp::NewServer(std::move(settings), mcp::ServerParts{.tools = reg});
  mcp::RPCRequest req;
  EXPECT_FALSE(mcp::DecodeRequest(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", req));
  mcp::RPCResponse resp = srv->Dispatch(mcp::Context{}, "2025-06-18", req);
  EXPECT_FALSE(resp.error.has_value());
  return resp.result.value_or("");
}

std::string written(const boost::json::value& v) {
  jsonio::Writer w;
  w.Value(v);
  return w.Take();
}

// The catalogue in the golden file's form, made from tools/list's result:
// one block per tool in the order listed, a blank line between two. Each
// member of a tool's entry, in the entry's order, is a line of its name, ":"
// and its value as tools/list writes it; a text of several lines (a
// description) instead follows its name's line, each of its lines after
// "| " ("|" alone for an empty one), so that a changed word shows as the
// line that holds it. Nothing is lost: the test checks that the members so
// read, written back, are tools/list's result byte for byte.
std::string catalogue(const std::string& result) {
  boost::json::value parsed = boost::json::parse(result);
  const boost::json::array& tools = parsed.at("tools").as_array();
  jsonio::Writer back;
  back.BeginObject();
  back.Key("tools");
  back.BeginArray();
  std::string out;
  for (const auto& entry : tools) {
    if (!out.empty()) out += "\n";
    back.BeginObject();
    for (const auto& member : entry.as_object()) {
      const std::string_view key(member.key().data(), member.key().size());
      back.Key(key);
      back.Value(member.value());
      out += std::string(key) + ":";
      if (!member.value().is_string() ||
          member.value().get_string().find('\n') == boost::json::string::npos) {
        out += " " + written(member.value()) + "\n";
        continue;
      }
      const std::string_view text(member.value().get_string().data(), member.value().get_string().size());
      out += "\n";
      for (size_t at = 0;;) {
        const size_t end = text.find('\n', at);
        const std::string_view line = text.substr(at, end == std::string_view::npos ? text.npos : end - at);
        out += line.empty() ? "|\n" : "| " + std::string(line) + "\n";
        if (end == std::string_view::npos) break;
        at = end + 1;
      }
    }
    back.EndObject();
  }
  back.EndArray();
  back.EndObject();
  EXPECT_EQ(back.Take(), result) << "the catalogue would not hold tools/list's entries whole";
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
  auto reg = mcp::NewRegistry();

  // What start-up does: the agent's own tools, then the program's steps in
  // their order, as the agent is given them.
  agentsvc::RegisterAgentTools(rt, opts, *reg);
  base::Error err;
  for (const agentsvc::StartStep& step : serviceSteps()) {
    if ((err = step.run(rt, *reg))) break;
  }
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
  EXPECT_EQ(reg->List().size(), agentOnly.List().size() + rows) << "a tool name is registered twice";

  std::string got = catalogue(toolsList(reg));
  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    ASSERT_FALSE(fsutil::WriteFileAtomic(QV_TOOLS_GOLDEN, got, 0644));
  }
  auto golden = fsutil::ReadFile(QV_TOOLS_GOLDEN);
  ASSERT_TRUE(golden.ok()) << golden.error().Text();
  EXPECT_EQ(got, *golden) << "the registered tools differ from " << QV_TOOLS_GOLDEN;
}

// Start-up removes what edits of the last run, cut short, left in the
// rc.conf directory, the trust store, the certificate store, the ACME files
// and beside the runtime's own files (the kept revocation lists among them), puts back a trust store change that
// never reached its end, and puts back the authority and the entries a
// crash left set aside, also those of an earlier process with this id.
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
  // Leftovers of an earlier process that had this process's id: after a
  // reboot the agent often gets the id it had before. Its start differs.
  const std::string earlier = std::to_string(::getpid()) + "-s0123456789ab";
  root.File(pkiDir + "/certificates/.app.old-" + earlier + "-8899aabbccddeeff/cert.pem", "the app entry");
  const std::string rollover = root.File(pkiDir + "/.authority.next-" + earlier + "-0011/root.key", "a key");
  // The serving runtime's own files, and the ACME answers and index.
  RuntimeFiles files{root.Sub("var/db/quorvane/fleet-term/host.json"),
                     root.Sub("var/log/quorvane/host/audit.jsonl"), root.Sub("var/db/quorvane/host"),
                     root.Sub("var/db/quorvane/client-crl/host")};
  const std::string fenceTemp = root.File("/var/db/quorvane/fleet-term/.fleet-term-" + earlier + "-1", "{");
  const std::string keyTemp = root.File("/var/log/quorvane/host/.audit.jsonl.key.tmp-" + earlier + "-1", "k");
  const std::string usageTemp = root.File("/var/db/quorvane/host/.usage-history.new-" + earlier + "-1", "u");
  const std::string usageEarlier = root.File("/var/db/quorvane/host/.usage-history.new", "u");
  const std::string crlTemp = root.File("/var/db/quorvane/client-crl/host/.a.crl.kept.tmp-" + earlier + "-1", "-");
  tools::certcore::certDeps cd = tools::certcore::newCertDeps("", "");
  ASSERT_FALSE(cd.acme.webroot.empty());
  ASSERT_FALSE(cd.acme.liveDir.empty());
  std::vector<std::string> acmeLeft;
  acmeLeft.push_back(fsutil::Join(cd.acme.webroot, ".well-known/acme-challenge/.answer-" + earlier + "-1"));
  ASSERT_FALSE(fsutil::MkdirAll(fsutil::Dir(acmeLeft.back()), 0755));
  ASSERT_FALSE(fsutil::WriteFileAtomic(acmeLeft.back(), "answer", 0644));
  acmeLeft.push_back(fsutil::Join(cd.acme.liveDir, ".shop.example.new-" + earlier + "-1"));
  ASSERT_FALSE(fsutil::MkdirAll(cd.acme.liveDir, 0700));
  ASSERT_EQ(::symlink("/nowhere", acmeLeft.back().c_str()), 0);

  settleAtStart(files, buildDeps(defaultHostControl(), {}, {}), cd);
  for (const auto& gone : {rcTemp, copy, copyTemp, journal, fsutil::Dir(working), fsutil::Dir(account),
                           syncTemp, fsutil::Dir(rollover), fenceTemp, keyTemp, usageTemp, usageEarlier, crlTemp}) {
    EXPECT_NE(::access(gone.c_str(), F_OK), 0) << gone;
  }
  for (const auto& gone : acmeLeft) {
    struct stat st {};
    EXPECT_NE(::lstat(gone.c_str(), &st), 0) << gone;
  }
  auto app = fsutil::ReadFile(root.Sub("var/db/quorvane/pki/certificates/app/cert.pem"));
  EXPECT_TRUE(app.ok() && *app == "the app entry") << "the entry an earlier process with this id set aside";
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
