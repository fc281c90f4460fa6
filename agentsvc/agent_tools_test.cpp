/*
 * Checks the agent tools through a real registry, from the call by name to the encoded JSON. The
 * fixture joins a Runtime with a fixed identity to a reporter that counts its runs, so a test can
 * tell which tools refresh the digest and which leave it alone. Several tests compare whole JSON
 * texts, which pins key order and empty fields as well as values. A last test outside the fixture
 * covers a Runtime that has no reporter.
 */
#include "agentsvc/agent_tools.h"

#include <atomic>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "fleet/fence.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/encode.h"
#include "mcp/registry.h"
#include "testsupport/tempdir.h"

namespace agentsvc {
namespace {

// Endpoint and StreamEndpoint stay unset on purpose of the expected texts below, which show them
// as empty strings. The fixed PID and start time keep those texts the same on every run.
agent::Identity testIdentity() {
  agent::Identity id;
  id.AgentID = "sys-1/host/inst-1";
  id.SystemID = "sys-1";
  id.InstanceID = "inst-1";
  id.HostID = "sys-1";
  id.Hostname = "box";
  id.FQDN = "box.example.com";
  id.Service = "host";
  id.Version = "0.2.test";
  id.ProtocolVersion = "1";
  id.Listen = "127.0.0.1:9745";
  id.MCPPath = "/mcp/sse";
  id.MCPStreamPath = "/mcp";
  id.AdvertiseSource = "loopback";
  id.PID = 4242;
  id.StartedAtEpochMs = 1700000000000;
  id.Capabilities = agent::DefaultCapabilities("host");
  id.Labels = {{"systemId", "sys-1"}, {"hostId", "sys-1"}};
  return id;
}

class AgentToolsTest : public testing::Test {
 protected:
  // The reporter captures this although reports_ is declared after rt_ and is not yet built at
  // this point. That holds because the Runtime only stores the function; it first runs on a
  // refresh, when the fixture is complete.
  AgentToolsTest()
      : rt_(config::AgentConfig{}, testIdentity(), [this](Runtime&) {
          ++reports_;
          agent::ResourceReport r;
          r.Counts = {{"artifact", 1}};
          r.Samples = {{"artifact", {"nested-demo.sh"}}};
          return r;
        }) {
    opts_.Service = "host";
    opts_.Version = "0.2.test";
    // The options must be filled in before this call, because the health handler copies the
    // service name and version when its row is made.
    RegisterAgentTools(rt_, opts_, reg_);
  }

  boost::json::object call(std::string_view name, std::string_view args = "{}") {
    auto reply = reg_.CallContext(mcp::Context{}, name, args);
    EXPECT_TRUE(reply.ok()) << reply.error().Text();
    // EXPECT_TRUE lets the test go on after a failure, so a failed reply has to leave here before
    // it is dereferenced.
    if (!reply.ok()) return {};
    auto text = reply->Encode();
    EXPECT_TRUE(text.ok());
    return boost::json::parse(*text).as_object();
  }

