// A revoked master never moves the fleet term: its certificate, made by the
// openssl command, is refused at the handshake once its authority's list,
// or the list of the authority above that one, revokes it, and on the
// connection it kept open from before; the term it raised while it was good
// stays where it was. A list the folder holds only as a link is named in
// the log and not read, and so is one swapped for a pipe or a link after
// the folder was looked at. A list naming its issuer in another string
// type or letter case is that issuer's all the same.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "crlcheck/checker.h"
#include "crlcheck/testing/beforeopen.h"
#include "fleet/fence.h"
#include "fleet/gate.h"
#include "testsupport/logcapture.h"
#include "testsupport/mcpserver.h"
#include "testsupport/opensslpki.h"
#include "testsupport/pipe.h"
#include "testsupport/pki.h"
#include "testsupport/tempdir.h"

namespace fleet {
namespace {

using testsupport::Client;
using testsupport::TestServer;

const std::string kEcho =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test.echo","arguments":{"a":1}}})";

testsupport::Headers claim(int term, const std::string& master) {
  return {{"Authorization", std::string("Bearer ") + TestServer::kToken},
          {"Content-Type", "application/json"},
          {"Quorvane-Fleet-Term", std::to_string(term)},
          {"Quorvane-Fleet-Master", master}};
}

// The agent serving TLS with a term fence, the masters' authority and a
// folder of lists; its own certificate comes from pki's "agent" root.
struct Agent {
  testsupport::OpenSSLPKI& pki;
  testsupport::TempDir dir;
  const std::string lists = dir.Sub("lists");
  std::shared_ptr<TermFence> fence;
  std::unique_ptr<TestServer> server;
  std::string kept;  // where the lists in force are kept; empty: nowhere

  explicit Agent(testsupport::OpenSSLPKI& p) : pki(p) {
    std::filesystem::create_directories(lists);
    pki.Root("agent", "Agent CA");
    pki.Issue(
        {.name = "srv", .issuer = "agent", .subject = "/CN=agent-one", .serial = 2, .eku = "serverAuth"});
  }
  void Serve(const std::string& mastersFile) {
    auto f = OpenTermFence(dir.Sub("fence/host.json"));
    ASSERT_TRUE(f.ok()) << f.error().Text();
    fence = *f;
    server = std::make_unique<TestServer>([&](mcp::ServerSettings& s, mcp::ServerParts& p) {
      s.http.tlsCertFile = pki.crt("srv");
      s.http.tlsKeyFile = pki.key("srv");
      s.http.clientCRLDir = lists;
      s.http.clientCRLKeptDir = kept;
      p.fleet = std::make_shared<Gate>(fence, GateSettings{mastersFile, false});
    });
    ASSERT_FALSE(server->listenError()) << server->listenError().Text();
  }
  // Writes issuer's list beside the folder and renames it in as name, so
  // the poller never reads half a file; a serving agent reads it at once.
  void Publish(const std::string& issuer, const std::string& name) {
    pki.CRL(issuer, dir.Sub(name + ".new"));
    moveIn(name);
  }
  // The same with a list another library made.
  void Drop(const std::string& name, const std::string& list) {
    dir.Write(name + ".new", list);
    moveIn(name);
  }
  void moveIn(const std::string& name) {
    std::filesystem::rename(dir.Sub(name + ".new"), lists + "/" + name);
    Refresh();
  }
  // The agent reads the folder now, not at its poller's next look (until
  // then a revoked master's call still runs, and raises the term, as a
  // master in good standing would).
  void Refresh() const {
    if (server) server->server().ClientCRL()->Refresh();
  }
  std::unique_ptr<Client> Connect(const std::string& name) const {
    return std::make_unique<Client>(server->addr(), pki.as(name));
  }
  uint64_t term() const { return fence->State().term; }
};

TEST(Revocation, ARevokedMasterWithoutAListNeverRaisesTheTerm) {
  testsupport::OpenSSLPKI pki;
  pki.Root("masters", "Fleet Masters CA");
  pki.Issue(
      {.name = "m2", .issuer = "masters", .subject = "/OU=master/CN=m2", .serial = 0x1002, .withDP = false});
  Agent agent(pki);
  pki.CRL("masters", agent.lists + "/masters.crl");
  ASSERT_NO_FATAL_FAILURE(agent.Serve(pki.crt("masters")));

  auto open = agent.Connect("m2");
  auto r = open->Do("POST", "/mcp/message", claim(7, "m2"), kEcho);
  ASSERT_EQ(r.status, 200);
  ASSERT_NE(r.body.find(R"(\"a\":1)"), std::string::npos) << r.body;
  EXPECT_EQ(agent.term(), 7u);

  pki.Revoke("masters", "m2");
  agent.Publish("masters", "masters.crl");
  r = open->Do("POST", "/mcp/message", claim(8, "m2"), kEcho);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("client_certificate_revoked"), std::string::npos) << r.body;
  EXPECT_EQ(agent.term(), 7u) << "the refused call raised the term";

