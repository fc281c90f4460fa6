// The usage metrics through the running agent: the sampler starts with the
// agent, the tools answer from it, and its history is saved when the agent
// stops and restored (or set aside) when it starts again.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/jsonio/decode.h"
#include "internal/proc/run.h"
#include "tests/agentproc.h"
#include "testsupport/fakeroot.h"
#include "testsupport/programs.h"

namespace {

namespace json = boost::json;
using agenttest::Agent;

const std::string kFirstSample =
    "first sample: the agent has taken one sample since it started, and this is worked out between two "
    "samples";
const std::string kNothingInTheDay =
    "nothing in this range yet: it has one point every minute, and the first is made when that long has been "
    "sampled";

json::object reply(Agent& agent, const std::string& tool, const std::string& args) {
  agenttest::ToolResult r = agent.Call(tool, args);
  EXPECT_FALSE(r.isError) << tool << ": " << r.text;
  if (r.isError) return {};
  return json::parse(r.text).as_object();
}

std::string key(const json::object& entry) {
  return std::string(entry.at("series").as_string()) + "/" + std::string(entry.at("scope").as_string()) +
         "/" + std::string(entry.at("instance").as_string());
}

// "series/scope/instance" to the reason of each unavailable entry.
std::map<std::string, std::string> reasons(const json::object& reply) {
  std::map<std::string, std::string> out;
  for (const auto& e : reply.at("unavailable").as_array()) {
    out[key(e.as_object())] = std::string(e.at("reason").as_string());
  }
  return out;
}

struct liveValue {
  std::string series, scope, instance;
  double value = 0;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("series", &liveValue::series), F("scope", &liveValue::scope),
                      F("instance", &liveValue::instance), F("value", &liveValue::value)};
  }
};
struct nowValues {
  std::vector<liveValue> values;
  static constexpr auto json_fields() { return std::tuple{jsonio::F("values", &nowValues::values)}; }
};

