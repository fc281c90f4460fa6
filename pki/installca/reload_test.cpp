// Renewing the service certificates and reloading a real nginx that serves
// one of them, through a stand-in service(8) in the fake root: nginx's
// status, configuration test and reload act on the test's nginx, the agent
// services are stubs that note their restarts.
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "host/svcrun/svcrun.h"
#include "internal/fsutil/files.h"
#include "pki/certreload/certreload.h"
#include "pki/certstore/usage.h"
#include "pki/checks.h"
#include "pki/installca/testing/machine.h"
#include "testsupport/nginx.h"

namespace installca {
namespace {

using testing::Machine;
using testing::MustEnsure;
using testing::Same;
using testing::WholeSecond;

// The certificate files of an entry that are copied before a refused reload and compared byte for
// byte after it. key.pem is not in the list, so no copy of the key is made.
const std::vector<std::string> kEntryFiles = {"cert.pem", "chain.pem", "fullchain.pem", "meta.json"};

class Reloading : public ::testing::Test {
 protected:
  // The order matters: nginx reads fullchain.pem and key.pem when it starts, so the entries must
  // exist first, and the service script needs the pid file and configuration paths that the Nginx
  // object hands out.
  void SetUp() override {
    MustEnsure(m.config(now));
    m.Mkdir("usr/local/etc/nginx/conf.d");
    // An agent service whose configuration names the agents' certificate.
    m.Write("usr/local/etc/quorvane/relay/config.json",
            R"({"tls_cert": ")" + m.entryFile("quorvane-agents", "fullchain.pem") + "\"}\n");
    for (const char* script : {"nginx", "quorvane_relay"}) {
      m.Write(std::string("usr/local/etc/rc.d/") + script, "#!/bin/sh\n", 0755);
    }
    // The include line lets a test change nginx's configuration by dropping a file into conf.d,
    // without touching the main file.
    nginx = std::make_unique<testsupport::Nginx>(
        m.Sub("usr/local/etc/nginx"), m.entryFile("quorvane-web", "fullchain.pem"),
        m.entryFile("quorvane-web", "key.pem"),
        "  include " + m.Sub("usr/local/etc/nginx/conf.d") + "/*.conf;\n");
    const std::string prefix = nginx->prefix();
    // The script matches service name and command as one word, so "nginx onereload" becomes
    // nginx:onereload and sends HUP. exec makes the exit status of kill or nginx -t that of the
    // script, and kill -0 only asks whether the process exists. A command that matches no case
    // exits 1 instead of passing unnoticed.
    m.Write("usr/sbin/service",
            "#!/bin/sh\n"
            "case \"$1:$2\" in\n"
            "nginx:onestatus) exec kill -0 \"$(cat " +
                nginx->pidFile() +
                ")\" ;;\n"
                "nginx:oneconfigtest) exec /usr/sbin/nginx -t -p " +
                prefix + " -c " + nginx->conf() +
                " ;;\n"
                "nginx:onereload) exec kill -HUP \"$(cat " +
                nginx->pidFile() +
                ")\" ;;\n"
                "quorvane_*:onestatus) exit 0 ;;\n"
                "quorvane_*:onerestart) echo \"$1\" >>" +
                m.Sub("restarts") +
                "; exit 0 ;;\n"
                "*) echo \"no stand-in for $1 $2\"; exit 1 ;;\n"
                "esac\n",
            0755);
    std::string out;
    ASSERT_TRUE(nginx->Start(&out)) << out;
  }

  // Reads the store on disk, so the value changes as soon as an entry is renewed, whether or not
  // nginx has reloaded.
  std::string fingerprint(const std::string& entry) const {
    auto e = certstore::Store{m.storeDir()}.Get(entry);
    EXPECT_TRUE(e.ok()) << e.error().Text();
    return e.ok() ? pki::Fingerprint(e->Leaf) : "";
  }