  auto fresh = agent.Connect("m2");
  EXPECT_EQ(fresh->Do("POST", "/mcp/message", claim(9, "m2"), kEcho).status, 0);
  EXPECT_EQ(agent.term(), 7u) << "a refused master records no term";
}

// A master's certificate is judged once for its connection: its handshake's
// verdict answers each of the connection's calls, and the fleet gate reads
// the master from the chain the handshake verified. Only a new reading of
// the lists has it judged again, once, at the connection's next call; a
// list that revokes it then refuses that call.
TEST(Revocation, AMastersCertificateIsJudgedOncePerConnectionAndReading) {
  testsupport::OpenSSLPKI pki;
  pki.Root("masters", "Fleet Masters CA");
  pki.Issue({.name = "m1", .issuer = "masters", .subject = "/OU=master/CN=m1", .serial = 0x1001});
  Agent agent(pki);
  pki.CRL("masters", agent.lists + "/masters.crl");
  ASSERT_NO_FATAL_FAILURE(agent.Serve(pki.crt("masters")));
  auto checker = agent.server->server().ClientCRL();
  auto judged = [&] { return checker->GetStatus().Judged; };
  const uint64_t before = judged();

  int term = 0;
  auto call = [&](Client& c) { return c.Do("POST", "/mcp/message", claim(++term, "m1"), kEcho).status; };
  auto a = agent.Connect("m1");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(call(*a), 200);
  EXPECT_EQ(judged(), before + 1) << "judged again on a call of the same connection";
  auto b = agent.Connect("m1");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(call(*b), 200);
  EXPECT_EQ(judged(), before + 2);
  EXPECT_EQ(agent.term(), 10u) << "the gate did not read the master from the verified chain";

  // The same lists read anew (the poller, finding the folder unchanged,
  // reads nothing meanwhile): each connection's next call judges again,
  // once.
  checker->Reload();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(call(*a), 200);
  EXPECT_EQ(judged(), before + 3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(call(*b), 200);
  EXPECT_EQ(judged(), before + 4);

  pki.Revoke("masters", "m1");
  agent.Publish("masters", "masters.crl");
  EXPECT_EQ(call(*a), 403);
  EXPECT_EQ(call(*b), 403);
  EXPECT_EQ(agent.term(), 16u) << "a refused master's call raised the term";
}

// An authority between the masters and the root is judged by the root's
// list: once the root revokes it, the masters it issued are refused at the
// handshake and on the connection they kept open, and never move the term.
// A master under another authority of the same root is still admitted, and
// so is one under an authority whose root keeps no list in the folder.
TEST(Revocation, ARevokedIntermediateStopsTheMastersItIssued) {
  testsupport::OpenSSLPKI pki;
  pki.Root("root", "Fleet Root CA");
  pki.Intermediate("revoked", "Fleet Masters CA", "root");
  pki.Intermediate("good", "Fleet Masters CA 2", "root");
  pki.Root("other", "Other Root CA");
  pki.Intermediate("lone", "Lone Masters CA", "other");
  pki.Issue({.name = "m1", .issuer = "revoked", .subject = "/OU=master/CN=m1", .serial = 0x1001});
  pki.Issue({.name = "m2", .issuer = "good", .subject = "/OU=master/CN=m2", .serial = 0x1002});
  pki.Issue({.name = "m3", .issuer = "lone", .subject = "/OU=master/CN=m3", .serial = 0x1003});
  Agent agent(pki);
  agent.dir.Write("masters.pem", pki.dir().Read("root.crt") + pki.dir().Read("other.crt"));
  // Every master names a list, and each authority's list is there; of the
  // roots, only the fleet's keeps one.
  for (const char* ca : {"revoked", "good", "lone", "root"}) agent.Publish(ca, std::string(ca) + ".crl");
  testsupport::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(agent.Serve(agent.dir.Sub("masters.pem")));

  auto open = agent.Connect("m1");
  ASSERT_EQ(open->Do("POST", "/mcp/message", claim(7, "m1"), kEcho).status, 200);
  EXPECT_EQ(agent.term(), 7u);

  pki.Revoke("root", "revoked");
  agent.Publish("root", "root.crl");
  const testsupport::Headers plain{{"Authorization", std::string("Bearer ") + TestServer::kToken},
                                   {"Content-Type", "application/json"}};
  auto r = open->Do("POST", "/mcp/message", plain, kEcho);
  EXPECT_EQ(r.status, 403);
  std::string hex = pki.Run({"x509", "-in", "revoked.crt", "-noout", "-serial"});
  const std::string serial = std::to_string(std::stoull(hex.substr(hex.find('=') + 1), nullptr, 16));
  const std::string why = "the authority Fleet Masters CA above the certificate (serial " + serial +
                          ") was revoked by Fleet Root CA at ";
  EXPECT_EQ(r.body.rfind(R"({"error":"client_certificate_revoked","reason":")" + why, 0), 0u) << r.body;

  auto fresh = agent.Connect("m1");
  EXPECT_EQ(fresh->Do("POST", "/mcp/message", claim(8, "m1"), kEcho).status, 0);
  EXPECT_TRUE(log.WaitFor("client certificate \"m1\" (serial 4097): " + why));
  EXPECT_EQ(agent.term(), 7u) << "a master under a revoked authority records no term";

  auto good = agent.Connect("m2");
  r = good->Do("POST", "/mcp/message", claim(8, "m2"), kEcho);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"(\"a\":1)"), std::string::npos) << r.body;
  EXPECT_EQ(agent.term(), 8u);
  auto lone = agent.Connect("m3");
  EXPECT_EQ(lone->Do("POST", "/mcp/message", claim(9, "m3"), kEcho).status, 200);
  EXPECT_EQ(agent.term(), 9u);
}

// A list given as a link is not read, and the log says so from the start:
// the master it revokes is still admitted until the list is copied in.
TEST(Revocation, AListGivenAsALinkIsNamedAndNotRead) {
  testsupport::OpenSSLPKI pki;
  pki.Root("masters", "Fleet Masters CA");
  pki.Issue(
      {.name = "ma", .issuer = "masters", .subject = "/OU=master/CN=ma", .serial = 0x1001, .withDP = false});
  pki.Revoke("masters", "ma");
  Agent agent(pki);
  pki.CRL("masters", agent.dir.Sub("current.crl"));
  std::filesystem::create_symlink(agent.dir.Sub("current.crl"), agent.lists + "/fleet.pem");
  testsupport::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(agent.Serve(pki.crt("masters")));
  EXPECT_TRUE(log.Has("mcp: client certificates are checked against the revocation lists in " + agent.lists +
                      " (0 lists read, grace one day)"));
  EXPECT_TRUE(log.Has("crlcheck: " + agent.lists +
                      "/fleet.pem is not used: links are not followed; copy the list into the folder"));

  EXPECT_EQ(agent.Connect("ma")->Do("POST", "/mcp/message", claim(30, "ma"), kEcho).status, 200);
  EXPECT_EQ(agent.term(), 30u);

  // Copied in, the list is read at the next look, and the master is refused.
  auto open = agent.Connect("ma");
  ASSERT_EQ(open->Do("POST", "/mcp/message", claim(31, "ma"), kEcho).status, 200);
  std::filesystem::copy_file(agent.dir.Sub("current.crl"), agent.dir.Sub("fleet.pem.new"));
  std::filesystem::rename(agent.dir.Sub("fleet.pem.new"), agent.lists + "/fleet.pem");
  agent.Refresh();
  auto r = open->Do("POST", "/mcp/message", claim(32, "ma"), kEcho);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("client_certificate_revoked"), std::string::npos) << r.body;
  EXPECT_EQ(agent.Connect("ma")->Do("POST", "/mcp/message", claim(40, "ma"), kEcho).status, 0);
  EXPECT_EQ(agent.term(), 31u) << "a refused master records no term";
  auto lines = log.Messages();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("fleet.pem is not used") != std::string::npos; }),
            1)
      << "the link is named once, not at every look";
}

