// The small shared forms (time, revocation-list base), the rule for dry_run
// and confirm, and the object's preflight answer.
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "mcp/registry.h"
#include "tools/certcore/certs.h"
#include "tools/certcore/testing/fixture.h"

namespace tools::certcore {
namespace {

// Pins down the exact strings and blocker counts that callers of the shared helpers see. The plans
// are filled by hand, so each expectation depends only on the fields set in the test.
TEST(Forms, StampAndRevocationListBase) {
  EXPECT_EQ(Stamp(base::Time{}), "");
  // The fraction is cut off, not rounded: rounding would give 08:45:04.
  EXPECT_EQ(Stamp(base::Time::FromUnix(1781253903, 999999999)), "2026-06-12T08:45:03Z");

  // One record is filled step by step: no name at all, then only a host name, then an FQDN that
  // wins over it.
  certDeps cd;
  EXPECT_EQ(cd.crlBase(), "");
  cd.hostname = [] { return std::string("box"); };
  EXPECT_EQ(cd.crlBase(), "http://box/pki/crl/");
  cd.fqdn = "box.example.org";
  EXPECT_EQ(cd.crlBase(), "http://box.example.org/pki/crl/");
}

TEST(Plans, DryRunOrConfirm) {
  for (auto [dry, confirm, blocked] : {std::tuple{false, false, true}, std::tuple{true, true, true},
                                       std::tuple{true, false, false}, std::tuple{false, true, false}}) {
    plan p;
    dryOrConfirm(p, p2Args{.DryRun = dry, .Confirm = confirm});
    // ASSERT stops the test on a wrong count, before blockers[0] is read from an empty list.
    ASSERT_EQ(p.blockers.size(), blocked ? 1u : 0u) << dry << confirm;
    if (blocked) {
      EXPECT_EQ(p.blockers[0].ID, "dry-run-or-confirm");
    }
  }
}

TEST(Preflight, APlanNotOfferedIsNotViableAndItsListsAreWrittenEmpty) {
  testing::Fixture f;
  plan p;
  p.offered = false;
  PreflightReply r = f.certs().preflightReply("trust.add", p);
  EXPECT_FALSE(r.Viable);
  auto text = mcp::Reply(r).Encode();
  ASSERT_TRUE(text.ok());
  // Empty lists must be encoded as [] and not left out.
  EXPECT_NE(text->find(R"("blockers":[],"warnings":[])"), std::string::npos) << *text;
  p.offered = true;
  EXPECT_TRUE(f.certs().preflightReply("trust.add", p).Viable);
  p.block("x", "no");
  EXPECT_FALSE(f.certs().preflightReply("trust.add", p).Viable);
}

}  // namespace
}  // namespace tools::certcore