  // The certificate nginx serves once it serves want, or what it serves
  // after ten seconds of asking.
  std::string servedOnce(const std::string& want) const {
    // kill -HUP returns before nginx has new workers in place, so the old certificate may still be
    // served for a moment after a successful reload.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string served, out;
    for (;;) {
      served = nginx->Served(&out);
      if (served == want || std::chrono::steady_clock::now() > deadline) return served;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Plans the reloads of the changed entries over the fake root's
  // configuration files and runs them, putting snapshots back on failure.
  std::vector<certreload::Outcome> reload(const Report& r,
                                          const std::vector<certstore::Snapshot>& snaps) const {
    const certstore::Store store{m.storeDir()};
    std::map<std::string, std::string> entries;
    // The nginx and agent configurations were written with paths from entryFile, under this same
    // store directory, which lets the plan connect them with the entries.
    for (const auto& name : r.Changed()) entries[name] = store.path(name);
    std::vector<std::string> globs;
    for (const auto& g : certstore::ConfigGlobs()) globs.push_back(m.path() + g);
    auto plan = certreload::Plan(entries, certstore::ConfigScan(globs));
    EXPECT_TRUE(plan.ok()) << plan.error().Text();
    if (!plan.ok()) return {};
    EXPECT_EQ(plan->second, std::vector<std::string>{});
    svcrun::Program program({.Path = m.Sub("usr/sbin/service"), .Dirs = {m.Sub("usr/local/etc/rc.d")}});
    certreload::Options opt{.OwnService = "quorvane_host", .LeaveOwnService = true};
    // Restores just the snapshots whose names are asked for and stops at the first error. A name
    // without a snapshot is passed over, so a test that expects a put-back must hand its snapshot
    // in.
    opt.PutBack = [&](const std::vector<std::string>& names) -> base::Error {
      for (const auto& s : snaps) {
        if (std::find(names.begin(), names.end(), s.Name) == names.end()) continue;
        base::Made made;
        if (base::Error err = store.Restore(s, made)) return err;
      }
      return {};
    };
    return certreload::Run(plan->first, certreload::ServiceRunner(program), opt);
  }

  // Declared before nginx, so that nginx is destroyed first, while the root it runs in still
  // exists.
  Machine m;
  // Fixed once per test: SetUp and the later renewal use the same moment, so a renewal comes from
  // Rollover or Force and not from time passing.
  const base::Time now = WholeSecond(base::Time::Now());
  std::unique_ptr<testsupport::Nginx> nginx;
};

std::vector<std::string> results(const std::vector<certreload::Outcome>& os) {
  std::vector<std::string> out;
  for (const auto& o : os) out.push_back(o.Service + ": " + o.Result);
  return out;
}

TEST_F(Reloading, RenewedCertificateIsServed) {
  const std::string before = fingerprint("quorvane-web");
  ASSERT_EQ(servedOnce(before), before);

  Config c = m.config(now);
  c.Rollover = true;
  const Report r = MustEnsure(c);
  ASSERT_EQ(r.Changed(), (std::vector<std::string>{"quorvane-web", "quorvane-agents"}));
  const std::string after = fingerprint("quorvane-web");
  // Without this the final check could pass with no reload at all, because the old certificate
  // would already match.
  ASSERT_NE(after, before);

  const auto outcomes = reload(r, {});
  EXPECT_EQ(results(outcomes), (std::vector<std::string>{"nginx: reloaded", "quorvane_relay: reloaded"}));
  EXPECT_EQ(servedOnce(after), after);
  // The agent service is reported as reloaded, but this line shows that it was restarted through
  // onerestart, and just once.
  EXPECT_EQ(*fsutil::ReadFile(m.Sub("restarts")), "quorvane_relay\n");
}

TEST_F(Reloading, RefusedConfigurationKeepsTheOldCertificate) {
  const std::string before = fingerprint("quorvane-web");
  ASSERT_EQ(servedOnce(before), before);
  for (const auto& f : kEntryFiles) m.Write("saved/" + f, *fsutil::ReadFile(m.entryFile("quorvane-web", f)));
  // Both the copies and the snapshot have to be taken before the forced renewal overwrites the
  // entry.
  auto snap = certstore::Store{m.storeDir()}.Snapshot("quorvane-web");
  ASSERT_TRUE(snap.ok()) << snap.error().Text();

  Config c = m.config(now);
  c.Force = true;
  c.Name = "quorvane-web";
  const Report r = MustEnsure(c);
  ASSERT_EQ(r.Changed(), std::vector<std::string>{"quorvane-web"});
  ASSERT_NE(fingerprint("quorvane-web"), before);
  // Written only now, because nginx had to start in SetUp with a valid configuration; from here on
  // nginx -t fails.
  m.Write("usr/local/etc/nginx/conf.d/broken.conf", "this is no directive;\n");

  const auto outcomes = reload(r, {*snap});
  ASSERT_EQ(results(outcomes), std::vector<std::string>{"nginx: failed-kept-old"});
  EXPECT_TRUE(outcomes[0].Detail.starts_with("nginx oneconfigtest exited 1: ")) << outcomes[0].Detail;
  EXPECT_TRUE(outcomes[0].Detail.ends_with("; the old certificate is back in place")) << outcomes[0].Detail;
  for (const auto& f : kEntryFiles)
    EXPECT_TRUE(Same(m.entryFile("quorvane-web", f), m.Sub("saved/" + f))) << f;
  std::string out;
  // Asked once, without polling: the old certificate should have been served throughout, so there
  // is no change to wait for.
  EXPECT_EQ(nginx->Served(&out), before) << out;
}

}  // namespace
}  // namespace installca
