#include "mcp/audit_call.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/fsutil/files.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"
#include "internal/proc/run.h"
#include "testsupport/logcapture.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace mcp {
namespace {

std::string encode(const boost::json::value& v) {
  jsonio::Writer w;
  w.Value(v);
  return w.Take();
}

std::string encodeObject(const audit::Object& o) { return *jsonio::Encode(o); }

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
      {"chain", boost::json::array{cert, "plain"}},
      {"bundle", boost::json::array{cert, pkcs8, "plain"}},
      {"opts", {{"api-key", 7}, {"comment", ec}}},
  };
  EXPECT_EQ(encode(redact(in)),
            "{\"bundle\":\"[redacted]\",\"certificate\":\"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END "
            "CERTIFICATE-----\\n\",\"chain\":[\"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END "
            "CERTIFICATE-----\\n\","
            "\"plain\"],\"db_password\":\"[redacted]\",\"includeKey\":true,\"name\":\"web\","
            "\"opts\":{\"api-key\":\"[redacted]\",\"comment\":\"[redacted]\"}}");
}

struct ArmourCase {
  std::string name;
  boost::json::value value;
  bool masked;  // the whole value becomes "[redacted]"
};

class Armour : public ::testing::TestWithParam<ArmourCase> {};

// text repeated to at least n bytes, then tail.
boost::json::string repeated(std::string_view text, size_t n, std::string_view tail = "") {
  boost::json::string out;
  while (out.size() < n) out.append(text);
  out.append(tail);
  return out;
}

