// The host control tools as an operator meets them: the agent runs as its own
// process over a fake root seeded by scripts/seed-rc, and its tools are
// called over HTTP with the bearer token. Refusals, journal lines, runs of
// real scripts, and a reboot that the init stand-in records.
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "tests/agentproc.h"
#include "testsupport/tempdir.h"

namespace {

namespace json = boost::json;
using agenttest::Agent;
using agenttest::ToolResult;

class AgentControl : public testing::Test {
 protected:
  testsupport::TempDir root;

  void SetUp() override {
    root.Write(".quorvane-host-root", "");
    ASSERT_EQ(agenttest::Seed("seed-rc", {root.path()}), 0);
    // A service whose script fails, enabled.
    root.Write(
        "usr/local/etc/rc.d/flaky",
        "#!/bin/sh\nname=flaky\nrcvar=flaky_enable\necho \"flaky: cannot $1: bad configuration\"\nexit 1\n",
        0755);
    root.Write("etc/rc.conf.local", "flaky_enable=\"YES\"\n");
  }

  static json::value reply(const ToolResult& r) {
    EXPECT_FALSE(r.isError) << r.text;
    return r.isError ? json::value() : json::parse(r.text);
  }
};

TEST_F(AgentControl, ServiceToolsRefuseRunAndJournal) {
  Agent agent(root.path(), R"({"hostname":"box"})");
  ASSERT_TRUE(agent.listening()) << agent.Log();

  ToolResult got = agent.Call("host.service_start", R"({"name":"demo"})");
  const std::string notEnabled =
      "refused: demo is not enabled (demo_enable does not read as YES), and rc does not start a service that "
      "is not. Enable it with host.service_enable, or pass once: true to do this without enabling it";
  EXPECT_TRUE(got.isError);
  EXPECT_EQ(got.text, notEnabled);

  got = agent.Call("host.service_stop", R"({"name":"sshd"})");
  EXPECT_EQ(got.text.rfind("refused: sshd is one of the ways into this host", 0), 0u) << got.text;
  got = agent.Call("host.service_stop", R"({"name":"quorvane_host","allowLockout":true})");
  EXPECT_EQ(got.text.rfind("refused: quorvane_host is this agent's own service", 0), 0u) << got.text;

  got = agent.Call("host.service_restart", R"({"name":"flaky"})");
  EXPECT_TRUE(got.isError);
  EXPECT_EQ(got.text, "flaky restart failed with exit status 1: flaky: cannot restart: bad configuration");

  // The demonstration daemon really starts and stops.
  json::value started = reply(agent.Call("host.service_start", R"({"name":"demo","once":true})"));
  EXPECT_EQ(started.at("verb"), "onestart");
  EXPECT_EQ(started.at("service").at("running"), "yes");
  json::value stopped = reply(agent.Call("host.service_stop", R"({"name":"demo"})"));
  EXPECT_EQ(stopped.at("service").at("running"), "no");

  json::value enabled = reply(agent.Call("host.service_enable", R"({"name":"demo"})"));
  EXPECT_EQ(enabled.at("change").at("changed"), true);
  EXPECT_NE(root.Read("etc/rc.conf").find("demo_enable=\"YES\"\n"), std::string::npos);

  got = agent.Call("host.preflight", "{}");
  EXPECT_EQ(got.text,
            "action: which tool? One of host.service_list, host.service_status, host.service_start, "
            "host.service_stop, "
            "host.service_restart, host.service_enable, host.service_disable, host.reboot, host.shutdown");

  const std::string log = agent.Log();
  EXPECT_NE(log.find("host: control: tool=host.service_start target=\"demo\" by=\"token-fingerprint:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("outcome=refused detail=" + base::Quote(notEnabled)), std::string::npos) << log;
  EXPECT_NE(log.find("tool=host.service_restart target=\"flaky\""), std::string::npos);
  EXPECT_NE(log.find("host: service(8): " + root.Sub("usr/sbin/service") + " demo onestart: exit 0 in "),
            std::string::npos);
  EXPECT_EQ(log.find("tool=host.preflight"), std::string::npos) << "preflight writes no journal line";
}

// Callers asking at once share one look at the rc.d files, each answer as
// of the moment its request arrived: a script added before a request is in
// its answer, whichever caller looked last.
TEST_F(AgentControl, AServiceAddedBeforeACallIsInItsList) {
  Agent agent(root.path(), R"({"hostname":"box"})");
  ASSERT_TRUE(agent.listening()) << agent.Log();
  // Files changed a moment ago are read afresh at every call.
  testsupport::AgeTree(root.path(), timespec{::time(nullptr) - 3600, 0});
  auto lists = [&](const std::string& name) {
    json::value got = reply(agent.Call("host.service_list", "{}"));
    if (!got.is_object()) return false;
    for (const auto& s : got.at("services").as_array()) {
      if (s.at("name").as_string() == name) return true;
    }
    return false;
  };
  std::atomic<bool> added{false};
  std::atomic<int> calls{0}, missed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      while (!added.load()) {
        lists("late");
        calls.fetch_add(1);
      }
      for (int k = 0; k < 5; ++k) {
        if (!lists("late")) missed.fetch_add(1);
      }
    });
  }
  while (calls.load() < 30) std::this_thread::yield();
  root.Write("usr/local/etc/rc.d/late", "#!/bin/sh\nname=late\nrcvar=late_enable\n", 0755);
  added.store(true);
  for (auto& c : callers) c.join();
  EXPECT_EQ(missed.load(), 0);
}

