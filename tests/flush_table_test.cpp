// Every state-changing tool, as the agent wires it, with each of its flushes
// failing in turn: one table, one row per tool, one sweep
// (tools/core/testing), which holds each answer and the journal line the
// call wrote to the disk. The ground is one machine under a fake root that
// holds every store at once (the authority and the certificate store with
// entries of each kind, the revocation lists, the trust store with an
// anchor of the base system, rc.conf, the ACME accounts and index, a named
// artifact), the tools registered from the agent's own tables, and the next
// start the agent's own settlers. So whichever tool a row calls, every
// store must be whole after the next start. The ACME rows order from and
// renew at pebble.
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "acme/client/testing/peers.h"
#include "acme/renewal/wiring.h"
#include "cmd/quorvane-host/wiring.h"
#include "host/artifact/artifact.h"
#include "host/artifact/testing/source.h"
#include "host/truststore/cert.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/testing/restarted.h"
#include "pki/authority.h"
#include "pki/files.h"
#include "pki/material.h"
#include "pki/revocation/lists.h"
#include "pki/summary.h"
#include "testsupport/logcapture.h"
#include "testsupport/pki.h"
#include "testsupport/platform.h"
#include "testsupport/tempdir.h"
#include "tools/acme/acme.h"
#include "tools/certs/jobs.h"
#include "tools/certs/testing/crash.h"
#include "tools/core/testing/flushsweep.h"
#include "tools/core/typed.h"
#include "tools/observe/observe.h"

namespace {

namespace json = boost::json;
using tools::certs::testing::argsText;
using tools::certs::testing::str;

// The named artifact's copy on the machine, and what its source serves.
constexpr const char* kArtifact = "usr/local/libexec/quorvane-demo/nested-demo.sh";
constexpr const char* kArtifactOld = "#!/bin/sh\necho old\n";
constexpr const char* kArtifactNew = "#!/bin/sh\necho new\n";

// pebble, started at the first row that meets an ACME server and stopped
// when the table is done. It takes every challenge as answered (the
// answers are still put in the web root and taken away), and an account
// that proved a name once is not asked to again: an order from a fresh
// account answers its challenges, a renewal of what an account ordered
// answers none, so each run of a row takes the same path.
struct Pebble {
  testsupport::TempDir dir;
  std::unique_ptr<acmecert::testing::Pebble> server;
};
std::unique_ptr<Pebble> pebbleRunning;

const acmecert::testing::Pebble& pebble() {
  if (!pebbleRunning) {
    auto p = std::make_unique<Pebble>();
    auto started = acmecert::testing::Pebble::Start(p->dir.path(), {.httpPort = acmecert::testing::FreePort(),
                                                                    .dnsPort = acmecert::testing::FreePort(),
                                                                    .authzReuse = 100,
                                                                    .env = {"PEBBLE_VA_ALWAYS_VALID=1"}});
    if (!started.ok()) {
      // A failure of the row; the skip only ends it here.
      ADD_FAILURE() << "pebble did not start: " << started.error().Text();
      testsupport::SkipTest("pebble did not start");
    }
    p->server = std::move(*started);
    pebbleRunning = std::move(p);
  }
  return *pebbleRunning->server;
}

// The machine every row stands on: the certificate tools' crash bench
// (its fake root, the authority with its service certificates, an issued,
// a revoked, an imported and an ACME entry, the lists) with the rest of the
// stores laid under the same root, and every tool group's table registered
// over the agent's own host adapters.
class Machine {
 public:
  Machine() {
    tools::certcore::certDeps& cd = b.f.cd;
    cd.acme = acmerenewal::acmeAdapters("");
    b.Populate();
    // The trust store holds one anchor of the base system, the fixture's
    // root: its source, its hashed copy and its block in the bundle.
    auto anchor = truststore::Certificate::FromDER(b.f.ca.DER());
    EXPECT_TRUE(anchor.ok());
    if (anchor.ok()) {
      fingerprint = truststore::Fingerprint(*anchor);
      auto hash = truststore::SubjectHash(anchor->RawSubject());
      EXPECT_TRUE(hash.ok());
      b.f.root.File("/usr/share/certs/trusted/test-root.pem", b.f.ca.PEM());
      b.f.root.File("/etc/ssl/certs/" + (hash.ok() ? *hash : std::string("00000000")) + ".0", b.f.ca.PEM());
      b.f.root.File("/etc/ssl/cert.pem", b.f.ca.PEM());
    }
    // rc.conf, a service it does not enable and one it does.
    b.f.root.File("/etc/rc.conf", "nginx_enable=\"NO\"\ndemo_enable=\"YES\"\n");
    for (const char* name : {"nginx", "demo"}) {
      b.f.root.Script(
          std::string("/usr/local/etc/rc.d/") + name,
          std::string("name=") + name + "\nrcvar=" + name + "_enable\necho \"" + name + " $1\"\n");
    }
    // The named artifact's copy, older than its source's.
    b.f.root.File("/" + std::string(kArtifact), kArtifactOld, 0755);
    host = cmd::buildDeps(cmd::defaultHostControl(), identity, [] {
      return domain::HostStamp{"h-1", "box", "h-1/host/i-1"};
    });
    host.logf = [this](const std::string& line) { b.f.journal.push_back(line); };
  }

