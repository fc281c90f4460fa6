// What the authority's changes answer when the disk gives way: the
// rollover, the ensure tool and the first-boot job with each flush they
// make failing in turn answer an error only where nothing was changed, and
// otherwise their normal reply (or lines) with a warning; a step that fails
// after something was made leaves the normal reply naming what was made.
// After each run the next start leaves every store whole.
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include "internal/base/made.h"
#include "internal/fsutil/testing/flushfault.h"
#include "pki/authority.h"
#include "pki/cert.h"
#include "pki/checks.h"
#include "testsupport/logcapture.h"
#include "tools/certs/jobs.h"
#include "tools/certs/testing/crash.h"

namespace tools::certs {
namespace {

namespace fs = std::filesystem;
using testing::argsText;
using testing::CrashBench;
using testing::Fixture;
using testing::str;

const std::vector<std::string> kServices = {"quorvane-web", "quorvane-agents"};
// Every certificate the populated authority renews: its services' and one
// it issued.
const std::vector<std::string> kRenewable = {"quorvane-web", "quorvane-agents", "app"};

std::string intermediateOf(const Fixture& f) {
  auto a = pki::Open(f.cd.authorityDir);
  EXPECT_TRUE(a.ok()) << a.error().Text();
  return a.ok() ? pki::Fingerprint(a->Intermediate) : "";
}

// Entry name to the fingerprint of the certificate it holds.
std::map<std::string, std::string> held(const Fixture& f) {
  std::map<std::string, std::string> out;
  for (const auto& name : kRenewable) {
    auto e = f.cd.store.Get(name);
    EXPECT_TRUE(e.ok()) << name << ": " << e.error().Text();
    if (e.ok()) out[name] = pki::Fingerprint(e->Leaf);
  }
  return out;
}

std::set<std::string> warningIDs(const boost::json::value& reply) {
  std::set<std::string> ids;
  if (!reply.as_object().contains("warnings")) return ids;
  for (const auto& w : reply.at("warnings").as_array()) ids.insert(str(w.at("id")));
  return ids;
}

// The certificates a reply lists as renewed are the ones on disk, and the
// others kept what they held before.
void expectRenewalsOnDisk(const boost::json::array& renewals,
                          const std::map<std::string, std::string>& before, const Fixture& f) {
  std::map<std::string, std::string> now = held(f);
  std::set<std::string> listed;
  for (const auto& s : renewals) {
    const std::string entry = str(s.at("entry"));
    if (str(s.at("action")) == "kept") continue;
    listed.insert(entry);
    EXPECT_EQ(now[entry], str(s.at("sha256"))) << entry << " is said renewed, and holds another certificate";
    EXPECT_EQ(str(s.at("previous_sha256")), before.at(entry));
  }
  for (const auto& [entry, fp] : before) {
    if (listed.count(entry) == 0) {
      EXPECT_EQ(now[entry], fp) << entry << " changed, and the reply does not say so";
    }
  }
}

// An error that must have changed nothing says so, and the journal says it
// failed.
void expectUnchangedError(int n, const base::Error& err, const Fixture& f) {
  EXPECT_NE(n, 0) << err.Text();
  EXPECT_TRUE(err.Is(base::ErrUnchanged)) << err.Text();
  EXPECT_EQ(err.Text().find("the change was made"), std::string::npos) << err.Text();
  const std::string line = f.journal.empty() ? "" : f.journal.back();
  EXPECT_NE(line.find("outcome=failed"), std::string::npos) << line;
}

// The log lines written since the last call.
class NewLines {
 public:
  std::vector<std::string> operator()() {
    std::vector<std::string> all = log_.Messages();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())),
                                   all.end());
    seen_ = all.size();
    return fresh;
  }

 private:
  testsupport::LogCapture log_;
  size_t seen_ = 0;
};

// A reply with warnings, journalled done with their text, exactly when a
// flush failed; except that the engine's own record of a reload owed, once
// dropped, is told in the log when its flush fails (the reload it records
// was made, and a record back after a crash only asks its services again).
void expectDone(int n, const boost::json::value& reply, const Fixture& f,
                const std::vector<std::string>& logged) {
  const std::set<std::string> ids = warningIDs(reply);
  const bool recordLogged = std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
    return l.find("the record of the reload owed for ") != std::string::npos &&
           l.find(" was dropped: the change was made, but ") != std::string::npos;
  });
  EXPECT_EQ(!ids.empty() || recordLogged, n != 0);
  for (const auto& id : ids)
    EXPECT_TRUE(id == "unflushed" || id == "unfinished" || id == "left-behind" || id == "left-out" ||
                id == "reload-owed")
        << id;
  const std::string line = f.journal.empty() ? "" : f.journal.back();
  EXPECT_NE(line.find("outcome=done"), std::string::npos) << line;
  EXPECT_EQ(line.find("detail=\"\"") == std::string::npos, !ids.empty()) << line;
}