TEST_P(Armour, KeyMaterialIsMaskedWhole) {
  const auto& c = GetParam();
  std::string got = encode(redact(c.value));
  if (c.masked) {
    EXPECT_EQ(got, "\"[redacted]\"");
  } else {
    EXPECT_EQ(got, encode(c.value));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Armour,
    ::testing::Values(
        ArmourCase{"Pkcs8", "-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----", true},
        ArmourCase{"EncryptedPkcs8", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIF\n", true},
        ArmourCase{"OpenSSH", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END OPENSSH PRIVATE KEY-----",
                   true},
        ArmourCase{
            "PGP",
            "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQdGBF4\n=abcd\n-----END PGP PRIVATE KEY BLOCK-----",
            true},
        ArmourCase{"SSH2FourDashes", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nP2/56w\n", true},
        ArmourCase{"LowerCase", "-----begin rsa private key-----\nMIIE\n", true},
        ArmourCase{"PemAsLines",
                   boost::json::array{"-----BEGIN RSA PRIVATE KEY-----", "MIIEowIBAAKCAQEA",
                                      "-----END RSA PRIVATE KEY-----"},
                   true},
        ArmourCase{"PgpAsLines",
                   boost::json::array{"-----BEGIN PGP PRIVATE KEY BLOCK-----", "", "lQdGBF4", "=abcd"}, true},
        ArmourCase{"LinesInALineList",
                   boost::json::array{boost::json::array{"-----BEGIN PRIVATE KEY-----", "MC4C"}, "other"},
                   true},
        ArmourCase{"PublicKeysStay",
                   boost::json::array{"-----BEGIN PUBLIC KEY-----\nMCow\n-----END PUBLIC KEY-----",
                                      "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQEN\n"},
                   false},
        ArmourCase{"ProseStays", "rotate the private key: begin with the old one", false},
        ArmourCase{"MarkerOnAnotherLineStays", "-----BEGIN CERTIFICATE-----\nPRIVATE KEY\n", false},
        ArmourCase{"MarkerBeforeTheArmourStays", "PRIVATE KEY -----BEGIN CERTIFICATE-----\n", false},
        // The walk looks past every BEGIN that is no armour to the one that
        // is, on the same line and on later ones.
        ArmourCase{"ArmourAfterABareBegin", "begin here: -----BEGIN RSA PRIVATE KEY-----\nMIIE\n", true},
        ArmourCase{"ArmourOnALaterLine", "-- BEGIN\r\n--BEGIN\n-----BEGIN EC PRIVATE KEY-----\n", true},
        // Armour openings repeated over 64 KiB on one line, with and without
        // the key's words at the end of it.
        ArmourCase{"RepeatedOpeningsStay", repeated("-----BEGIN ", 64 * 1024), false},
        ArmourCase{"RepeatedOpeningsThenAKey", repeated("-----BEGIN ", 64 * 1024, "PRIVATE KEY-----"), true},
        ArmourCase{"RepeatedBareBeginsThenAKey", repeated("BEGIN ", 64 * 1024, "-----BEGIN PRIVATE KEY-----"),
                   true}),
    [](const auto& info) { return info.param.name; });

TEST_F(AuditCall, KeysOnlyForToolsNotOptedIn) {
  std::string args = R"({"password":"hunter2","host":"db1"})";
  auto e = entryFor(Context{}, "host.service_start", args, audit::kFailure, "refused: hunter2 rejected");
  EXPECT_EQ(encodeObject(e.after),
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
  EXPECT_EQ(encodeObject(e.after), "{\"argsDigest\":\"" + sink->Digest(args) +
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
  EXPECT_EQ(encodeObject(argSummary(*sink, c.tool, c.args, optIn)), want);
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
  testsupport::LogCapture log;
  ASSERT_FALSE(sink->Close());
  RecordCall(sink.get(), Context{}, nullptr, "127.0.0.1:9745", optIn, "host.info", "{}",
             std::string(audit::kSuccess), "");
  RecordCall(nullptr, Context{}, nullptr, "127.0.0.1:9745", optIn, "host.info", "{}",
             std::string(audit::kSuccess), "");
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"mcp: AUDIT WRITE FAILED for \"host.info\": audit: trail is closed"});
}

struct LoggedCase {
  std::string name;
  std::string tool, result, reason;
  std::string want;  // the log line's message; empty: none
};

class LoggedCall : public AuditCall, public ::testing::WithParamInterface<LoggedCase> {};

// A failed or denied call says why in the log, trail or no trail, and never
// with its arguments: the secret below is in every call.
TEST_P(LoggedCall, OneLinePerFailedOrDeniedCall) {
  const auto& c = GetParam();
  for (audit::Sink* s : {sink.get(), static_cast<audit::Sink*>(nullptr)}) {
    testsupport::LogCapture log;
    RecordCall(s, Context{}, nullptr, "127.0.0.1:9745", optIn, c.tool, R"({"password":"hunter2"})", c.result,
               c.reason);
    auto got = log.Messages();
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << got.front();
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
    for (const auto& line : log.Lines()) {
      EXPECT_EQ(line.find('\n'), line.size() - 1) << "a line feed inside the line: " << line;
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoggedCall,
    ::testing::Values(
        LoggedCase{"Success", "host.info", "success", "", ""},
        LoggedCase{"Failure", "host.service_start", "failure", "refused: sshd is protected",
                   R"(mcp: tools/call of "host.service_start" failed: "refused: sshd is protected")"},
        LoggedCase{"Denied", "x.y", "denied", "unknown tool",
                   R"(mcp: tools/call of "x.y" denied: "unknown tool")"},
        LoggedCase{"OptedInToo", "cert.import", "failure", "the password does not open this key",
                   R"(mcp: tools/call of "cert.import" failed: "the password does not open this key")"},
        LoggedCase{
            "ForgedLines", "x\n2024/01/01 00:00:00 agentsvc: forged", "denied",
            "unknown tool\r\nmcp: forged too",
            R"(mcp: tools/call of "x\n2024/01/01 00:00:00 agentsvc: forged" denied: "unknown tool\r\nmcp: )"
            R"(forged too")"},
        LoggedCase{"LongNameIsCut", std::string(500, 'n'), "denied", std::string(2000, 'r'),
                   "mcp: tools/call of \"" + std::string(80, 'n') + "\" denied: \"" + std::string(1024, 'r') +
                       "\""}),
    [](const auto& info) { return info.param.name; });

// A name a client made up, far over the line limit and full of line feeds,
// still gets its line, with the name cut like a key.
TEST_F(AuditCall, AHugeUnknownNameStillHasItsLine) {
  std::string name;
  while (name.size() < 540 * 1024) name += "fake.tool\n2024/01/01 00:00:00 mcp: forged\n";
  testsupport::LogCapture log;
  RecordCall(sink.get(), Context{}, nullptr, "127.0.0.1:9745", optIn, name, "{}", std::string(audit::kDenied),
             "unknown tool");
  EXPECT_FALSE(log.Has("AUDIT WRITE FAILED"));
  auto got = dir.Read("audit.jsonl");
  audit::Entry e;
  ASSERT_FALSE(jsonio::Decode(got.substr(0, got.find('\n')), e)) << got.substr(0, 400);
  EXPECT_EQ(e.action, name.substr(0, kMaxAuditedNameBytes) + "...");
  EXPECT_EQ(e.target.id, e.action);
  EXPECT_EQ(e.result, "denied");
  EXPECT_EQ(got.size(), got.find('\n') + 1) << "one line";
}

std::string hexOf(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string findPython() { return testsupport::Program("python3"); }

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