  tools::certs::testing::CrashBench b;
  cmd::HostDeps host;
  std::string fingerprint;  // the base system's anchor's
  // A root the trust store does not hold.
  testsupport::Cert other = testsupport::Issue({.subject = {{"CN", "Other Root"}}, .serial = 9, .ca = true});
  // What a row's probe compares with: the state before its call.
  std::string before;
  // The artifact's source, once a row syncs it.
  std::unique_ptr<artifact::testing::Source> source;

  // Registers every group's table as the agent does, over the ground as it
  // is laid now (the tools keep a copy of what they are given); the
  // artifacts' table over the source when there is one.
  void wire() {
    reg = std::make_unique<mcp::Registry>();
    for (const auto& table : cmd::toolTables(host, b.f.cd)) ASSERT_FALSE(tools::registerAll(*reg, table));
    if (source) {
      artifact::Catalogue cat = artifact::Builtin();
      cat.Entries[0].Source = source->URL("/nested-demo.sh");
      cat.Options.CAFile = source->CA();
      // The same names: these rows take the place of the built-in ones.
      ASSERT_FALSE(tools::registerAll(*reg, tools::observe::Rows({host, host.facts}, cat)));
    }
    b.Save();
  }

  tools::testing::Answer call(const std::string& tool, const std::string& args) {
    auto r = reg->CallContext(mcp::Context{}, tool, args);
    if (!r) return r.error();
    auto text = r->Encode();
    if (!text) return text.error();
    return json::parse(*text);
  }

  // Whether trust.list trusts the authority of that common name.
  bool trusted(const std::string& cn) {
    auto list = call("trust.list", "{}");
    EXPECT_TRUE(list.ok()) << list.error().Text();
    if (!list.ok()) return false;
    for (const auto& a : list->at("trusted").as_array()) {
      if (str(a.at("certificate").at("common_name")) == cn) return true;
    }
    return false;
  }

  std::string rcConf() const {
    auto text = fsutil::ReadFile(b.f.root.Sub("etc/rc.conf"));
    return text.ok() ? *text : "";
  }

  // The next start: this process counts as a new start of itself, the
  // agent's settlers run, and every store must then be whole.
  void nextStart(const std::string& where) {
    SCOPED_TRACE(where);
    fsutil::testing::TreatAsRestarted();
    {
      testsupport::LogCapture log;
      cmd::settleAtStart(cmd::RuntimeFiles{}, host, b.f.cd);
      // The lists a failed publication left due are issued, and a mark of
      // a revocation a failed flush left undone is made, each told;
      // nothing else is.
      std::vector<std::string> told;
      for (const std::string& line : log.Messages()) {
        if (!line.ends_with(", which was due") && !line.starts_with("host: certificates: marked ")) {
          told.push_back(line);
        }
      }
      EXPECT_EQ(told, std::vector<std::string>{}) << "the next start could not settle everything";
    }
    // The authority, the certificate store, the lists and the ACME index.
    b.CheckNextStart(where);
    // Nothing hidden is left in the other stores.
    const testsupport::FakeRoot& root = b.f.root;
    for (const std::string& dir :
         {std::string("etc"), std::string("etc/ssl"), std::string("etc/ssl/certs"),
          std::string("etc/ssl/untrusted"), std::string("usr/local/share/certs"), fsutil::Dir(kArtifact)}) {
      EXPECT_EQ(testsupport::HiddenNames(root.Sub(dir)), std::vector<std::string>{}) << dir;
    }
    EXPECT_EQ(testsupport::HiddenNames(b.f.cd.acme.accounts.Dir), std::vector<std::string>{});
    // Each store lists its entries.
    auto trust = call("trust.list", "{}");
    EXPECT_TRUE(trust.ok()) << trust.error().Text();
    auto services = host.services->List();
    EXPECT_TRUE(services.ok()) << services.error().Text();
    auto accounts = call("acme.account_list", "{}");
    ASSERT_TRUE(accounts.ok()) << accounts.error().Text();
    EXPECT_TRUE(accounts->at("unreadable").as_array().empty()) << json::serialize(*accounts);
  }