// The root "Fleet Root CA" (a UTF8String in its certificate, as the openssl
// command writes it) revokes the intermediate by a list that its own key
// signed but that writes the root's name otherwise, byte for byte as
// another library may: in another string type, in other letter case. It is
// the root's list all the same, as openssl verify takes it: the masters
// under that intermediate are refused at the handshake and on the
// connection they kept open, and never move the term. A list naming
// another issuer, though the root's key signed it, revokes nothing.
struct RootNamed {
  std::string name;
  std::vector<testsupport::NameEntry> issuer;
  bool revokes;
  friend void PrintTo(const RootNamed& r, std::ostream* os) { *os << r.name; }
};

class ARootListNamedOtherwise : public ::testing::TestWithParam<RootNamed> {};

TEST_P(ARootListNamedOtherwise, JudgesTheMastersUnderItsIntermediate) {
  const RootNamed& row = GetParam();
  testsupport::OpenSSLPKI pki;
  pki.Root("root", "Fleet Root CA");
  pki.Intermediate("inter", "Fleet Masters CA", "root");
  pki.Issue({.name = "m1", .issuer = "inter", .subject = "/OU=master/CN=m1", .serial = 0x1001});
  Agent agent(pki);
  agent.Publish("inter", "inter.crl");
  ASSERT_NO_FATAL_FAILURE(agent.Serve(pki.crt("root")));
  auto open = agent.Connect("m1");
  ASSERT_EQ(open->Do("POST", "/mcp/message", claim(7, "m1"), kEcho).status, 200);
  ASSERT_EQ(agent.term(), 7u);

  testsupport::Cert root = testsupport::ReadCertAndKey(pki.crt("root"), pki.key("root"));
  ASSERT_TRUE(root.cert && root.key);
  auto inter = testsupport::ReadCert(pki.crt("inter"));
  ASSERT_TRUE(inter);
  const long serial = ASN1_INTEGER_get(X509_get0_serialNumber(inter.get()));
  agent.Drop("root.crl",
             testsupport::ToPEM("X509 CRL", testsupport::MakeCRL(root, {.revoked = {{serial, base::Time::Now()}},
                                                                       .issuer = row.issuer})));
  auto r = open->Do("POST", "/mcp/message", claim(8, "m1"), kEcho);
  if (!row.revokes) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(agent.term(), 8u);
    return;
  }
  EXPECT_EQ(r.status, 403);
  const std::string why = "the authority Fleet Masters CA above the certificate (serial " + std::to_string(serial) +
                          ") was revoked by Fleet Root CA at ";
  EXPECT_EQ(r.body.rfind(R"({"error":"client_certificate_revoked","reason":")" + why, 0), 0u) << r.body;
  EXPECT_EQ(agent.Connect("m1")->Do("POST", "/mcp/message", claim(9, "m1"), kEcho).status, 0);
  EXPECT_EQ(agent.term(), 7u) << "a master under a revoked authority raised the term";
}

