// A key revoked is never certified again. cert.revoke of a certificate the
// authority issued is stopped at each step (killed at each file change, or
// with each flush of a directory or a file failing), and then the host's
// names change, so every renewal would issue the certificate again; each
// way a certificate is issued for a stored entry runs next: the daily job,
// cert.authority_rollover, cert.authority_ensure, cert.renew of it, forced,
// and the first-boot job. Wherever the revocation was recorded, none
// certifies the revoked key, and after the next start the entry shows
// revoked, at the time the record holds.
#include <functional>
#include <ostream>
#include <sstream>

#include <boost/json/value.hpp>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "pki/certstore/store.h"
#include "pki/checks.h"
#include "pki/revocation/lists.h"
#include "tools/certs/jobs.h"
#include "tools/certs/testing/crash.h"

namespace tools::certs {
namespace {

using testing::argsText;
using testing::CrashBench;
using testing::str;

// What follows the interrupted revocation: its own failure, if any.
struct FollowUp {
  std::string name;
  std::function<std::string(CrashBench&)> run;
  friend void PrintTo(const FollowUp& f, std::ostream* os) { *os << f.name; }
};

std::string callError(CrashBench& b, const std::string& tool, const std::string& args) {
  auto r = b.f.call(tool, args);
  return r.ok() ? "" : r.error().Text();
}

const std::vector<FollowUp>& followUps() {
  static const std::vector<FollowUp> all = {
      {"Daily",
       [](CrashBench& b) {
         std::string out;
         return b.RunDaily(&out) == 0 ? "" : out;
       }},
      {"Rollover", [](CrashBench& b) { return callError(b, "cert.authority_rollover", R"({"confirm":true})"); }},
      {"Ensure", [](CrashBench& b) { return callError(b, "cert.authority_ensure", "{}"); }},
      {"RenewForced",
       [](CrashBench& b) {
         return callError(b, "cert.renew", argsText({{"name", "app"}, {"force", true}, {"confirm", true}}));
       }},
      {"FirstBoot",
       [](CrashBench& b) {
         std::ostringstream out;
         return ensureAtBoot(out, true, false, b.f.cd) == 0 ? "" : out.str();
       }},
  };
  return all;
}

enum class Stop { kKilled, kDirFlushFails, kFileFlushFails };

const char* nameOf(Stop s) {
  return s == Stop::kKilled ? "Killed" : s == Stop::kDirFlushFails ? "DirFlushFails" : "FileFlushFails";
}
void PrintTo(Stop s, std::ostream* os) { *os << nameOf(s); }

class RevokedKey : public ::testing::TestWithParam<std::tuple<FollowUp, Stop>> {};

TEST_P(RevokedKey, IsNeverCertifiedAgain) {
  const FollowUp& follow = std::get<0>(GetParam());
  const Stop stop = std::get<1>(GetParam());
  CrashBench b;
  b.Populate();
  if (HasFatalFailure()) return;
  if (follow.name == "Daily") {
    b.Serve(false);
    if (HasFatalFailure()) return;
  }
  // Every certificate the authority keeps now names a list at another
  // address: each renewal would issue it again.
  b.f.hostname = "box2";
  b.Save();

  auto app = b.f.cd.store.Get("app");
  ASSERT_TRUE(app.ok()) << app.error().Text();
  const std::string serial = revocation::SerialOf(app->Leaf);
  const std::string key = pki::KeySHA256(X509_get0_pubkey(app->Leaf.get()));
  const std::string revokeArgs = argsText({{"name", "app"}, {"reason", "keyCompromise"}, {"confirm", true}});
  const revocation::Lists lists{b.f.cd.revocationDir, b.f.cd.publicDir};

  int recordedPoints = 0;
  auto judge = [&](const std::string& where) {
    SCOPED_TRACE(where);
    auto record = lists.Load();
    ASSERT_TRUE(record.ok()) << record.error().Text();
    const revocation::Entry* recorded = nullptr;
    for (const auto& e : record->Entries) {
      if (e.Serial == serial) recorded = &e;
    }
    if (recorded != nullptr) {
      ++recordedPoints;
      EXPECT_EQ(recorded->KeySHA256, key);
    }

    const std::string failed = follow.run(b);
    EXPECT_EQ(failed, "") << follow.name << " after the revocation stopped";
    if (recorded != nullptr) {
      // No certificate in the store is for the revoked key but the one
      // revoked.
      auto listing = b.f.cd.store.List();
      ASSERT_TRUE(listing.ok()) << listing.error().Text();
      for (const auto& e : listing->Entries) {
        if (pki::KeySHA256(X509_get0_pubkey(e.Leaf.get())) != key) continue;
        EXPECT_EQ(revocation::SerialOf(e.Leaf), serial)
            << follow.name << " certified the revoked key again, as " << e.Name;
      }
    }

    // The next start: cert.list shows what the record says.
    base::Error settled = settleAtStart(b.f.cd);
    ASSERT_FALSE(settled) << settled.Text();
    auto listed = b.f.call("cert.list", "{}");
    ASSERT_TRUE(listed.ok()) << listed.error().Text();
    std::string shown = "(not listed)";
    for (const auto& ci : listed->at("certificates").as_array()) {
      if (str(ci.at("name")) == "app") shown = str(ci.at("revoked"));
    }
    if (recorded != nullptr) {
      EXPECT_EQ(shown, Stamp(recorded->RevokedAt)) << "app does not show the revocation the record holds";
      EXPECT_EQ(b.f.cd.store.Get("app")->Meta.Revoked, recorded->RevokedAt);
    } else {
      EXPECT_EQ(shown, "") << "app shows a revocation the record does not hold";
    }
  };

  int points = 0;
  if (stop == Stop::kKilled) {
    points = b.SweepThen(b.Tool("cert.revoke", revokeArgs), judge);
  } else {
    points = b.FlushSweepKind([&] { (void)b.f.call("cert.revoke", revokeArgs); },
                              [&](int n) { judge(n == 0 ? "no flush failing" : "flush failing"); },
                              stop == Stop::kDirFlushFails ? CrashBench::Flushes::kDirectories
                                                           : CrashBench::Flushes::kFiles);
  }
  EXPECT_GT(points, 2);
  // Killed runs are judged in the sweep's own processes, which count
  // apart; a failed flush is judged here.
  if (stop != Stop::kKilled) {
    EXPECT_GT(recordedPoints, 1) << "no failed flush left the revocation recorded";
  }
}

std::string rowName(const ::testing::TestParamInfo<std::tuple<FollowUp, Stop>>& info) {
  return std::get<0>(info.param).name + "After" + nameOf(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Table, RevokedKey,
                         ::testing::Combine(::testing::ValuesIn(followUps()),
                                            ::testing::Values(Stop::kKilled, Stop::kDirFlushFails,
                                                              Stop::kFileFlushFails)),
                         rowName);

}  // namespace
}  // namespace tools::certs