 private:
  static agent::Identity identity() {
    agent::Identity id;
    id.AgentID = "h-1/host/i-1";
    id.SystemID = id.HostID = "h-1";
    id.Hostname = "box";
    id.Service = "host";
    return id;
  }

  std::unique_ptr<mcp::Registry> reg;
};

// One state-changing tool: its ground beyond the machine's, its call, and
// whether its change is on disk.
struct Row {
  std::string name;  // the test's: the tool's, in its letters
  std::string tool;
  std::function<json::object(Machine&)> args;
  std::function<bool(Machine&)> made;
  std::function<void(Machine&)> lay = {};
  std::string again = {};                         // what a repeat's error holds
  std::string unchanged = "nothing was changed";  // what an error says of the machine
  std::string removes = {};                       // the certificate entry the call removes
  // A tool that answers its item's failure in its normal reply: the
  // failure's text, or nullopt when the item was done.
  std::function<std::optional<std::string>(const json::value& reply)> failedItem = {};
  std::vector<std::string> laterSteps = {};  // warnings of a step after the change
  bool journals = true;                      // writes a journal line of each call
  // What every run needs beyond the saved start, made after it is put back.
  std::function<void(Machine&)> eachRun = {};
  // A job in place of a tool (tool is then its flag): runs it with its
  // lines to out, and gives its exit code.
  std::function<int(Machine&, std::ostream& out)> job = {};
  // What else an answer must hold, given what the flush that failed was of
  // ("" with none failing).
  std::function<void(Machine&, const tools::testing::Answer&, const std::string& failedFlush)> alsoHolds = {};
};

// A job's run as the boot script or cron reads it: a job that failed whole
// (exit 1, its first line "quorvane-host: ...") as an error; otherwise its
// lines and exit code as the reply.
tools::testing::Answer jobAnswer(int exit, const std::string& output) {
  if (exit != 0 && output.starts_with("quorvane-host: ")) return base::Error::New(output);
  return json::value(json::object{{"exit", exit}, {"output", output}});
}

// A row is named by its tool in a test's output.
void PrintTo(const Row& row, std::ostream* os) { *os << row.tool; }

class FlushTable : public ::testing::TestWithParam<Row> {
 protected:
  static void TearDownTestSuite() { pebbleRunning.reset(); }
};

TEST_P(FlushTable, TheReplyAgreesWithTheDiskAndTheNextStartLeavesEveryStoreWhole) {
  const Row& row = GetParam();
  Machine m;
  if (HasFatalFailure()) return;
  if (row.lay) row.lay(m);
  if (HasFatalFailure()) return;
  if (!row.removes.empty()) m.b.MayGo(row.removes);
  m.wire();
  if (HasFatalFailure()) return;
  const std::string args = argsText(row.args(m));
  tools::testing::FlushCall c{
      .reset =
          [&] {
            m.b.Reset();
            if (row.eachRun) row.eachRun(m);
            m.b.f.journal.clear();
          },
      .call = [&] { return m.call(row.tool, args); },
      .made = [&] { return row.made(m); },
      .nextStart = [&](const std::string& where) { m.nextStart(where); },
      .unchanged = row.unchanged,
      .failedItem = row.failedItem,
      .again = row.again,
      .laterSteps = row.laterSteps,
  };
  if (row.journals && !row.job) c.journal = [&] { return m.b.f.journal; };
  if (row.job) {
    c.call = [&]() {
      std::ostringstream out;
      const int exit = row.job(m, out);
      return jobAnswer(exit, out.str());
    };
    // A job's lines carry no ids: what could not be flushed or done after
    // a change is told on a warning line.
    c.kinds = false;
    c.tellsUnflushed = [](const json::value& reply) {
      return str(reply.at("output")).find("\n  warning: ") != std::string::npos;
    };
  }
  if (row.alsoHolds) {
    c.alsoHolds = [&](const tools::testing::Answer& a, const std::string& failed) {
      row.alsoHolds(m, a, failed);
    };
  }
  const tools::testing::FlushPoints p = tools::testing::SweepFlushes(c);
  EXPECT_GT(p.dirFlushes + p.fileFlushes, 0) << "the call flushes nothing";
  RecordProperty("flushes", std::to_string(p.dirFlushes) + " directory, " + std::to_string(p.fileFlushes) +
                                " file; " + std::to_string(p.failed) + " failed, " +
                                std::to_string(p.warned) + " warned");
}

bool kept(Machine& m, const std::string& name) { return m.b.f.cd.store.Get(name).ok(); }

// Whether the revocation record holds app's serial under the current
// intermediate.
bool appRecorded(Machine& m) {
  const auto& cd = m.b.f.cd;
  auto app = cd.store.Get("app");
  auto authority = pki::Open(cd.authorityDir);
  if (!app.ok() || !authority.ok()) return false;
  const std::string serial = revocation::NormalSerial(pki::Describe(app->Leaf, {}).Serial);
  const pki::Signer issuer = authority->Signers(base::Time::Now())[0];
  auto record = revocation::Lists{cd.revocationDir, cd.publicDir}.Load();
  return record.ok() && record->Find(serial, issuer.ID) != nullptr;
}

// The serial of an entry's certificate, or "" when it cannot be read.
std::string serialOf(Machine& m, const std::string& name) {
  auto e = m.b.f.cd.store.Get(name);
  return e.ok() ? pki::Describe(e->Leaf, {}).Serial : "";
}

// The serials of the certificates a renewal run may renew, as one text:
// it changes when any of them was renewed.
std::string renewedOf(Machine& m) {
  return serialOf(m, "quorvane-web") + "|" + serialOf(m, "quorvane-agents") + "|" + serialOf(m, "app");
}

// The current intermediate's issuer id, or "" when the authority does not
// open.
std::string intermediateOf(Machine& m) {
  auto a = pki::Open(m.b.f.cd.authorityDir);
  return a.ok() ? pki::IssuerID(a->Intermediate) : "";
}

// The artifact's failure in host.artifact_sync's reply.
std::optional<std::string> artifactFailed(const json::value& reply) {
  const auto& item = reply.at("artifacts").at(0).as_object();
  if (!item.contains("error")) return std::nullopt;
  return str(item.at("error"));
}

// The ACME certificate's failure in cert.renew's reply.
std::optional<std::string> acmeFailed(const json::value& reply) {
  const auto& row = reply.at("acme").at(0).as_object();
  if (str(row.at("action")) != "failed") return std::nullopt;
  return str(row.at("error"));
}

// The ACME tools and renewals of the machine at pebble: its client, the
// web root its answers go to, and its root among those the ACME entries
// chain to.
void atPebble(Machine& m) {
  tools::certcore::certDeps& cd = m.b.f.cd;
  cd.acme.client = acmecert::Client{acmecert::NewHTTP(pebble().caFile())};
  ASSERT_TRUE(cd.acme.webroot.starts_with(m.b.f.root.path())) << cd.acme.webroot;
  ASSERT_FALSE(fsutil::MkdirAll(cd.acme.webroot, 0755));
  auto root = pebble().RootPEM();
  ASSERT_TRUE(root.ok()) << root.error().Text();
  auto certs = pki::ParseCertsPEM(*root);
  ASSERT_TRUE(certs.ok() && !certs->empty());
  m.b.acmeRoots = *certs;
}

// A fresh account at pebble, filed as "pebble": one that has proved no
// name yet.
void newAccount(Machine& m) {
  const tools::certcore::certDeps& cd = m.b.f.cd;
  base::Error err = pebble().RegisterAccount(cd.acme.client, cd.acme.accounts, "pebble");
  ASSERT_FALSE(err) << err.Text();
}

json::object orderArgs(const std::string& name, const std::string& dnsName) {
  return {{"name", name},
          {"provider", "pebble"},
          {"names", json::array{json::string(dnsName)}},
          {"challenge", "http-01"},
          {"confirm", true}};
}

// web-acme, ordered from pebble as acme.order keeps it, and used by
// nothing.
void layWebACME(Machine& m) {
  atPebble(m);
  newAccount(m);
  m.wire();
  auto ordered = m.call("acme.order", argsText(orderArgs("web-acme", "web-acme.test")));
  ASSERT_TRUE(ordered.ok()) << ordered.error().Text();
  m.before = serialOf(m, "web-acme");
}

// The service certificates the daily job renews, each with the stand-in
// service that serves it and its place in renewedOf.
struct Served {
  std::string entry;
  std::string service;
  size_t at;
};
const Served kServed[] = {{"quorvane-web", "nginx", 0}, {"quorvane-agents", "relay", 1}};

// The serial renewedOf held of the entry at place at.
std::string serialIn(const std::string& renewed, size_t at) {
  size_t from = 0;
  for (size_t i = 0; i < at; ++i) from = renewed.find('|', from) + 1;
  return renewed.substr(from, renewed.find('|', from) - from);
}

// The daily job where the flush that failed was of one service
// certificate's own files (its new files being built, or the record of its
// previous ones): that certificate alone is left out and named, the other
// is renewed and its service loads it, and the job fails.
void entriesApart(Machine& m, const tools::testing::Answer& answer, const std::string& failed) {
  const Served* hit = nullptr;
  for (const Served& s : kServed) {
    if (failed.find("/." + s.entry + ".") != std::string::npos) hit = &s;
  }
  if (hit == nullptr) return;
  SCOPED_TRACE(hit->entry + "'s own files failing");
  ASSERT_TRUE(answer.ok()) << "the job failed whole: " << answer.error().Text();
  const std::string out = str(answer->at("output"));
  EXPECT_EQ(answer->at("exit").as_int64(), 1) << out;
  EXPECT_EQ(serialOf(m, hit->entry), serialIn(m.before, hit->at)) << hit->entry << " renewed:\n" << out;
  // Its warning line names it, and what finishes it.
  bool named = false;
  for (size_t at = out.find("\n  warning: "); at != std::string::npos;
       at = out.find("\n  warning: ", at + 1)) {
    const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    named = named || (line.find(" " + hit->entry + " ") != std::string::npos &&
                      line.find("; it was left out of this run: check the disk, then the next renewal") !=
                          std::string::npos);
  }
  EXPECT_TRUE(named) << "no warning line names " << hit->entry << ":\n" << out;
  EXPECT_NE(out.find("\n  " + hit->entry + ": kept (left out of this run, though "), std::string::npos)
      << out;
  for (const Served& s : kServed) {
    if (&s == hit) continue;
    EXPECT_NE(serialOf(m, s.entry), serialIn(m.before, s.at)) << s.entry << " was not renewed:\n" << out;
    auto served = fsutil::ReadFile(m.b.f.root.Sub("var/run/served-" + s.service));
    auto onDisk = fsutil::ReadFile(fsutil::Join(m.b.f.cd.store.path(s.entry), "fullchain.pem"));
    ASSERT_TRUE(served.ok() && onDisk.ok());
    EXPECT_EQ(*served, *onDisk) << s.service << " did not load " << s.entry << "'s renewed certificate:\n"
                                << out;
    EXPECT_NE(out.find("  " + s.entry + ": renewed ("), std::string::npos) << out;
  }
}

json::object byFingerprint(Machine& m) { return {{"fingerprint", m.fingerprint}, {"confirm", true}}; }

void layOther(Machine& m) {
  auto added = m.b.f.call("trust.add", argsText({{"name", "other"}, {"pem", m.other.PEM()}}));
  ASSERT_TRUE(added.ok()) << added.error().Text();
}

void layDistrusted(Machine& m) {
  auto done = m.b.f.call("trust.distrust", argsText(byFingerprint(m)));
  ASSERT_TRUE(done.ok()) << done.error().Text();
}

INSTANTIATE_TEST_SUITE_P(
    Tools, FlushTable,
    ::testing::Values(
        Row{.name = "cert_issue",
            .tool = "cert.issue",
            .args =
                [](Machine&) {
                  return json::object{{"name", "fresh"},
                                      {"purpose", "server"},
                                      {"names", json::array{"fresh.box"}},
                                      {"confirm", true}};
                },
            .made = [](Machine& m) { return kept(m, "fresh"); },
            .again = "kept already"},
        Row{.name = "cert_import",
            .tool = "cert.import",
            .args =
                [](Machine& m) {
                  return json::object{{"name", "ext2"}, {"purpose", "server"}, {"pem", m.b.f.bundle()}};
                },
            .made = [](Machine& m) { return kept(m, "ext2"); },
            .again = "kept already"},
        Row{.name = "cert_delete",
            .tool = "cert.delete",
            .args =
                [](Machine&) {
                  return json::object{{"name", "ext"}, {"confirm", "ext"}};
                },
            .made = [](Machine& m) { return !kept(m, "ext"); },
            .again = "no certificate by that name",
            .removes = "ext"},
        Row{.name = "cert_root_export_offline",
            .tool = "cert.root_export_offline",
            .args =
                [](Machine&) {
                  return json::object{{"password", "correct horse battery"}, {"confirm", true}};
                },
            .made = [](Machine& m) { return !fsutil::Exists(m.b.f.cd.authorityDir + "/root.key"); },
            .again = "the root key is not on this machine already"},
        Row{.name = "cert_renew",
            .tool = "cert.renew",
            .args =
                [](Machine&) {
                  return json::object{{"name", "app"}, {"force", true}, {"confirm", true}};
                },
            .made = [](Machine& m) { return serialOf(m, "app") != m.before; },
            .lay = [](Machine& m) { m.before = serialOf(m, "app"); },
            // A step after the renewal (the lists, a reload) that could not
            // be done.
            .laterSteps = {"unfinished", "lists-unpublished", "lists-unrecorded", "reload-owed"}},
        Row{.name = "cert_authority_ensure",
            .tool = "cert.authority_ensure",
            .args = [](Machine&) { return json::object{}; },
            .made = [](Machine& m) { return renewedOf(m) != m.before; },
            // The host is renamed: the service certificates no longer name
            // it, and the ensure issues them again.
            .lay =
                [](Machine& m) {
                  m.before = renewedOf(m);
                  m.b.f.hostname = "box2";
                },
            // A step after a change made (a certificate, the installers,
            // the lists) that could not be done.
            .laterSteps = {"unfinished", "lists-unpublished", "lists-unrecorded", "left-out", "reload-owed"}},
        Row{.name = "first_boot_job",
            .tool = "-authority-ensure",
            .args = [](Machine&) { return json::object{}; },
            .made = [](Machine& m) { return renewedOf(m) != m.before; },
            // The host is renamed: the service certificates are issued
            // again.
            .lay =
                [](Machine& m) {
                  m.before = renewedOf(m);
                  m.b.f.hostname = "box2";
                },
            .job = [](Machine& m,
                      std::ostream& out) { return tools::certs::ensureAtBoot(out, false, false, m.b.f.cd); }},
        Row{.name = "daily_job",
            .tool = "-authority-renew",
            .args = [](Machine&) { return json::object{}; },
            .made = [](Machine& m) { return renewedOf(m) != m.before; },
            // Services in front of the service certificates, and the host
            // renamed: both are renewed and reloaded.
            .lay =
                [](Machine& m) {
                  m.before = renewedOf(m);
                  m.b.Serve(false);
                  m.b.f.hostname = "box2";
                },
            .job =
                [](Machine& m, std::ostream& out) {
                  std::string lines;
                  const int exit = m.b.RunDaily(&lines);
                  out << lines;
                  return exit;
                },
            .alsoHolds = entriesApart},
        Row{.name = "trust_add",
            .tool = "trust.add",
            .args =
                [](Machine& m) {
                  return json::object{{"name", "other"}, {"pem", m.other.PEM()}};
                },
            .made = [](Machine& m) { return m.trusted("Other Root"); }},
        Row{.name = "trust_remove",
            .tool = "trust.remove",
            .args =
                [](Machine&) {
                  return json::object{{"name", "other"}, {"confirm", "other"}};
                },
            .made = [](Machine& m) { return !m.trusted("Other Root"); },
            .lay = layOther},
        Row{.name = "trust_distrust",
            .tool = "trust.distrust",
            .args = byFingerprint,
            .made = [](Machine& m) { return !m.trusted("Test Root"); },
            .again = "refused: "},
        Row{.name = "trust_undistrust",
            .tool = "trust.undistrust",
            .args = byFingerprint,
            .made = [](Machine& m) { return m.trusted("Test Root"); },
            .lay = layDistrusted},
        Row{.name = "host_service_enable",
            .tool = "host.service_enable",
            .args =
                [](Machine&) {
                  return json::object{{"name", "nginx"}};
                },
            .made = [](Machine& m) { return m.rcConf().find("nginx_enable=\"YES\"") != std::string::npos; }},
        Row{.name = "host_service_disable",
            .tool = "host.service_disable",
            .args =
                [](Machine&) {
                  return json::object{{"name", "demo"}};
                },
            .made = [](Machine& m) { return m.rcConf().find("demo_enable=\"NO\"") != std::string::npos; }},
        Row{.name = "acme_account_register",
            .tool = "acme.account_register",
            .args =
                [](Machine&) {
                  return json::object{{"provider", "custom"},
                                      {"name", "swept"},
                                      {"directory", pebble().Directory()},
                                      {"agree_tos", true},
                                      {"confirm", true}};
                },
            .made = [](Machine& m) { return m.b.f.cd.acme.accounts.Get("swept").ok(); },
            .lay =
                [](Machine& m) {
                  m.b.f.cd.acme.client = acmecert::Client{acmecert::NewHTTP(pebble().caFile())};
                },
            // An account is made at the ACME server before it is kept
            // here: the error says nothing was changed on this machine,
            // and what a repeat does.
            .unchanged = "repeating the call registers another with a new key; nothing was changed"},
        Row{.name = "host_artifact_sync",
            .tool = "host.artifact_sync",
            .args = [](Machine&) { return json::object{}; },
            .made =
                [](Machine& m) {
                  auto copy = fsutil::ReadFile(m.b.f.root.Sub(kArtifact));
                  return copy.ok() && *copy == kArtifactNew;
                },
            .lay =
                [](Machine& m) {
                  m.source = std::make_unique<artifact::testing::Source>();
                  m.source->Serve("nested-demo.sh", kArtifactNew);
                },
            .failedItem = artifactFailed,
            .journals = false},
        Row{.name = "cert_revoke",
            .tool = "cert.revoke",
            .args =
                [](Machine&) {
                  return json::object{{"name", "app"}, {"reason", "keyCompromise"}, {"confirm", true}};
                },
            .made = appRecorded,
            // Once the record holds the serial: the lists issued, their
            // record kept, the entry marked.
            .laterSteps = {"lists-unpublished", "lists-unrecorded", "unmarked"}},
        Row{.name = "acme_order",
            .tool = "acme.order",
            .args = [](Machine&) { return orderArgs("ordered", "ordered.test"); },
            .made = [](Machine& m) { return kept(m, "ordered"); },
            .lay =
                [](Machine& m) {
                  atPebble(m);
                  newAccount(m);
                },
            .again = "kept already",
            // After the certificate is kept: the index the admin site reads.
            .laterSteps = {"index"},
            // Each order answers its challenge: from an account that has
            // proved no name.
            .eachRun = newAccount},
        Row{.name = "cert_renew_acme",
            .tool = "cert.renew",
            .args =
                [](Machine&) {
                  return json::object{{"name", "web-acme"}, {"force", true}, {"confirm", true}};
                },
            .made = [](Machine& m) { return serialOf(m, "web-acme") != m.before; },
            .lay = layWebACME,
            // The renewal fails before its change, and its row says so.
            .failedItem = acmeFailed,
            // After the certificate is replaced: its reloads, the index.
            .laterSteps = {"unfinished", "index"}},
        Row{.name = "cert_authority_rollover",
            .tool = "cert.authority_rollover",
            .args =
                [](Machine&) {
                  return json::object{{"confirm", true}};
                },
            .made = [](Machine& m) { return intermediateOf(m) != m.before; },
            .lay = [](Machine& m) { m.before = intermediateOf(m); },
            .laterSteps = {"unfinished", "lists-unpublished", "lists-unrecorded", "left-out",
                           "reload-owed"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
