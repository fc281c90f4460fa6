// Opening the authority for a change: the lock, then what a crash left
// settled, and an error that says whether anything was changed.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "pki/certrenew/certrenew.h"
#include "pki/installca/testing/machine.h"
#include "pki/rollover.h"

namespace certrenew {
namespace {

namespace fs = std::filesystem;
using installca::testing::Machine;
using namespace std::chrono_literals;

class Opening : public ::testing::Test {
 protected:
  void SetUp() override {
    installca::testing::MustEnsure(c);
    // What a rollover stopped after setting the authority aside leaves.
    fs::rename(m.authorityDir(), pki::previousDir(m.authorityDir()));
  }

  Machine m;
  const installca::Config c = m.config(installca::testing::WholeSecond(base::Time::Now()));
};

TEST_F(Opening, PutsTheSetAsideAuthorityBackAndEnsureNamesIt) {
  auto held = OpenForChange(c, 0ms);
  ASSERT_TRUE(held.ok()) << held.error().Text();
  EXPECT_TRUE(held->settled.PutBack);
  EXPECT_TRUE(pki::Open(m.authorityDir()).ok());

  // The ensure under the same hold does not settle again, and counts the
  // put-back as its own change.
  installca::Config run = c;
  run.Settled = held->settled;
  auto [r, err] = installca::Ensure(run);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(r.Recovered);
  EXPECT_EQ(r.Made.Changes.front(), "put back the authority an interrupted rollover set aside");
}

TEST_F(Opening, AnErrorSaysWhetherSomethingWasChanged) {
  {
    auto other = pki::Lock(c.AuthorityDir, 0ms);
    ASSERT_TRUE(other.ok()) << other.error().Text();
    auto held = OpenForChange(c, 0ms);
    ASSERT_FALSE(held.ok());
    EXPECT_TRUE(held.error().Is(base::ErrUnchanged)) << held.error().Text();
    EXPECT_TRUE(fs::exists(pki::previousDir(m.authorityDir())));
  }
  // The authority is put back, then the store cannot be settled: the
  // put-back stands and is said.
  fs::remove_all(m.storeDir());
  m.Write("var/db/quorvane/pki/certificates", "not a directory");
  auto held = OpenForChange(c, 0ms);
  ASSERT_FALSE(held.ok());
  EXPECT_FALSE(held.error().Is(base::ErrUnchanged)) << held.error().Text();
  EXPECT_NE(held.error().Text().find("the authority an interrupted rollover set aside was put back first"),
            std::string::npos)
      << held.error().Text();
  EXPECT_TRUE(pki::Open(m.authorityDir()).ok());
}

}  // namespace
}  // namespace certrenew