INSTANTIATE_TEST_SUITE_P(
    Revocation, ARootListNamedOtherwise,
    ::testing::Values(
        RootNamed{"printableString", {{NID_commonName, "Fleet Root CA", V_ASN1_PRINTABLESTRING}}, true},
        RootNamed{"upperCase", {{NID_commonName, "FLEET ROOT CA"}}, true},
        RootNamed{"printableUpperCase", {{NID_commonName, "FLEET ROOT CA", V_ASN1_PRINTABLESTRING}}, true},
        RootNamed{"anotherIssuer", {{NID_commonName, "Fleet Root CA 2"}}, false}),
    [](const ::testing::TestParamInfo<RootNamed>& i) { return i.param.name; });

// The masters' list swapped, after the checker looked at the folder and
// before it opened the file, for a named pipe (with no writer, whose
// opening would wait for one; or holding a list that revokes the master,
// whose reading would wait for the end) or for a link to that list: the
// checker neither waits on it nor reads it, the log names it and says the
// list read from it before still stands, and the master, whom that list
// did not revoke, is still admitted; a list dropped in afterwards takes
// effect at the next look.
enum class Swap { kPipe, kPipeHoldingAList, kLink };

struct Swapped {
  std::string name;
  Swap swap;
  std::string why;
  friend void PrintTo(const Swapped& s, std::ostream* os) { *os << s.name; }
};