TEST(AuthorityFlushPoints, RolloverAnswersWhatTheDiskHolds) {
  CrashBench b;
  b.Populate();
  if (HasFatalFailure()) return;
  b.Save();
  const std::string previous = intermediateOf(b.f);
  const std::map<std::string, std::string> before = held(b.f);
  const std::string args = argsText({{"confirm", true}});
  NewLines logged;
  int failed = 0, warned = 0;
  const int points = b.FlushSweep("cert.authority_rollover", args, [&](int n, const auto& r) {
    const std::string current = intermediateOf(b.f);
    const std::vector<std::string> lines = logged();
    if (!r.ok()) {
      ++failed;
      expectUnchangedError(n, r.error(), b.f);
      EXPECT_EQ(current, previous) << "an error, and the intermediate rolled over";
      EXPECT_EQ(held(b.f), before);
      return;
    }
    if (n != 0) ++warned;
    EXPECT_NE(current, previous) << "the reply, and the intermediate as it was";
    EXPECT_EQ(str(r->at("intermediate").at("sha256")), current);
    EXPECT_EQ(str(r->at("previous").at("sha256")), previous);
    expectRenewalsOnDisk(r->at("renewals").as_array(), before, b.f);
    expectDone(n, *r, b.f, lines);
    if (warningIDs(*r).count("unfinished") != 0) {
      // What the warning says finishes it does.
      auto renewed = b.f.call("cert.renew", argsText({{"confirm", true}}));
      ASSERT_TRUE(renewed.ok()) << renewed.error().Text();
      EXPECT_EQ(warningIDs(*renewed), std::set<std::string>{});
    }
  });
  EXPECT_EQ(points, failed + warned);
  EXPECT_GT(warned, 0) << "no flush after the rollover";
}

TEST(AuthorityFlushPoints, EnsureAnswersWhatTheDiskHolds) {
  CrashBench b;
  b.Populate();
  if (HasFatalFailure()) return;
  b.Save();
  const std::map<std::string, std::string> before = held(b.f);
  NewLines logged;
  int failed = 0, warned = 0;
  // A new host name: both service certificates are renewed.
  b.f.hostname = "box2";
  const int points = b.FlushSweep("cert.authority_ensure", "{}", [&](int n, const auto& r) {
    const std::vector<std::string> lines = logged();
    if (!r.ok()) {
      ++failed;
      expectUnchangedError(n, r.error(), b.f);
      EXPECT_EQ(held(b.f), before) << "an error, and a certificate renewed";
      return;
    }
    if (n != 0) ++warned;
    expectRenewalsOnDisk(r->at("report").at("services").as_array(), before, b.f);
    EXPECT_FALSE(r->at("report").as_object().contains("warnings"));
    expectDone(n, *r, b.f, lines);
    // Whatever was left undone, the next call finishes.
    auto again = b.f.call("cert.authority_ensure", "{}");
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(warningIDs(*again), std::set<std::string>{});
    const std::map<std::string, std::string> now = held(b.f);
    for (const auto& entry : kServices) EXPECT_NE(now.at(entry), before.at(entry)) << entry;
  });
  EXPECT_EQ(points, failed + warned);
  EXPECT_GT(warned, 0) << "no flush after a renewal";
}

std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(AuthorityFlushPoints, FirstBootLinesAreTrue) {
  CrashBench b;
  b.Populate();
  if (HasFatalFailure()) return;
  b.Save();
  const std::map<std::string, std::string> before = held(b.f);
  b.f.hostname = "box2";
  int code = 0;
  std::string text;
  int failed = 0, warned = 0;
  const int points = b.FlushSweepOf(
      [] {},
      [&] {
        std::ostringstream out;
        code = ensureAtBoot(out, false, false, b.f.cd);
        text = out.str();
      },
      [&](int n) {
        const std::vector<std::string> lines = linesOf(text);
        EXPECT_EQ(code, n != 0 ? 1 : 0) << text;
        std::set<std::string> once(lines.begin(), lines.end());
        EXPECT_EQ(once.size(), lines.size()) << "a line printed twice:\n" << text;
        const std::map<std::string, std::string> now = held(b.f);
        if (text.starts_with("quorvane-host: certificate authority: ")) {
          ++failed;
          EXPECT_NE(text.find("nothing was changed"), std::string::npos) << text;
          EXPECT_EQ(now, before) << text;
          return;
        }
        if (n != 0) ++warned;
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines[0].starts_with("certificate authority kept: ")) << text;
        // A service line says renewed exactly for the certificates that
        // changed on disk.
        for (const auto& entry : kServices) {
          const bool renewed = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.starts_with("  " + entry + ": renewed (");
          });
          EXPECT_EQ(renewed, now.at(entry) != before.at(entry)) << entry << "\n" << text;
        }
        const auto warnings = std::count_if(
            lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  warning: "); });
        EXPECT_EQ(warnings > 0, n != 0) << text;
      });
  EXPECT_EQ(points, failed + warned);
  EXPECT_GT(warned, 0) << "no flush after a renewal";
}