TEST_F(AgentControl, CapabilitiesOfThisHost) {
  Agent agent(root.path(), R"({"hostname":"box"})");
  ASSERT_TRUE(agent.listening()) << agent.Log();
  json::value caps = reply(agent.Call("host.capabilities", "{}"));
  const auto& tools = caps.at("tools").as_array();
  ASSERT_EQ(tools.size(), 20u);
  std::string previous;
  for (const auto& t : tools) {
    std::string name(t.at("tool").as_string());
    EXPECT_LT(previous, name);
    previous = name;
    bool control = name.rfind("host.service_", 0) == 0 || name == "host.reboot" || name == "host.shutdown" ||
                   name == "host.power_cancel";
    if (control) {
      EXPECT_EQ(t.at("offered"), true) << name << ": " << t.at("reason");
    }
  }
  EXPECT_EQ(caps.at("protected").as_array().size(), 4u);
  EXPECT_EQ(caps.at("confirm_with").at(0), "box");
  EXPECT_EQ(caps.at("limits").at("service_output_bytes"), 65536);
  EXPECT_EQ(caps.at("usage").at("sample_interval_seconds"), 10);
}

TEST_F(AgentControl, RebootIsRecordedOnceAndACancelledOneNever) {
  Agent agent(root.path(), R"({"hostname":"box"})");
  ASSERT_TRUE(agent.listening()) << agent.Log();
  ToolResult wrong = agent.Call("host.reboot", R"({"confirm":"other"})");
  EXPECT_EQ(wrong.text.rfind("refused: confirm is \"other\", but this host is box", 0), 0u) << wrong.text;

  reply(agent.Call("host.reboot", R"({"confirm":"box","delaySeconds":0})"));
  json::value cancelled = reply(agent.Call("host.power_cancel", "{}"));
  EXPECT_EQ(cancelled.at("cancelled"), true);

  const base::Time before = base::Time::Now();
  json::value got =
      reply(agent.Call("host.reboot", R"({"confirm":"box","delaySeconds":0,"reason":"kernel update"})"));
  EXPECT_EQ(got.at("signal"), "SIGINT");
  auto at = base::ParseRFC3339(std::string(got.at("scheduled").at("at").as_string()));
  ASSERT_TRUE(at.ok());
  EXPECT_GE(at->Sub(before), std::chrono::seconds(5));
  EXPECT_LT(at->Sub(before), std::chrono::seconds(7));

  // Wait for the send. The cancelled request's timer came due at the same
  // moment and must have sent nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (root.Read("var/run/quorvane-init-signals").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Once init is being asked a cancel is refused, first as too late, then as
  // already done.
  std::string refusal;
  do {
    refusal = agent.Call("host.power_cancel", "{}").text;
  } while (refusal.find("at this moment") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(refusal, "init has already been asked to reboot; it cannot be cancelled");
  EXPECT_EQ(root.Read("var/run/quorvane-init-signals"), "pid=1 signal=2 (INT)\n");
  EXPECT_NE(agent.Log().find("outcome=scheduled"), std::string::npos);
}

}  // namespace