class AListSwappedAfterTheLook : public ::testing::TestWithParam<Swapped> {};

TEST_P(AListSwappedAfterTheLook, IsNeitherWaitedOnNorRead) {
  const Swapped& row = GetParam();
  testsupport::OpenSSLPKI pki;
  pki.Root("masters", "Fleet Masters CA");
  pki.Issue(
      {.name = "m1", .issuer = "masters", .subject = "/OU=master/CN=m1", .serial = 0x1001, .withDP = false});
  Agent agent(pki);
  pki.CRL("masters", agent.lists + "/masters.crl");
  testsupport::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(agent.Serve(pki.crt("masters")));
  auto open = agent.Connect("m1");
  ASSERT_EQ(open->Do("POST", "/mcp/message", claim(7, "m1"), kEcho).status, 200);

  pki.Revoke("masters", "m1");
  pki.CRL("masters", agent.dir.Sub("revoking.crl"));
  const std::string path = agent.lists + "/masters.crl";
  testsupport::PipeInPlace pipe(path, row.swap == Swap::kPipeHoldingAList ? agent.dir.Read("revoking.crl") : "");
  // Only the reading this test asks for swaps the file; the agent's own
  // poller may look at the folder meanwhile, and finds what is there.
  std::atomic<std::thread::id> reader{};
  std::atomic<int> swaps{0};
  auto before = crlcheck::testing::BeforeOpen([&](const std::string& opened) {
    if (opened != path || std::this_thread::get_id() != reader.load() || swaps++ > 0) return;
    if (row.swap != Swap::kLink) {
      pipe.Put();
      return;
    }
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(agent.dir.Sub("revoking.crl").c_str(), path.c_str()), 0);
  });
  EXPECT_TRUE(pipe.Finishes([&] {
    reader = std::this_thread::get_id();
    agent.server->server().ClientCRL()->Reload();
  })) << "the checker waited on the pipe";
  crlcheck::testing::BeforeOpen(before);
  ASSERT_EQ(swaps, 1);
  EXPECT_TRUE(
      log.Has("crlcheck: " + path + " is not used: " + row.why +
              "; the list read from it before (issued by \"Fleet Masters CA\", number 1) stays in force "
              "until the file holds a list of that issuer no older than it, or is removed"));
  auto r = open->Do("POST", "/mcp/message", claim(8, "m1"), kEcho);
  EXPECT_EQ(r.status, 200) << "the list the swap put there was read: " << r.body;
  EXPECT_EQ(agent.term(), 8u);

  agent.Publish("masters", "masters.crl");
  r = open->Do("POST", "/mcp/message", claim(9, "m1"), kEcho);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("client_certificate_revoked"), std::string::npos) << r.body;
  EXPECT_EQ(agent.Connect("m1")->Do("POST", "/mcp/message", claim(10, "m1"), kEcho).status, 0);
  EXPECT_EQ(agent.term(), 8u) << "a refused master records no term";
}

INSTANTIATE_TEST_SUITE_P(
    Revocation, AListSwappedAfterTheLook,
    ::testing::Values(Swapped{"pipe", Swap::kPipe, "a named pipe; only regular files are read"},
                      Swapped{"pipeHoldingAList", Swap::kPipeHoldingAList, "a named pipe; only regular files are read"},
                      Swapped{"link", Swap::kLink, "links are not followed; copy the list into the folder"}),
    [](const ::testing::TestParamInfo<Swapped>& i) { return i.param.name; });

// The root's list revoking master m1, replaced in its file (renamed in, as
// a download tool does) by a list another key signed under the root's
// name, the root's own older list, another fleet's list, a named pipe or
// junk, while the agent serves and across its restart with it in place: m1
// is refused at the handshake and never moves the term, a newer list of the
// root still takes effect at the next look, and removing the file ends its
// list.
enum class Worse { kAnotherKey, kOlderNumber, kAnotherIssuer, kNonFile, kJunk };

