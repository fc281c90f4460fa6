#include "mcp/audit_call.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/fsutil/files.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"
#include "internal/proc/run.h"
#include "testsupport/tempdir.h"

namespace mcp {
namespace {

std::string marshal(const boost::json::value& v) {
  jsonio::Writer w;
  w.Value(v);
  return w.Take();
}

std::string marshalObject(const audit::Object& o) { return *jsonio::Marshal(o); }

class AuditCall : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string path = dir.Sub("audit.jsonl");
  std::shared_ptr<audit::Sink> sink = *audit::Open(path);
  std::vector<std::string> optIn{"cert.import"};

  audit::Entry entryFor(const Context& ctx, std::string_view name, std::string_view args,
                        std::string_view result, std::string_view reason) {
    return AuditEntryFor(ctx, ClientIdentity(ctx), "127.0.0.1:9745", optIn, *sink, name, args,
                         std::string(result), reason);
  }
};

struct ActorCase {
  std::string name;
  Context ctx;
  bool withPeer;
  std::string apiKeyId, serviceName, sourceIp;
};

class Actor : public ::testing::TestWithParam<ActorCase> {};

TEST_P(Actor, FirstRuleThatApplies) {
  const auto& c = GetParam();
  Peer peer{"m1", "42", std::string(64, 'a'), "fleet CA", {}};
  audit::Actor a = actorOfCtx(c.ctx, c.withPeer ? &peer : nullptr, CallerOf(c.ctx));
  EXPECT_EQ(a.apiKeyId, c.apiKeyId);
  EXPECT_EQ(a.serviceName, c.serviceName);
  EXPECT_EQ(a.userId + a.userAgent + a.sourceIp, "") << "the actor rule fills only the key and the service";
}

Context withCaller(std::string id, std::string fp, std::string agent = "") {
  Context c;
  c.caller = Caller{std::move(id), std::move(fp), "192.0.2.7"};
  c.agent = std::move(agent);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Actor,
    ::testing::Values(
        ActorCase{"AdmittedAgent", withCaller("tid", "fp", "certd"), true, "certd", "agent", ""},
        ActorCase{"ClientCertificate", withCaller("tid", "fp"), true, std::string(64, 'a'), "m1", ""},
        ActorCase{"TokenID", withCaller("tid", "fp"), false, "tid", "bearer-token", ""},
        ActorCase{"TokenFingerprint", withCaller("", "abcd"), false, "fp:abcd", "bearer-token", ""},
        ActorCase{"Nobody", Context{}, false, "", "unidentified", ""}),
    [](const auto& info) { return info.param.name; });

TEST(Sensitive, MemberNames) {
  for (const char* name : {"Private-Key", "db_password", "authToken", "api-key", "PASSWD", "client_secret",
                           "credentials", "passphrase", "private_key", "pem", "Key_PEM", "pkcs12", "EAB_HMAC",
                           "to\xe2\x84\xaa"
                           "en"}) {  // a Kelvin sign for the k
    EXPECT_TRUE(isSensitive(name)) << name;
  }
  for (const char* name : {"includeKey", "host", "name", "cert_pem", "pemFile", "keyId"}) {
    EXPECT_FALSE(isSensitive(name)) << name;
  }
}

TEST(Redact, MasksSecretsWhereverTheyAre) {
  const char* pkcs8 = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
  const char* ec = "junk\r\n-----BEGIN EC PRIVATE KEY-----\r\nMHcCAQEE\r\n-----END EC PRIVATE KEY-----";
  const char* cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  boost::json::value in = {
      {"name", "web"},
      {"includeKey", true},
      {"db_password", {{"nested", "whole"}}},
      {"certificate", cert},
      {"chain", boost::json::array{cert, pkcs8, "plain"}},
      {"opts", {{"api-key", 7}, {"comment", ec}}},
  };
  EXPECT_EQ(marshal(redact(in)),
            "{\"certificate\":\"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n\","
            "\"chain\":[\"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n\",\"[redacted]\","
            "\"plain\"],\"db_password\":\"[redacted]\",\"includeKey\":true,\"name\":\"web\","
            "\"opts\":{\"api-key\":\"[redacted]\",\"comment\":\"[redacted]\"}}");
}

TEST_F(AuditCall, KeysOnlyForToolsNotOptedIn) {
  std::string args = R"({"password":"hunter2","host":"db1"})";
  auto e = entryFor(Context{}, "host.service_start", args, audit::kFailure, "refused: hunter2 rejected");
  EXPECT_EQ(marshalObject(e.after),
            "{\"argsDigest\":\"" + sink->Digest(args) + "\",\"argumentKeys\":[\"host\",\"password\"]}");
  EXPECT_EQ(e.why, "failed; see the service log for the reason");
  EXPECT_EQ(e.where, "127.0.0.1:9745");
  EXPECT_EQ(e.action, "host.service_start");
  EXPECT_EQ(e.target, (resource::Ref{"tool", "host.service_start"}));
  EXPECT_EQ(e.result, "failure");
}

TEST_F(AuditCall, FullArgumentsForOptedInTools) {
  std::string args = R"({"name":"web","key_pem":"x","password":"p","n":1.5e300,"list":[1,2]})";
  auto e = entryFor(withCaller("tid", "fp"), "cert.import", args, audit::kDenied, "refused: not today");
  EXPECT_EQ(marshalObject(e.after), "{\"argsDigest\":\"" + sink->Digest(args) +
                                        "\",\"arguments\":{\"key_pem\":\"[redacted]\",\"list\":[1,2],"
                                        "\"n\":1.5e+300,\"name\":\"web\",\"password\":\"[redacted]\"}}");
  EXPECT_EQ(e.why, "refused: not today");
  EXPECT_EQ(e.actor.sourceIp, "192.0.2.7");
}

struct SummaryCase {
  std::string name;
  std::string tool;
  std::string args;
  std::string want;  // the `after` object; DIGEST stands for the digest
};

class Summary : public AuditCall, public ::testing::WithParamInterface<SummaryCase> {};

TEST_P(Summary, After) {
  const auto& c = GetParam();
  std::string want = c.want;
  if (size_t at = want.find("DIGEST"); at != std::string::npos) want.replace(at, 6, sink->Digest(c.args));
  EXPECT_EQ(marshalObject(argSummary(*sink, c.tool, c.args, optIn)), want);
}

std::string objectOf(int members) {
  std::string s = "{";
  for (int i = 0; i < members; i++) s += fmt::format("{}\"k{:02}\":{}", i ? "," : "", i, i);
  return s + "}";
}

std::string keysOf(int from, int to) {
  std::string s;
  for (int i = from; i < to; i++) s += fmt::format("{}\"k{:02}\"", i > from ? "," : "", i);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Summary,
    ::testing::Values(
        SummaryCase{"NoArguments", "host.info", "", "{}"},
        SummaryCase{"NullArguments", "host.info", "null", "{\"argsDigest\":\"DIGEST\",\"argumentKeys\":[]}"},
        SummaryCase{"NullArgumentsOptedIn", "cert.import", "null",
                    "{\"argsDigest\":\"DIGEST\",\"arguments\":null}"},
        SummaryCase{"NotAnObject", "host.info", "[1,2]", "{\"argsDigest\":\"DIGEST\"}"},
        SummaryCase{
            "SeventyMembers", "host.info", objectOf(70),
            "{\"argsDigest\":\"DIGEST\",\"argumentKeys\":[" + keysOf(0, 64) + "],\"argumentKeysOmitted\":6}"},
        SummaryCase{"LongName", "host.info", "{\"" + std::string(130, 'n') + "\":1}",
                    "{\"argsDigest\":\"DIGEST\",\"argumentKeys\":[\"" + std::string(128, 'n') + "...\"]}"},
        SummaryCase{
            "OverTheLimit", "cert.import", "{\"a\":\"" + std::string(65537 - 8, 'x') + "\"}",
            "{\"argsDigest\":\"DIGEST\",\"argumentsOmitted\":\"65537 bytes, over the 65536 limit\"}"}),
    [](const auto& info) { return info.param.name; });

// Names are cut at 128 bytes, which can split a character; the trail writes
// the broken bytes as U+FFFD, so the line still reads back to itself and the
// trail reopens.
TEST_F(AuditCall, RestartAfterACutMultibyteName) {
  std::string name;
  while (name.size() < 200) name += "\xe2\x82\xac";  // the euro sign, three bytes
  name.resize(200 - 2);
  name += "ab";
  std::string args = "{\"" + name + "\":true}";
  auto e = entryFor(Context{}, "host.info", args, audit::kSuccess, "");
  ASSERT_FALSE(sink->Write(std::move(e)));
  ASSERT_FALSE(sink->Close());

  auto reopened = audit::Open(path);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Text();
  std::string want = "\"argumentKeys\":[\"";
  for (int i = 0; i < 42; i++) want += "\xe2\x82\xac";
  want += "\xef\xbf\xbd\xef\xbf\xbd...\"]";  // the cut character's two bytes, each a U+FFFD
  EXPECT_NE(dir.Read("audit.jsonl").find(want), std::string::npos) << dir.Read("audit.jsonl");
}

TEST_F(AuditCall, RecordCallLogsAFailedWrite) {
  std::vector<std::string> logged;
  auto old = base::SetLogSink([&](std::string_view l) { logged.emplace_back(l); });
  ASSERT_FALSE(sink->Close());
  RecordCall(sink.get(), Context{}, nullptr, "127.0.0.1:9745", optIn, "host.info", "{}",
             std::string(audit::kSuccess), "");
  RecordCall(nullptr, Context{}, nullptr, "127.0.0.1:9745", optIn, "host.info", "{}",
             std::string(audit::kSuccess), "");
  base::SetLogSink(old);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("mcp: AUDIT WRITE FAILED for host.info: audit: trail is closed"),
            std::string::npos)
      << logged[0];
}

