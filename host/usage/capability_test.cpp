/*
 * Checks the usage block as a client would read it, by encoding it to JSON and parsing it back. A
 * rig joins a recorder to a fake source and clock, and each test brings it into one state: not
 * saving, saving, failing to save, or unable to read one group. The block is built anew on each
 * request, so it shows the recorder as it is at that moment.
 */
#include "host/usage/capability.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "host/usage/testing/recorder.h"
#include "internal/jsonio/encode.h"
#include "testsupport/tempdir.h"

namespace usage {
namespace {

namespace json = boost::json;

// A member as text: a string as it is, anything else as JSON.
std::string text(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

// The recorder is made in the constructor body, after the source, the clock and the log it is
// given.
struct CapabilityRig {
  std::shared_ptr<testing::FakeSource> src = testing::healthySource();
  testing::FakeClock clock;
  testing::LogLines log;
  std::unique_ptr<Recorder> rec;

  explicit CapabilityRig(std::string dir) { rec = New(src, clock.fn(), std::move(dir), log.fn()); }
  json::object block() { return json::parse(*jsonio::Encode(CapabilityOf(rec.get()))).as_object(); }
};

TEST(Capability, SavingOffWithoutADataDirectory) {
  CapabilityRig r("");
  json::object b = r.block();
  json::array series = b["series"].as_array();
  json::value tiers = b["tiers"];
  // Series and tiers are copied out first and compared apart. They are the last two members, so
  // erasing them leaves the order of the others, which the text below depends on.
  b.erase("series");
  b.erase("tiers");
  EXPECT_EQ(
      json::serialize(b),
      R"({"sample_interval_seconds":10,"saved_to":"","save_interval_seconds":300,"saving_disabled":true,)"
      R"("saving_disabled_reason":"no state directory is configured (dataDir), so the history is kept in )"
      R"(memory and a restart loses it","save_error":"","max_interfaces":32,"max_devices":32,"min_points":10,)"
      R"("max_points":2000,"default_points":360})");
  ASSERT_EQ(series.size(), 30u);
  EXPECT_EQ(json::serialize(series[0]),
            R"({"name":"cpu.busy","unit":"percent","description":"processor time not idle, all processors )"
            R"(together","scope":"host","keeps_max":true,"offered":true,"reason":""})");
  EXPECT_EQ(text(series[29].at("scope")), "device");
  EXPECT_EQ(
      json::serialize(tiers),
      R"([{"range":"hour","step_seconds":10,"retention_seconds":3600,"points":360,"averaged":false},)"
      R"({"range":"day","step_seconds":60,"retention_seconds":86400,"points":1440,"averaged":true},)"
      R"({"range":"month","step_seconds":900,"retention_seconds":2592000,"points":2880,"averaged":true}])");
}

TEST(Capability, SavedToOnlyWhileSavesSucceed) {
  testsupport::TempDir dir;
  CapabilityRig good(dir.Sub("state"));
  good.rec->Sample();
  base::Made made;
  // Save returns an error that is true on failure, so false here means the file was written.
  ASSERT_FALSE(good.rec->Save(made));
  EXPECT_EQ(text(good.block()["saved_to"]), dir.Sub("state") + "/usage-history");
  EXPECT_EQ(text(good.block()["save_error"]), "");

  // No file at start, so saving is on; then a file takes the directory's
  // place and every save fails.
  CapabilityRig bad(dir.Sub("later"));
  dir.Write("later", "not a directory");
  base::Error err = bad.rec->Save(made);
  ASSERT_TRUE(err);
  EXPECT_EQ(text(bad.block()["saved_to"]), "");
  EXPECT_EQ(text(bad.block()["save_error"]), err.Text());
  // A failed save is not the same as saving being off: the error is reported and the switch stays
  // as it was.
  EXPECT_EQ(text(bad.block()["saving_disabled"]), "false");
}

// The failure is noted by the sample, so one must be taken before the block is built. Only
// memory.arc may lose its offer; the other series must stay offered with an empty reason.
TEST(Capability, AGroupThatCannotBeReadIsNotOffered) {
  CapabilityRig r("");
  r.src->state.Errs[GroupARC] = base::Error::New("sysctl kstat.zfs.misc.arcstats.size: no such entry");
  r.rec->Sample();
  json::object block = r.block();
  for (const auto& s : block["series"].as_array()) {
    bool arc = text(s.at("name")) == "memory.arc";
    EXPECT_EQ(text(s.at("offered")), arc ? "false" : "true") << s;
    EXPECT_EQ(text(s.at("reason")), arc ? "sysctl kstat.zfs.misc.arcstats.size: no such entry" : "") << s;
  }
}

}  // namespace
}  // namespace usage
