// The audit trail as an operator meets it: the agent runs as its own process
// with the trail on, is killed or runs out of disk, and starts again on the
// same trail, which the independent verifier then reads.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "tests/agentproc.h"
#include "testsupport/tempdir.h"

namespace {

using agenttest::Agent;

std::string hmacHex(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
  std::string out;
  for (unsigned i = 0; i < n; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The argsDigest of every line of the trail.
std::set<std::string> digests(const std::string& trailText) {
  std::set<std::string> out;
  std::istringstream in(trailText);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto* after = v.as_object().if_contains("after");
    if (after == nullptr || !after->is_object()) continue;
    if (const auto* d = after->as_object().if_contains("argsDigest"); d != nullptr && d->is_string()) {
      out.emplace(d->as_string());
    }
  }
  return out;
}

// Clients calling at once while the agent dies: every call a client saw
// answered was on disk before its answer left, so the trail the next start
// opens holds its line.
TEST(AgentAudit, EveryAnsweredCallHasItsLineAfterSIGKILL) {
  testsupport::TempDir root;
  root.Write(".quorvane-host-root", "");
  const std::string trail = root.Sub("log/audit.jsonl");
  Agent agent(root.path(), agenttest::AuditTrailConfig(trail));
  ASSERT_TRUE(agent.listening()) << agent.Log();

  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  const auto killAfter = std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 1200)(rng));

  constexpr int kClients = 64;
  std::vector<std::vector<std::string>> answered(kClients);
  std::atomic<size_t> firstAnswers{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      for (int i = 0;; i++) {
        // Distinct arguments give each call a digest of its own.
        std::string args = fmt::format(R"({{"client":{},"call":{}}})", c, i);
        auto got = agent.Call("agent.ping", args);
        if (got.isError) return;  // the agent is gone
        answered[c].push_back(args);
        if (i == 0) firstAnswers.fetch_add(1);
      }
    });
  }
  // The time to the kill counts from the first answer: on a busy machine
  // the clients' sessions alone can take longer than the shortest wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (firstAnswers.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool anyAnswered = firstAnswers.load() > 0;
  if (anyAnswered) std::this_thread::sleep_for(killAfter);
  agent.Kill();
  for (auto& t : clients) t.join();
  ASSERT_TRUE(anyAnswered) << "no call was answered within a minute";

  size_t total = 0;
  for (const auto& a : answered) total += a.size();

  Agent again(root.path(), agenttest::AuditTrailConfig(trail));
  ASSERT_TRUE(again.listening()) << "the trail did not reopen:\n" << again.Log();
  EXPECT_FALSE(again.Call("agent.ping", "{}").isError);
  EXPECT_EQ(again.Stop(), 0) << "not an orderly exit";

  EXPECT_EQ(agenttest::VerifyAuditTrail(trail), "");
  const std::string key = root.Read("log/audit.jsonl.key");
  const auto onDisk = digests(root.Read("log/audit.jsonl"));
  size_t missing = 0;
  for (const auto& a : answered) {
    for (const auto& args : a) {
      if (onDisk.count(hmacHex(key, args)) == 0 && missing++ < 5) ADD_FAILURE() << "no line for " << args;
    }
  }
  EXPECT_EQ(missing, 0u) << "of " << total << " answered calls";
}

std::vector<boost::json::object> entries(const std::string& trailText) {
  std::vector<boost::json::object> out;
  std::istringstream in(trailText);
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

const boost::json::object* byAction(const std::vector<boost::json::object>& es, std::string_view action,
                                    size_t nth = 0) {
  for (const auto& e : es) {
    if (e.at("action").as_string() == action && nth-- == 0) return &e;
  }
  return nullptr;
}

// What a careless or hostile caller sends still leaves an honest trail and
// an honest log: a made-up tool name of 540 KB full of line feeds, the
// scheme written in lower case, a private key sent line by line to a tool
// whose arguments are recorded.
TEST(AgentAudit, HostileCallsLeaveHonestLinesAndLogs) {
  testsupport::TempDir root;
  root.Write(".quorvane-host-root", "");
  const std::string trail = root.Sub("log/audit.jsonl");
  Agent agent(root.path(),
              R"({"mcp":{"auditTrail":")" + trail + R"(","auditArgumentsFor":["host.artifacts"]}})");
  ASSERT_TRUE(agent.listening()) << agent.Log();

  const std::string token = agenttest::kToken;
  EXPECT_FALSE(agent.CallWithAuthorization("Bearer " + token, "agent.ping", "{}").isError);
  EXPECT_FALSE(agent.CallWithAuthorization("bearer " + token, "agent.ping", "{}").isError);
  std::string name;
  while (name.size() < 540 * 1024) name += "fake.tool\n2024/01/01 00:00:00 mcp: forged\n";
  auto unknown = agent.Call(name, "{}");
  EXPECT_TRUE(unknown.isError);
  EXPECT_NE(unknown.text.find("Unknown tool: "), std::string::npos) << unknown.text.substr(0, 200);
  auto keyed = agent.Call(
      "host.artifacts",
      R"({"stray":1,"key":["-----BEGIN PGP PRIVATE KEY BLOCK-----","","lQdGBF4","=abcd","-----END PGP PRIVATE KEY BLOCK-----"]})");
  ASSERT_TRUE(keyed.isError) << keyed.text;
  EXPECT_EQ(agent.Stop(), 0) << "not an orderly exit";

  const std::string log = agent.Log();
  EXPECT_EQ(log.find("\n2024/01/01"), std::string::npos) << "a forged log line";
  EXPECT_EQ(log.find("AUDIT WRITE FAILED"), std::string::npos) << log.substr(0, 2000);
  EXPECT_EQ(log.find("lQdGBF4"), std::string::npos) << "key material in the log";
  EXPECT_NE(log.find(R"(mcp: tools/call of "fake.tool\n2024/01/01 00:00:00 mcp: forged\nfake.tool)"),
            std::string::npos)
      << log.substr(0, 2000);
  EXPECT_NE(log.find(R"(mcp: tools/call of "host.artifacts" failed: )" + base::Quote(keyed.text)),
            std::string::npos)
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);

  const std::string text = root.Read("log/audit.jsonl");
  EXPECT_EQ(text.find("lQdGBF4"), std::string::npos) << "key material in the trail";
  auto es = entries(text);
  ASSERT_EQ(es.size(), 4u) << "one line per call";
  const auto* upper = byAction(es, "agent.ping", 0);
  const auto* lower = byAction(es, "agent.ping", 1);
  ASSERT_TRUE(upper != nullptr && lower != nullptr);
  EXPECT_EQ(upper->at("actor"), lower->at("actor")) << "one token, one caller id";
  EXPECT_TRUE(upper->at("actor").at("apiKeyId").as_string().starts_with("fp:")) << upper->at("actor");
  const auto* denied = byAction(es, name.substr(0, 128) + "...");
  ASSERT_NE(denied, nullptr) << "the unknown tool has no line of its own";
  EXPECT_EQ(denied->at("result").as_string(), "denied");
  const auto* failed = byAction(es, "host.artifacts");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->at("result").as_string(), "failure");
  EXPECT_EQ(failed->at("after").at("arguments").at("key").as_string(), "[redacted]");
  EXPECT_EQ(failed->at("why").as_string(), keyed.text);
  EXPECT_EQ(agenttest::VerifyAuditTrail(trail), "");
}

}  // namespace
