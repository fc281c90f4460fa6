// cert.renew and the daily job with each flush they make failing in turn,
// of a directory and of a file: what they answer agrees with the disk (an
// error only where nothing changed, and saying so; a renewal made is named,
// with a warning for what failed after it), each line of the job is printed
// once, and the next start leaves every store whole.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include "internal/base/made.h"
#include "internal/fsutil/files.h"
#include "pki/certstore/store.h"
#include "tools/certs/jobs.h"
#include "tools/certs/renewal.h"
#include "tools/certs/testing/crash.h"

namespace tools::certs {
namespace {

using testing::argsText;
using testing::CrashBench;
using testing::str;
using Flushes = CrashBench::Flushes;

// The PEM text on disk, compared before and after a run to tell whether an entry was renewed. An
// unreadable file gives an empty string, which differs from a PEM read earlier and so counts as a
// change.
std::string certOf(const CrashBench& b, const std::string& entry) {
  auto pem = fsutil::ReadFile(fsutil::Join(b.f.cd.store.path(entry), certstore::kCertFile));
  return pem.ok() ? *pem : "";
}

// A final newline adds no empty line: "a\nb\n" gives a and b. Blank lines in between are kept.
std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct FlushCase {
  std::string name;
  Flushes kind;
};

// Each test below runs once for each kind of flush, so a failure names the kind that broke it.
class RenewFlushes : public ::testing::TestWithParam<FlushCase> {};

// A forced renewal of one certificate the authority issued.
TEST_P(RenewFlushes, TheReplyAgreesWithTheDisk) {
  CrashBench b;
  b.Populate();
  // A fatal assertion inside a helper returns from that helper only, so the test has to stop
  // itself here.
  if (HasFatalFailure()) return;
  b.Save();
  // Read once and compared at every point of the sweep, so each point has to start from the state
  // saved just above.
  const std::string before = certOf(b, "app");
  const std::string args = argsText({{"name", "app"}, {"force", true}, {"confirm", true}});
  base::Result<boost::json::value> reply = boost::json::value();
  int failed = 0, warned = 0;
  // The first lambda makes the call and the second judges it. An n of 0 is the run where no flush
  // fails: neither an error nor a warning is accepted there.
  const int points =
      b.FlushSweepKind([&] { reply = b.f.call("cert.renew", args); },
                     [&](int n) {
                       // The disk decides what happened; the reply and the journal line are then
                       // held against it.
                       const bool renewed = certOf(b, "app") != before;
                       // Calling back() on an empty journal would be undefined; an empty line
                       // instead fails the outcome checks below.
                       const std::string line = b.f.journal.empty() ? "" : b.f.journal.back();
                       if (!reply.ok()) {
                         ++failed;
                         EXPECT_NE(n, 0);
                         EXPECT_FALSE(renewed) << "an error, and app renewed: " << reply.error().Text();
                         // A plain error is not enough: it has to be of the kind that tells the
                         // caller nothing changed.
                         EXPECT_TRUE(reply.error().Is(base::ErrUnchanged)) << reply.error().Text();
                         EXPECT_NE(line.find("outcome=failed"), std::string::npos) << line;
                         return;
                       }
                       const auto& o = reply->as_object();
                       // Stays empty when no row names app, which then counts as not renewed.
                       std::string action;
                       for (const auto& r : o.at("renewals").as_array()) {
                         if (str(r.at("entry")) == "app") action = str(r.at("action"));
                       }
                       // Checked both ways: a renewal the reply hides fails as much as one it
                       // invents.
                       EXPECT_EQ(action == "renewed", renewed) << "the reply says " << action << " of app";
                       EXPECT_NE(line.find("outcome=done"), std::string::npos) << line;
                       const auto& warnings = o.at("warnings").as_array();
                       if (n == 0) {
                         EXPECT_TRUE(renewed);
                         EXPECT_TRUE(warnings.empty()) << boost::json::serialize(warnings);
                         return;
                       }
                       ++warned;
                       EXPECT_FALSE(warnings.empty()) << "a flush failed, and the reply says nothing of it";
                       std::set<std::string> ids;
                       for (const auto& w : warnings) ids.insert(str(w.at("id")));
                       if (!renewed) {
                         // Left out: the reply names why.
                         EXPECT_EQ(ids.count(std::string(kLeftOut.Name())), 1u)
                             << boost::json::serialize(warnings);
                       }
                       // The second call gives neither name nor force, so it has to find the
                       // unfinished work by itself. It must end without warnings and with no
                       // reload owed.
                       if (ids.count(std::string(kUnfinished.Name())) != 0) {
                         // A later step failed: the next renewal
                         // finishes it, the reload owed with it.
                         auto again = b.f.call("cert.renew", R"({"confirm":true})");
                         // A failure here leaves only this lambda, not the whole test.
                         ASSERT_TRUE(again.ok()) << again.error().Text();
                         EXPECT_TRUE(again->at("warnings").as_array().empty())
                             << boost::json::serialize(again->at("warnings"));
                         EXPECT_TRUE(b.f.cd.store.OwedReloads()->empty());
                       }
                     },
                     GetParam().kind);
  // Each failing flush must end either as an error or as a warned success, for example 5 points as
  // 2 errors and 3 warnings. The run with n of 0 adds to neither count.
  EXPECT_EQ(points, failed + warned);
  // Guards against a sweep that passes because it hardly failed anything; the next check also
  // wants a failure that came once the call could no longer answer with an error.
  EXPECT_GT(points, 2);
  EXPECT_GT(warned, 0) << "no flush after the change";
}

// The daily job renewing both service certificates and reloading the
// services in front of them.
TEST_P(RenewFlushes, TheDailyJobsLinesAgreeWithTheDisk) {
  CrashBench b;
  b.Populate();
  if (HasFatalFailure()) return;
  b.Serve(false);
  if (HasFatalFailure()) return;
  b.Save();
  const std::map<std::string, std::string> before = {{"quorvane-web", certOf(b, "quorvane-web")},
                                                     {"quorvane-agents", certOf(b, "quorvane-agents")}};
  std::string out;
  int code = 0;
  const int points =
      b.FlushSweepKind([&] { code = b.RunDaily(&out); },
                     [&](int n) {
                       const std::vector<std::string> lines = linesOf(out);
                       std::set<std::string> seen;
                       // insert gives false in second for a line already seen, so any repeat
                       // within one run's output fails.
                       for (const auto& l : lines)
                         EXPECT_TRUE(seen.insert(l).second) << "printed twice: " << l << "\n" << out;
                       // Matched at the very start of the output, so the same words further down
                       // do not count as a failed run.
                       const bool failedRun = out.starts_with("quorvane-host: certificate renewal: ");
                       if (failedRun) {
                         EXPECT_NE(out.find("nothing was changed"), std::string::npos) << out;
                       }
                       for (const auto& [entry, cert] : before) {
                         const bool renewed = certOf(b, entry) != cert;
                         // The newline and indent tie the match to the start of an entry's own
                         // line, so a warning that mentions the entry is not taken for its
                         // renewal.
                         EXPECT_EQ(out.find("\n  " + entry + ": renewed (") != std::string::npos, renewed)
                             << entry << (renewed ? " renewed" : " kept") << ":\n"
                             << out;
                         // A run reported as failed must have left both certificates alone, not
                         // just one.
                         if (failedRun) {
                           EXPECT_FALSE(renewed) << entry << " renewed, and the job says it failed:\n" << out;
                         }
                       }
                       if (n == 0) {
                         EXPECT_EQ(code, 0) << out;
                         return;
                       }
                       // The exit code is 1 even when both certificates were renewed, as long as
                       // some flush failed.
                       EXPECT_EQ(code, 1) << out;
                       EXPECT_TRUE(failedRun || out.find("\n  warning: ") != std::string::npos)
                           << "a flush failed, and the job says nothing of it:\n"
                           << out;
                     },
                     GetParam().kind);
  EXPECT_GT(points, 2);
}

// The last argument names the instances after the case, as in
// Points/RenewFlushes.TheReplyAgreesWithTheDisk/Files. GoogleTest takes only letters, digits and
// underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Points, RenewFlushes,
                         ::testing::Values(FlushCase{"Directories", Flushes::kDirectories},
                                           FlushCase{"Files", Flushes::kFiles}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tools::certs