struct WorseRow {
  std::string name;
  Worse worse;
  friend void PrintTo(const WorseRow& w, std::ostream* os) { *os << w.name; }
};

class AWorseListInItsPlace : public ::testing::TestWithParam<std::tuple<WorseRow, bool>> {};

TEST_P(AWorseListInItsPlace, NeverReadmitsTheRevokedMaster) {
  const WorseRow& row = std::get<0>(GetParam());
  const bool restart = std::get<1>(GetParam());
  testsupport::OpenSSLPKI pki;
  pki.Root("root", "Fleet Root CA");
  pki.Root("forger", "Fleet Root CA");
  pki.Root("other", "Other Root CA");
  pki.Issue({.name = "m1", .issuer = "root", .subject = "/OU=master/CN=m1", .serial = 0x1001, .withDP = false});
  pki.Issue({.name = "m2", .issuer = "root", .subject = "/OU=master/CN=m2", .serial = 0x1002, .withDP = false});
  Agent agent(pki);
  agent.kept = agent.dir.Sub("kept");
  agent.dir.Write("masters.pem", pki.dir().Read("root.crt") + pki.dir().Read("other.crt"));
  pki.CRL("root", agent.dir.Sub("older.crl"));  // number 1, revoking nothing
  pki.Revoke("root", "m1");
  agent.Publish("root", "root.crl");  // number 2, revoking m1
  ASSERT_NO_FATAL_FAILURE(agent.Serve(agent.dir.Sub("masters.pem")));
  int term = 0;
  auto call = [&](const std::string& master) {
    return agent.Connect(master)->Do("POST", "/mcp/message", claim(++term, master), kEcho).status;
  };
  ASSERT_EQ(call("m1"), 0);
  ASSERT_EQ(call("m2"), 200);

  const std::string path = agent.lists + "/root.crl";
  switch (row.worse) {
    case Worse::kAnotherKey:
      pki.CRL("forger", agent.dir.Sub("root.crl.new"), "", "", 5);
      agent.moveIn("root.crl");
      break;
    case Worse::kOlderNumber:
      std::filesystem::rename(agent.dir.Sub("older.crl"), agent.dir.Sub("root.crl.new"));
      agent.moveIn("root.crl");
      break;
    case Worse::kAnotherIssuer:
      pki.CRL("other", agent.dir.Sub("root.crl.new"), "", "", 5);
      agent.moveIn("root.crl");
      break;
    case Worse::kNonFile:
      std::filesystem::remove(path);
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      agent.Refresh();
      break;
    case Worse::kJunk:
      agent.Drop("root.crl", "not a list");
      break;
  }
  if (restart) {
    agent.server.reset();
    ASSERT_NO_FATAL_FAILURE(agent.Serve(agent.dir.Sub("masters.pem")));
  }
  EXPECT_EQ(call("m2"), 200);
  EXPECT_EQ(call("m1"), 0) << "the revoked master was admitted";
  EXPECT_EQ(agent.term(), static_cast<uint64_t>(term - 1)) << "the revoked master moved the term";

  if (row.worse == Worse::kNonFile) std::filesystem::remove(path);
  pki.Revoke("root", "m2");
  agent.Publish("root", "root.crl");
  EXPECT_EQ(call("m2"), 0) << "a newer list did not take effect";
  EXPECT_EQ(call("m1"), 0);

  std::filesystem::remove(path);
  agent.Refresh();
  EXPECT_EQ(call("m1"), 200) << "the removed file's list still counts";
}

INSTANTIATE_TEST_SUITE_P(
    Revocation, AWorseListInItsPlace,
    ::testing::Combine(::testing::Values(WorseRow{"anotherKey", Worse::kAnotherKey},
                                         WorseRow{"olderNumber", Worse::kOlderNumber},
                                         WorseRow{"anotherIssuer", Worse::kAnotherIssuer},
                                         WorseRow{"nonFile", Worse::kNonFile}, WorseRow{"junk", Worse::kJunk}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<WorseRow, bool>>& i) {
      return std::get<0>(i.param).name + (std::get<1>(i.param) ? "AcrossARestart" : "WhileServing");
    });

}  // namespace
}  // namespace fleet