// A step failing after the run made something: the normal reply, which
// names what was made, and a warning naming the step and what finishes it.
struct LaterStep {
  std::string name;
  std::string tool;
  std::string args;
  std::function<void(Fixture&)> breakStep;
  std::string step;  // how the warning starts
  std::set<std::string> renewed;
  std::string id = "unfinished";  // the warning's
  // What it says finishes the step.
  std::string finish =
      "; what was done before it stands: the next renewal (cert.authority_ensure, cert.renew "
      "or the daily job) finishes it";
};

class LaterSteps : public ::testing::TestWithParam<LaterStep> {};

void garble(const std::string& path) {
  fs::remove(path);
  ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
}

TEST_P(LaterSteps, TheReplyNamesWhatWasMade) {
  const LaterStep& c = GetParam();
  CrashBench b;
  b.Populate();
  if (HasFatalFailure()) return;
  const std::string previous = intermediateOf(b.f);
  const std::map<std::string, std::string> before = held(b.f);
  c.breakStep(b.f);
  if (HasFatalFailure()) return;
  auto r = b.f.call(c.tool, c.args);
  fsutil::testing::FailFileFlush(0);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const bool rollover = c.tool == "cert.authority_rollover";
  if (rollover) {
    EXPECT_NE(intermediateOf(b.f), previous);
    EXPECT_EQ(str(r->at("intermediate").at("sha256")), intermediateOf(b.f));
  }
  const auto& renewals = rollover ? r->at("renewals").as_array() : r->at("report").at("services").as_array();
  expectRenewalsOnDisk(renewals, before, b.f);
  std::set<std::string> renewed;
  for (const auto& s : renewals) {
    if (str(s.at("action")) != "kept") renewed.insert(str(s.at("entry")));
  }
  for (const auto& entry : c.renewed) EXPECT_EQ(renewed.count(entry), 1u) << entry;
  ASSERT_TRUE(r->as_object().contains("warnings"));
  bool named = false;
  for (const auto& w : r->at("warnings").as_array()) {
    if (str(w.at("id")) != c.id) continue;
    const std::string text = str(w.at("message"));
    named = true;
    EXPECT_TRUE(text.starts_with(c.step)) << text;
    EXPECT_TRUE(text.ends_with(c.finish)) << text;
  }
  EXPECT_TRUE(named) << "no warning names the failed step";
  const std::string line = b.f.journal.empty() ? "" : b.f.journal.back();
  EXPECT_NE(line.find("outcome=done"), std::string::npos) << line;
  EXPECT_NE(line.find(c.step), std::string::npos) << line;
}

void publicDirAFile(Fixture& f) {
  fs::remove_all(f.cd.publicDir);
  garble(f.cd.publicDir);
}

INSTANTIATE_TEST_SUITE_P(
    Authority, LaterSteps,
    ::testing::Values(
        LaterStep{"RolloverInstallers",
                  "cert.authority_rollover",
                  argsText({{"confirm", true}}),
                  publicDirAFile,
                  "writing the root's device installers: ",
                  {"quorvane-web", "quorvane-agents", "app"}},
        // The record stays readable, as no renewal runs
        // without it: setting the list numbers aside fails.
        LaterStep{"RolloverLists",
                  "cert.authority_rollover",
                  argsText({{"confirm", true}}),
                  [](Fixture& f) { fsutil::testing::FailFileFlush(1, f.cd.revocationDir); },
                  "making the revocation lists: ",
                  {"quorvane-web", "quorvane-agents", "app"},
                  "unfinished",
                  // An input/output error: the disk is
                  // checked first.
                  "; what was done before it stands: check the disk, then the next renewal "
                  "(cert.authority_ensure, cert.renew or the daily job) finishes it"},
        LaterStep{"RolloverSecondService",
                  "cert.authority_rollover",
                  argsText({{"confirm", true}}),
                  [](Fixture& f) { garble(f.cd.store.Dir + "/quorvane-agents/key.pem"); },
                  "the quorvane-agents certificate: ",
                  // Apart from it, the others are renewed.
                  {"quorvane-web", "app"},
                  "left-out",
                  "; it was left out of this run: the next renewal (the daily job, cert.renew or "
                  "cert.authority_ensure) tries it again"},
        LaterStep{"EnsureInstallers",
                  "cert.authority_ensure",
                  "{}",
                  [](Fixture& f) {
                    f.hostname = "box2";
                    publicDirAFile(f);
                  },
                  "writing the root's device installers: ",
                  {"quorvane-web", "quorvane-agents"}},
        LaterStep{"EnsureSecondService",
                  "cert.authority_ensure",
                  "{}",
                  [](Fixture& f) {
                    f.hostname = "box2";
                    garble(f.cd.store.Dir + "/quorvane-agents/key.pem");
                  },
                  "the quorvane-agents certificate: ",
                  {"quorvane-web"},
                  "left-out",
                  "; it was left out of this run: the next renewal (the daily job, cert.renew or "
                  "cert.authority_ensure) tries it again"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tools::certs