std::string hexOf(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string findPython() {
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    std::string dir(rest.substr(0, rest.find(':')));
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    if (!dir.empty() && ::access((dir + "/python3").c_str(), X_OK) == 0) return dir + "/python3";
  }
  return {};
}

// The verifier that knows only the trail's line form lives beside the other
// end-to-end tests.
std::string verifierPath() { return fsutil::Join(testsupport::SourceDir(), "tests/audit_verify.py"); }

proc::Outcome verify(const std::string& trail, const std::string& argsFile) {
  std::string python = findPython();
  EXPECT_FALSE(python.empty()) << "python3 is needed to run the trail verifier";
  auto out = proc::Run(
      {.argv = {python, verifierPath(), trail, "--args", argsFile}, .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(out.ok()) << out.error().Text();
  return out.ok() ? *out : proc::Outcome{};
}

// A session of calls as the dispatcher records them, a restart in the middle,
// and the trail checked by a reader that shares no code with the writer.
TEST_F(AuditCall, IndependentVerifierAcceptsTheTrail) {
  const std::string secret = "hunter2-do-not-store";
  const std::string keyBody = "MC4CAQAwBQYDK2VwBCIEIPrivate";
  // 200 bytes of three-byte characters: the 128-byte cut splits one.
  std::string wide;
  while (wide.size() < 200) wide += "\xe2\x82\xac";
  wide.resize(198);
  wide += "ab";

  struct Call {
    Context ctx;
    std::string tool, args, result, reason;
  };
  Peer peer{"m1", "42", std::string(64, 'f'), "fleet CA", {"m1.fleet"}};
  Context byPeer = withCaller("tid", "fp");
  byPeer.peer = peer;
  std::vector<Call> calls = {
      {withCaller("tid", "fp"), "host.info", "{}", "success", ""},
      {withCaller("", "ab12"), "host.nothing", R"({"x":1})", "denied", "unknown tool"},
      {byPeer, "cert.import",
       R"({"name":"web","pem":"-----BEGIN PRIVATE KEY-----\n)" + keyBody +
           R"(\n-----END PRIVATE KEY-----\n","password":")" + secret +
           R"(","n":[1e21,1e-7,-0,0.5,12345678901234567890],"html":"<a&b>\u2028"})",
       "failure", "refused: bad key"},
      {withCaller("tid", "fp"), "host.storage", "{\"" + wide + "\":1,\"p\":null}", "success", ""},
  };
  std::ofstream argsFile(dir.Sub("args.txt"));
  auto record = [&](const Call& c) {
    auto e = AuditEntryFor(c.ctx, ClientIdentity(c.ctx), "127.0.0.1:9745", optIn, *sink, c.tool, c.args,
                           c.result, c.reason);
    argsFile << e.id << " " << hexOf(c.args) << "\n";
    ASSERT_FALSE(sink->Write(std::move(e)));
  };
  for (const auto& c : calls) record(c);
  ASSERT_FALSE(sink->Close());
  // The last line holds the cut multibyte name; the trail must reopen.
  auto reopened = audit::Open(path);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Text();
  sink = std::move(*reopened);
  record(calls[0]);
  record({withCaller("tid", "fp"), "host.metrics_now", "null", "success", ""});
  argsFile.close();

  std::string trail = dir.Read("audit.jsonl");
  EXPECT_EQ(trail.find(secret), std::string::npos) << "a password reached the trail";
  EXPECT_EQ(trail.find(keyBody), std::string::npos) << "a private key reached the trail";
  EXPECT_NE(trail.find("\"why\":\"refused: bad key\""), std::string::npos);
  EXPECT_NE(trail.find("\\u003ca\\u0026b\\u003e\\u2028"), std::string::npos);

  auto ok = verify(path, dir.Sub("args.txt"));
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_NE(ok.output.find("6 entries verified"), std::string::npos) << ok.output;

  // An edit of an earlier line goes unnoticed at start but not by the verifier.
  std::string edited = trail;
  edited.replace(edited.find("host.info"), 9, "host.INFO");
  dir.Write("audit.jsonl", edited, 0600);
  auto bad = verify(path, dir.Sub("args.txt"));
  EXPECT_EQ(bad.exit_code, 1) << bad.output;
  EXPECT_NE(bad.output.find("line 1: entryHash"), std::string::npos) << bad.output;
  sink.reset();
  EXPECT_TRUE(audit::Open(path).ok());
}

}  // namespace
}  // namespace mcp