// "series/scope/instance" to each live value of host.metrics_now, read
// with the agent's own exact number reader.
std::map<std::string, double> values(Agent& agent) {
  agenttest::ToolResult r = agent.Call("host.metrics_now", "{}");
  nowValues now;
  EXPECT_FALSE(jsonio::Decode(r.text, now)) << r.text;
  std::map<std::string, double> out;
  for (const auto& v : now.values) out[v.series + "/" + v.scope + "/" + v.instance] = v.value;
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void expectCleanExit(Agent& agent) {
  int status = agent.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << agent.Log();
}

// The checker written apart from the agent's code reads the saved file.
void expectCheckerPasses(const std::string& file) {
  auto r = proc::Run({.argv = {testsupport::Program("python3"), QV_CHECK_HISTORY, file},
                      .timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0) << r->output;
}

TEST(AgentUsage, AnswersSavesRestoresAndSetsAside) {
  testsupport::FakeRoot root;
  const std::string dir = root.Sub("state");
  const std::string file = dir + "/usage-history";
  auto agent = std::make_unique<Agent>(root.path(), R"({"dataDir":")" + dir + R"("})");
  ASSERT_TRUE(agent->listening()) << agent->Log();
  EXPECT_NE(agent->Log().find("usage: no saved history at " + file + "; starting empty\n"),
            std::string::npos);
  EXPECT_NE(agent->Log().find("host: usage history: offered\n"), std::string::npos) << agent->Log();

  // One sample, taken as the agent started: the processor shares are
  // worked out between two.
  json::object now = reply(*agent, "host.metrics_now", "{}");
  auto missing = reasons(now);
  for (const char* cpu : {"cpu.busy", "cpu.user", "cpu.system", "cpu.interrupt", "cpu.nice", "cpu.idle"}) {
    EXPECT_EQ(missing[std::string(cpu) + "/host/"], kFirstSample) << cpu;
  }
  EXPECT_EQ(now.at("interval_seconds").as_int64(), 10);
  const int64_t firstAt = now.at("at_epoch_ms").as_int64();

  // The day tier in its first minute: nothing in range for every series
  // whose group was read; a group that could not be read says so first.
  json::object day = reply(*agent, "host.metrics_history", R"({"range":"day"})");
  EXPECT_TRUE(day.at("series").as_array().empty());
  for (const auto& [target, reason] : reasons(day)) {
    auto atNow = missing.find(target);
    bool groupFailed = atNow != missing.end() && atNow->second != kFirstSample;
    EXPECT_EQ(reason, groupFailed ? atNow->second : kNothingInTheDay) << target;
  }

  json::object hour = reply(*agent, "host.metrics_history", R"({"range":"hour"})");
  EXPECT_EQ(hour.at("step_seconds").as_int64(), 10);
  EXPECT_EQ(hour.at("to_epoch_ms").as_int64() - hour.at("from_epoch_ms").as_int64(), 3600000);
  const int64_t cap = hour.at("max_points").as_int64();
  EXPECT_LE(cap, 360);
  EXPECT_FALSE(hour.at("series").as_array().empty());
  for (const auto& s : hour.at("series").as_array()) {
    EXPECT_LE(static_cast<int64_t>(s.at("points").as_array().size()), cap);
  }

  agenttest::ToolResult bad = agent->Call("host.metrics_history", R"({"range":"week"})");
  EXPECT_TRUE(bad.isError);
  EXPECT_EQ(bad.text, R"(range: "week" is not a span the history keeps; one of hour, day, month)");

  // The sampler's own ticker takes the second sample ten seconds on.
  for (int i = 0; i < 150 && now.at("at_epoch_ms").as_int64() == firstAt; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = reply(*agent, "host.metrics_now", "{}");
  }
  ASSERT_NE(now.at("at_epoch_ms").as_int64(), firstAt) << "no second sample within 15 seconds";
  auto live = values(*agent);
  ASSERT_TRUE(live.count("cpu.busy/host/") && live.count("cpu.idle/host/")) << json::serialize(now);
  EXPECT_EQ(live["cpu.busy/host/"], 100 - live["cpu.idle/host/"]);

  // SIGTERM saves the history: owner-only, in the file format.
  expectCleanExit(*agent);
  EXPECT_NE(agent->Log().find("usage: history saved to " + file + "\n"), std::string::npos) << agent->Log();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(root.Read("state/usage-history").starts_with("Quorvane usage history\n"));
  EXPECT_FALSE(exists(dir + "/.usage-history.new"));
  expectCheckerPasses(file);

  // A restart restores it and answers the old points.
  agent = std::make_unique<Agent>(root.path(), R"({"dataDir":")" + dir + R"("})");
  ASSERT_TRUE(agent->listening()) << agent->Log();
  // At least the two samples of the first run; whether they made a minute
  // depends on where the wall clock's minute fell.
  const std::string restored = "usage: history restored from " + file + ": ";
  auto line = agent->Log().find(restored);
  ASSERT_NE(line, std::string::npos) << agent->Log();
  EXPECT_GE(std::stoi(agent->Log().substr(line + restored.size())), 2) << agent->Log();
  EXPECT_NE(agent->Log().find(" quarter-hours\n", line), std::string::npos) << agent->Log();
  json::object load = reply(*agent, "host.metrics_history", R"({"range":"hour","series":["load.1"]})");
  ASSERT_EQ(load.at("series").as_array().size(), 1u) << json::serialize(load);
  bool old = false;
  for (const auto& p : load.at("series").as_array()[0].at("points").as_array())
    old |= p.at("t").as_int64() == firstAt;
  EXPECT_TRUE(old) << "the first run's first sample is not in " << json::serialize(load);
  expectCleanExit(*agent);

  // One changed byte: the next start sets the file aside and begins empty.
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(40);
    char c = 0;
    f.read(&c, 1);
    f.seekp(40);
    c = static_cast<char>(c ^ 0x01);
    f.write(&c, 1);
  }
  agent = std::make_unique<Agent>(root.path(), R"({"dataDir":")" + dir + R"("})");
  ASSERT_TRUE(agent->listening()) << agent->Log();
  const std::string aside =
      "usage: the saved history at " + file +
      " cannot be used, starting empty: the history file is damaged: its checksum does not "
      "match its contents. It is kept as " +
      dir + "/usage-history.unusable-";
  auto at = agent->Log().find(aside);
  ASSERT_NE(at, std::string::npos) << agent->Log();
  std::string name = agent->Log().substr(at + aside.size() - std::string("usage-history.unusable-").size());
  name = name.substr(0, name.find('\n'));
  EXPECT_TRUE(exists(dir + "/" + name)) << name;
  expectCleanExit(*agent);
  expectCheckerPasses(file);
}

TEST(AgentUsage, WithoutADataDirectoryNothingIsSaved) {
  testsupport::FakeRoot root;
  agenttest::Ran check = agenttest::Run(root.path(), {"-check"});
  EXPECT_NE(check.out.find("\nusage history: offered\n"), std::string::npos) << check.out;

  Agent agent(root.path(), "{}");
  ASSERT_TRUE(agent.listening()) << agent.Log();
  EXPECT_NE(
      agent.Log().find("usage: no state directory is configured (dataDir), so the history is kept in memory "
                       "and a restart loses it\n"),
      std::string::npos)
      << agent.Log();
  expectCleanExit(agent);
  EXPECT_EQ(agent.Log().find("usage: history saved"), std::string::npos) << agent.Log();
}

}  // namespace