  // Members are destroyed in reverse order, so the registry, whose handlers refer to rt_, goes
  // before the Runtime does.
  Runtime rt_;
  Options opts_;
  mcp::Registry reg_;
  std::atomic<int> reports_{0};
};

TEST_F(AgentToolsTest, ListedWithTheirDescriptionsAndClosedEmptySchema) {
  auto tools = reg_.List();
  ASSERT_EQ(tools.size(), 5u);
  std::map<std::string, std::string> desc;
  for (const auto& t : tools) {
    desc[t.name] = t.description;
    // The schema admits no property, which tells clients to send none; the handlers themselves do
    // not enforce it, as the next test shows.
    EXPECT_EQ(*jsonio::Encode(t.inputSchema),
              R"({"additionalProperties":false,"properties":{},"type":"object"})")
        << t.name;
  }
  EXPECT_EQ(desc["agent.ping"],
            "Liveness check for this host agent.\n\n"
            "Call first after connecting to verify bearer auth and identify which system answered.\n"
            "Returns systemId (which FreeBSD machine), agentId (systemId/service/instanceId), hostId, "
            "hostname, FQDN, "
            "service, listen, endpoint, PID.\n"
            "In a fleet of many hosts, systemId distinguishes identical service MCPs.\n"
            "No arguments.");
  EXPECT_EQ(desc["agent.health"],
            "Process health snapshot (uptime-style status for monitoring).\n\n"
            "Returns service name, version, systemId/hostId, and identity details. Use for probes; use "
            "agent.heartbeat when you also need a resource digest (counts/samples).\n"
            "No arguments.");
  EXPECT_EQ(
      desc["agent.heartbeat"],
      "Heartbeat with live resource digest for fleet control planes.\n\n"
      "Refreshes host resource counts/samples (e.g. jail count, VM names) via the service reporter, then "
      "returns a heartbeat envelope with agent identity + digest.\n"
      "Prefer this over agent.health when registering or polling inventory summaries.\n"
      "No arguments.");
  EXPECT_EQ(
      desc["agent.identity"],
      "Full agent identity document for this MCP process on its FreeBSD system.\n\n"
      "Returns systemId (stable machine key), hostId (same as systemId), hostname, FQDN, service, "
      "instanceId, "
      "agentId (systemId/service/instanceId), listen/endpoint, capabilities, labels, and the latest resource "
      "digest (refreshed on call).\n"
      "Fleet clients use systemId to group agents on the same host and agentId for this process.\n"
      "No arguments.");
  EXPECT_EQ(
      desc["agent.register"],
      "Registration document for the Quorvane control plane.\n\n"
      "Builds the payload a host agent would send when joining a fleet (identity + capabilities + resource "
      "digest). Useful for debugging enrollment and admin WIRE flows.\n"
      "No arguments.");
}

// The arguments carry a property the schema excludes, and the answer is the same as without it.
// Ping adds pong last, yet it is expected between pid and service: the encoded keys are in
// alphabetical order.
TEST_F(AgentToolsTest, PingIgnoresArgumentsAndHasNoFleetTermWithoutFence) {
  auto reply = reg_.CallContext(mcp::Context{}, "agent.ping", R"({"x":1})");
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(
      *reply->Encode(),
      R"({"advertiseSource":"loopback","agentId":"sys-1/host/inst-1","endpoint":"","fqdn":"box.example.com",)"
      R"("hostId":"sys-1","hostname":"box","instanceId":"inst-1","listen":"127.0.0.1:9745",)"
      R"("mcpPath":"/mcp/sse","mcpStreamPath":"/mcp","pid":4242,"pong":true,"service":"host",)"
      R"("streamEndpoint":"","systemId":"sys-1","version":"0.2.test"})");
  EXPECT_EQ(reports_, 0) << "ping never refreshes the digest";
}

TEST_F(AgentToolsTest, PingShowsAReplacedIdentity) {
  // This first call fills the kept reply; without it the test would not show that a stale one is
  // passed over.
  EXPECT_EQ(call("agent.ping")["hostname"], "box");
  agent::Identity id = rt_.ID();
  id.Hostname = "box2";
  // Raises the identity count from 0 to 1, so the next ping finds no reply kept under its key and
  // builds a new one.
  rt_.SetIdentity(id);
  EXPECT_EQ(call("agent.ping")["hostname"], "box2");
}

TEST_F(AgentToolsTest, PingReportsTheFenceState) {
  testsupport::TempDir dir;
  auto fence = fleet::OpenTermFence(dir.Sub("fleet-term/host.json"));
  ASSERT_TRUE(fence.ok()) << fence.error().Text();
  rt_.Fence = *fence;
  auto ping = call("agent.ping");
  // Nothing has been claimed yet, so master and at are absent and only the term is shown.
  EXPECT_EQ(boost::json::serialize(ping["fleetTerm"]), R"({"term":0})");

  mcp::FleetClaim claim;
  claim.Present = true;
  claim.Master = "master-a";
  claim.Term = 7;
  // Check gives an error that is false when the claim is accepted. The recorded claim changes the
  // fence's state, so the ping below must be built anew instead of repeating term 0.
  ASSERT_FALSE(rt_.Fence->Check(claim)) << "a first claim is recorded";
  ping = call("agent.ping");
  auto& term = ping["fleetTerm"].as_object();
  EXPECT_EQ(term["term"].to_number<int64_t>(), 7);
  EXPECT_EQ(term["master"].as_string(), "master-a");
  EXPECT_TRUE(base::ParseRFC3339(std::string(term["at"].as_string())).ok());
}

TEST_F(AgentToolsTest, HealthCarriesIdentityDetails) {
  // Even a null in place of an argument object gets an answer.
  auto h = call("agent.health", "null");
  EXPECT_EQ(h["status"].as_string(), "ok");
  EXPECT_EQ(h["service"].as_string(), "host");
  EXPECT_EQ(h["version"].as_string(), "0.2.test");
  EXPECT_EQ(h["hostId"].as_string(), "sys-1");
  std::string checked(h["checkedAt"].as_string());
  auto at = base::ParseRFC3339(checked);
  ASSERT_TRUE(at.ok()) << checked;
  EXPECT_EQ(checked.back(), 'Z');
  // The absolute difference allows for a stamp on either side of the present, so only a distance
  // of a minute or more fails.
  EXPECT_LT(std::chrono::abs(base::Time::Now().Sub(*at)), std::chrono::minutes(1));
  EXPECT_EQ(
      boost::json::serialize(h["details"]),
      R"({"agentId":"sys-1/host/inst-1","endpoint":"","hostname":"box","service":"host","systemId":"sys-1"})")
      << "an empty endpoint is still present";
  EXPECT_EQ(reports_, 0);
}

TEST_F(AgentToolsTest, RefreshingToolsCarryTheDigest) {
  auto hb = call("agent.heartbeat");
  // The count rises by exactly one for each refreshing tool: 1 after the heartbeat, 2 after
  // identity, 3 after register.
  EXPECT_EQ(reports_, 1);
  auto& res = hb["resources"].as_object();
  EXPECT_EQ(boost::json::serialize(res["counts"]), R"({"artifact":1})");
  EXPECT_EQ(boost::json::serialize(res["samples"]), R"({"artifact":["nested-demo.sh"]})");
  EXPECT_GT(res["reportedAtEpochMs"].to_number<int64_t>(), 0) << "a digest without a time is stamped";
  EXPECT_EQ(hb["agentId"].as_string(), "sys-1/host/inst-1");
  EXPECT_FALSE(hb.contains("load1"));
  EXPECT_FALSE(hb.contains("extra"));

  auto id = call("agent.identity");
  EXPECT_EQ(reports_, 2);
  // No report time appears here, although the heartbeat showed one: the heartbeat's stamp goes on
  // its own copy of the digest, not on the one the Runtime stores.
  EXPECT_EQ(boost::json::serialize(id["resources"]),
            R"({"counts":{"artifact":1},"samples":{"artifact":["nested-demo.sh"]}})");
  EXPECT_EQ(id["capabilities"].as_array().size(), 3u);

  auto reg = call("agent.register");
  EXPECT_EQ(reports_, 3);
  EXPECT_TRUE(reg["identity"].as_object().contains("resources"));
  // The registration carries a start time later than the 1700000000000 of the test identity, so it
  // is not that field passed on.
  EXPECT_GT(reg["startedAtEpochMs"].to_number<int64_t>(), 1700000000000);
  EXPECT_TRUE(base::ParseRFC3339(std::string(reg["startedAt"].as_string())).ok());

  // By now the Runtime holds a digest and ID returns it, but ping's shorter view of the identity
  // leaves it out.
  EXPECT_FALSE(call("agent.ping").contains("resources"));
}

TEST(AgentToolsWithoutReporter, DigestStaysEmpty) {
  // A null reporter makes RefreshResources return an empty digest and store nothing.
  Runtime rt(config::AgentConfig{}, testIdentity(), nullptr);
  Options opts;
  opts.Service = "host";
  mcp::Registry reg;
  RegisterAgentTools(rt, opts, reg);
  auto hb = reg.CallContext(mcp::Context{}, "agent.heartbeat", "{}");
  ASSERT_TRUE(hb.ok());
  // Searching the encoded text finds the key at any depth, so an empty digest must be left out
  // entirely, not written as an empty object.
  EXPECT_EQ(hb->Encode()->find("resources"), std::string::npos);
  auto id = reg.CallContext(mcp::Context{}, "agent.identity", "{}");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->Encode()->find("resources"), std::string::npos);
}

}  // namespace
}  // namespace agentsvc
