/*
 * Drives a Recorder through a fake source, a fake clock and captured log lines, so that hours of
 * sampling run at once and values, reasons and log text can be compared exactly. Rig ties these to
 * one recorder: its step moves the clock, then the counters, then samples, and valueOf or reasonOf
 * picks the outcome from what Now answers. Rates and processor shares are worked out between two
 * samples, so a test of them takes a first Sample before the steps it judges. Taking the log lines
 * also empties the log, so a later check sees just what was written since.
 */
#include "host/usage/recorder.h"

#include <cerrno>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/usage/historyfile.h"
#include "host/usage/testing/recorder.h"
#include "internal/fsutil/files.h"
#include "testsupport/tempdir.h"

namespace usage {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSource;
using testing::LogLines;

// An empty instance selects the total or a series without instances. A missing value comes back as
// nullopt, which equals no number, so comparing it with 0 fails and a gap cannot pass as a zero
// rate.
std::optional<double> valueOf(const NowResult& r, std::string_view series, std::string_view instance = "") {
  for (const auto& v : r.Values) {
    if (v.series == series && v.instance == instance) return v.value;
  }
  return std::nullopt;
}

// The fallback text also comes back for a series the answer does not name at all, so it shows that
// no reason was given, not that a value exists; valueOf proves that.
std::string reasonOf(const NowResult& r, std::string_view series, std::string_view instance = "") {
  for (const auto& m : r.Missing) {
    if (m.series == series && m.instance == instance) return m.reason;
  }
  return "(has a value)";
}

const std::string kFirst(causeText(causeFirstSample));

// With the default empty dir the history stays in memory, so a test that is not about saving
// touches no disk.
struct Rig {
  std::shared_ptr<FakeSource> src = testing::healthySource();
  FakeClock clock;
  LogLines log;
  // Declared last and so destroyed first: the recorder holds functions that refer to clock and
  // log, and both must outlive it.
  std::unique_ptr<Recorder> rec;

  explicit Rig(std::string dir = "", SyncDirFn syncDir = fsutil::FlushDirAt) {
    rec = New(src, clock.fn(), std::move(dir), log.fn(), syncDir);
  }
  // A refused answer fails the test here but still returns an empty result, so the checks after it
  // run without reading through an error.
  NowResult now() {
    auto r = rec->Now();
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : NowResult{};
  }
  // Ten seconds on, every counter up by n, and a sample.
  void step(uint64_t n = 100, std::chrono::nanoseconds gap = 10s) {
    // The gap has to pass before the sample is taken, since the recorder divides the rise of a
    // counter by it: 100 over 10 seconds gives 10 per second.
    clock.advance(gap);
    src->advance(n);
    rec->Sample();
  }
};

TEST(Recorder, FirstSampleThenValues) {
  Rig r;
  // Building the recorder takes no sample, so Now has an error to give until Sample or Start is
  // called.
  EXPECT_EQ(r.rec->Now().error().Text(),
            "no sample has been taken yet; the first is taken as the agent starts, ask again");
  r.rec->Sample();
  NowResult n = r.now();
  EXPECT_EQ(n.At, testing::kStart.UnixMilli());
  for (const char* s : {"cpu.busy", "cpu.user", "cpu.system", "cpu.interrupt", "cpu.nice", "cpu.idle"}) {
    EXPECT_EQ(reasonOf(n, s), kFirst) << s;
  }
  EXPECT_EQ(reasonOf(n, "network.rx_bytes"), kFirst);
  EXPECT_EQ(reasonOf(n, "network.rx_bytes", "em0"), kFirst);
  EXPECT_EQ(reasonOf(n, "storage.read_ops", "ada0"), kFirst);
  EXPECT_EQ(reasonOf(n, "storage.read_ops"), kFirst);
  // Load, memory and swap are read as they stand, so one sample is enough for them while the rates
  // above still wait for a second.
  EXPECT_EQ(valueOf(n, "load.1"), 1.5);
  EXPECT_EQ(valueOf(n, "memory.wired"), 2.0 * (1 << 30));
  EXPECT_EQ(valueOf(n, "memory.arc"), 1 << 28);
  EXPECT_EQ(valueOf(n, "swap.used"), 1 << 20);
  // Counted stays unset while no network total has been worked out, which differs from a total
  // over an empty list of interfaces.
  EXPECT_FALSE(n.Counted);

  r.step(100);
  n = r.now();
  // The message is built only when the expectation fails, and then Missing holds at least one
  // entry, so reading its first is in bounds.
  EXPECT_TRUE(n.Missing.empty()) << n.Missing[0].series << " " << n.Missing[0].reason;
  EXPECT_EQ(valueOf(n, "cpu.user"), 20);
  EXPECT_EQ(valueOf(n, "cpu.system"), 10);
  EXPECT_EQ(valueOf(n, "cpu.idle"), 70);
  // Compared without tolerance: busy has to be exactly 100 less idle, here 100 - 70 = 30, so the
  // two shares shown side by side add up.
  EXPECT_EQ(*valueOf(n, "cpu.busy"), 100 - *valueOf(n, "cpu.idle"));
  double sum = 0;
  for (const char* s : {"cpu.user", "cpu.system", "cpu.interrupt", "cpu.nice", "cpu.idle"})
    sum += *valueOf(n, s);
  // The five shares are rounded one by one as doubles, so their sum is allowed the last few bits
  // of difference.
  EXPECT_DOUBLE_EQ(sum, 100);
  EXPECT_EQ(valueOf(n, "network.rx_bytes", "em0"), 10);  // 100 in 10 seconds
  EXPECT_EQ(valueOf(n, "network.rx_bytes", "lo0"), 10);
  EXPECT_EQ(valueOf(n, "network.rx_bytes"), 10);  // loopback stays out of the total
  EXPECT_EQ(valueOf(n, "storage.write_bytes"), 10);
  ASSERT_TRUE(n.Counted);
  // lo0 has a rate of its own but is not listed; had it been counted, the total above would be 20
  // instead of 10.
  EXPECT_EQ(*n.Counted, std::vector<std::string>{"em0"});
}

// One spacing between two samples and the cause it should leave on the values that need both.
struct GapCase {
  std::string name;
  std::chrono::nanoseconds gap;
  uint8_t want;  // causeNone: rates are worked out
};

class GapTest : public ::testing::TestWithParam<GapCase> {};

// Both limits are inclusive: gaps of exactly 1 and exactly 60 seconds give rates, while 900 ms and
// 60.001 seconds give none. A refused gap withholds the totals and the processor shares along with
// each interface's own rates.
TEST_P(GapTest, Spacing) {
  const auto& c = GetParam();
  Rig r;
  r.rec->Sample();
  r.step(100, c.gap);
  NowResult n = r.now();
  if (c.want == causeNone) {
    EXPECT_TRUE(valueOf(n, "network.rx_bytes", "em0"));
    EXPECT_TRUE(valueOf(n, "network.rx_bytes"));
    EXPECT_TRUE(valueOf(n, "cpu.busy"));
  } else {
    const std::string want(causeText(c.want));
    EXPECT_EQ(reasonOf(n, "network.rx_bytes", "em0"), want);
    EXPECT_EQ(reasonOf(n, "network.rx_bytes"), want);
    EXPECT_EQ(reasonOf(n, "storage.read_bytes"), want);
    EXPECT_EQ(reasonOf(n, "cpu.busy"), want);
    EXPECT_TRUE(valueOf(n, "load.1"));  // needs one reading only
  }
}

// The names become part of the test names, where the test library accepts only letters, digits and
// underscores, hence no spaces or points in them.
INSTANTIATE_TEST_SUITE_P(Gaps, GapTest,
                         ::testing::Values(GapCase{"Exactly60s", 60s, causeNone},
                                           GapCase{"JustOver60s", 60001ms, causeGapOld},
                                           GapCase{"Exactly1s", 1s, causeNone},
                                           GapCase{"UnderASecond", 900ms, causeGapClose}),
                         [](const auto& info) { return info.param.name; });

TEST(Recorder, ProcessorCountersStill) {
  Rig r;
  r.rec->Sample();
  // Only the clock moves here. With no ticks between the samples the shares would be parts of a
  // zero total, so they are withheld with a reason of their own.
  r.clock.advance(10s);
  r.rec->Sample();
  EXPECT_EQ(reasonOf(r.now(), "cpu.idle"), "the processor's counters did not move between the two samples");
  // One counter going back is enough to withhold every share: Idle is lowered, and busy is the
  // series checked.
  r.src->state.CPU.Idle -= 5;
  r.clock.advance(10s);
  r.rec->Sample();
  EXPECT_EQ(reasonOf(r.now(), "cpu.busy"), causeText(causeReset));
}

TEST(Recorder, NewInterfaceAndResets) {
  Rig r;
  r.rec->Sample();
  r.step();
  // Asking the fake for an interface it does not have adds it, so em1 first appears in the second
  // step and has no earlier reading to compare with.
  r.src->iface("em1");
  r.step();
  NowResult n = r.now();
  EXPECT_EQ(reasonOf(n, "network.tx_bytes", "em1"), causeText(causeNewInstance));
  EXPECT_EQ(valueOf(n, "network.tx_bytes"), 10);  // a newcomer does not hold the total back
  r.step();
  n = r.now();
  EXPECT_EQ(valueOf(n, "network.tx_bytes", "em1"), 10);
  EXPECT_EQ(valueOf(n, "network.tx_bytes"), 20);
  EXPECT_EQ(*n.Counted, (std::vector<std::string>{"em0", "em1"}));

  // A loopback interface made again leaves the total alone.
  r.src->iface("lo0").RxBytes = 0;
  // Three steps have raised lo0 to at least 300. Set to 0 and raised by 100 in this step it reads
  // 100, which is lower than before and so counts as a reset.
  r.step();
  n = r.now();
  EXPECT_EQ(reasonOf(n, "network.rx_bytes", "lo0"), causeText(causeReset));
  EXPECT_EQ(valueOf(n, "network.rx_bytes"), 20);

  // A counted interface made again withholds it, naming the interface.
  r.src->iface("em1").TxPackets = 0;
  r.src->device("ada0").ReadOps = 0;
  r.step();
  n = r.now();
  // TxPackets went back but rx_bytes is checked: one lower counter makes the interface's other
  // rates unknown too, since its counters are taken to have begun again together.
  EXPECT_EQ(reasonOf(n, "network.rx_bytes", "em1"), causeText(causeReset));
  // em0 keeps its own rate. The total is withheld instead of being given as 10, which would look
  // like a real drop in traffic.
  EXPECT_EQ(valueOf(n, "network.rx_bytes", "em0"), 10);
  EXPECT_EQ(
      reasonOf(n, "network.rx_bytes"),
      "counter reset: the counters of em1 are lower than at the sample before, so part of the total is not "
      "known; the next sample has a value");
  EXPECT_EQ(
      reasonOf(n, "storage.read_ops"),
      "counter reset: the counters of ada0 are lower than at the sample before, so part of the total is not "
      "known; the next sample has a value");
  // A reset costs one sample: this step compares two readings taken after it, so em0 and em1 give
  // 10 each again.
  r.step();
  EXPECT_EQ(valueOf(r.now(), "network.rx_bytes"), 20);
}

TEST(Recorder, GroupErrorsAndPartialReadings) {
  Rig r;
  r.rec->Sample();
  r.step();
  r.src->state.Errs[GroupNetwork] = base::Error::New("sysctl net.routetable: boom");
  r.src->state.Errs[GroupMemory] = base::Error::New("sysctl hw.physmem: gone");
  r.step();
  NowResult n = r.now();
  EXPECT_EQ(reasonOf(n, "network.rx_bytes"), "sysctl net.routetable: boom");
  // The group's error also stands as the reason for em0, although the failed reading lists no
  // interfaces; the recorder knows the name from earlier samples.
  EXPECT_EQ(reasonOf(n, "network.rx_bytes", "em0"), "sysctl net.routetable: boom");
  EXPECT_EQ(reasonOf(n, "memory.total"), "sysctl hw.physmem: gone");
  EXPECT_FALSE(n.Counted);
  // Offers follows the latest sample: a group that failed there is not offered and carries its
  // error as the reason, while the others stay offered.
  for (const auto& o : r.rec->Offers()) {
    const bool down = o.Def.Group == GroupNetwork || o.Def.Group == GroupMemory;
    EXPECT_EQ(o.Offered, !down) << o.Def.Name;
    if (o.Def.Group == GroupMemory) {
      EXPECT_EQ(o.Reason, "sysctl hw.physmem: gone");
    }
  }

  // Read again: worked out between two readings, so one more sample.
  r.src->state.Errs = {};
  // Set together with the cleared error, yet the next sample reports the first reading as the
  // reason: with no earlier reading to compare, that cause comes before the partial one.
  r.src->state.Partial[GroupNetwork] = base::Error::New("3 left out");
  r.step();
  n = r.now();
  EXPECT_EQ(reasonOf(n, "network.rx_bytes", "em0"), causeText(causeFirstReading));
  EXPECT_EQ(reasonOf(n, "network.rx_bytes"), causeText(causeFirstReading));
  // Memory needs one reading only, so it is back one sample earlier than the network rates.
  EXPECT_TRUE(valueOf(n, "memory.total"));
  r.step();
  n = r.now();
  EXPECT_EQ(valueOf(n, "network.rx_bytes", "em0"), 10);  // what was read keeps its values
  EXPECT_EQ(reasonOf(n, "network.rx_bytes"), "withheld, part of it was not read: 3 left out");
  // The reading is whole again, but the one before it was partial and the total is worked out from
  // both, so it takes two more samples to return.
  r.src->state.Partial = {};
  r.step();
  EXPECT_EQ(
      reasonOf(r.now(), "network.rx_bytes"),
      "withheld, part of it was not read at the sample before, and it is worked out between two: 3 left out");
  r.step();
  EXPECT_TRUE(valueOf(r.now(), "network.rx_bytes"));
}

TEST(Recorder, CountedIsEmptyWithoutCountedInterfaces) {
  Rig r;
  r.src->drop("em0");
  r.rec->Sample();
  r.step();
  NowResult n = r.now();
  // A network read without any counted interface still has a total: Counted is set but empty and
  // the rate is a true 0, not a missing value.
  ASSERT_TRUE(n.Counted);
  EXPECT_TRUE(n.Counted->empty());
  EXPECT_EQ(valueOf(n, "network.rx_bytes"), 0);
}

TEST(Recorder, ClockBehind) {
  Rig r;
  r.rec->Sample();
  r.log.take();
  const base::Time ahead = r.clock.now().wall;
  // Only the wall clock goes back. The monotonic reading still moves 10 seconds a step, so the
  // samples stay evenly spaced and it is their time stamps that are refused, with one log line for
  // the three.
  r.clock.setWall(ahead.Add(-1h));
  for (int i = 0; i < 3; ++i) r.step();
  EXPECT_EQ(r.log.take(),
            std::vector<std::string>{"usage: the clock is behind the newest sample kept; samples are "
                                     "left out until it has caught up"});
  r.clock.setWall(ahead);
  r.step();
  EXPECT_TRUE(r.log.take().empty());
  r.clock.setWall(ahead.Add(-1h));
  r.step();
  EXPECT_EQ(r.log.take().size(), 1u);  // a new episode is logged again
  // The sample before and these 359 make 360, an hour at one every 10 seconds, and they pass
  // without a further line. The next one still behind empties the history, so a wrong clock cannot
  // stop it from growing for good.
  for (int i = 0; i < 359; ++i) r.step();
  EXPECT_TRUE(r.log.take().empty());
  r.step();
  EXPECT_EQ(r.log.take(),
            std::vector<std::string>{"usage: the clock has stayed behind the saved history for an hour "
                                     "of samples; the history was emptied and begun again"});
}

TEST(Recorder, UnavailableSource) {
  auto src = testing::healthySource();
  src->down = base::Error::New("the kernel is elsewhere");
  FakeClock clock;
  LogLines log;
  // The directory does not exist and must not be made: with the source down there is nothing to
  // load or save, and Close stays silent.
  auto rec = New(src, clock.fn(), "/nonexistent/never/made", log.fn());
  EXPECT_EQ(log.take(), std::vector<std::string>{"usage: no history is kept: the kernel is elsewhere"});
  rec->Sample();
  EXPECT_EQ(rec->Now().error().Text(), "the kernel is elsewhere");
  EXPECT_EQ(rec->History(0, {}, std::nullopt, std::nullopt, 360).error().Text(), "the kernel is elsewhere");
  for (const auto& o : rec->Offers()) {
    EXPECT_FALSE(o.Offered);
    EXPECT_EQ(o.Reason, "the kernel is elsewhere");
  }
  rec->Close();
  EXPECT_TRUE(log.take().empty());
  EXPECT_FALSE(fsutil::Exists("/nonexistent/never/made"));
}

TEST(Recorder, WithoutDataDirectory) {
  Rig r;
  const std::string off =
      "no state directory is configured (dataDir), so the history is kept in memory and a restart loses it";
  EXPECT_EQ(r.log.take(), std::vector<std::string>{"usage: " + off});
  base::Made made;
  base::Error err = r.rec->Save(made);
  // The error can be recognised by Is while its text adds the reason, so callers need not compare
  // sentences.
  EXPECT_TRUE(err.Is(ErrNotSaved));
  EXPECT_EQ(err.Text(), "the history is not saved: " + off);
  EXPECT_EQ(r.rec->Saving(), std::make_tuple(std::string(), off, std::string()));
  r.rec->Sample();
  // Close adds no line, since having no directory was already logged at construction.
  r.rec->Close();
  EXPECT_TRUE(r.log.take().empty());
}

TEST(Recorder, PeriodicSaveAndRetry) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Sub("state");
  Rig r(dir);
  const std::string file = dir + "/usage-history";
  EXPECT_EQ(r.log.take(),
            std::vector<std::string>{"usage: no saved history at " + file + "; starting empty"});
  r.rec->Sample();
  // A plain file in the directory's place makes the save fail; once it is removed, the save makes
  // the directory itself.
  tmp.Write("state", "a file where the directory goes");
  for (int i = 0; i < 29; ++i) r.step();  // 290 seconds: not yet
  EXPECT_TRUE(r.log.take().empty());
  r.step();  // 300 seconds after construction
  auto lines = r.log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("usage: the history could not be saved to " + file + ": ")) << lines[0];
  EXPECT_FALSE(std::get<2>(r.rec->Saving()).empty());

  ASSERT_EQ(::unlink(dir.c_str()), 0);
  // 310 seconds. A failed attempt also restarts the 300 seconds, so a full or broken disk is not
  // tried at every sample, and the failure stays visible in Saving until a save succeeds.
  r.step();  // not retried at the next tick
  EXPECT_FALSE(fsutil::Exists(file));
  EXPECT_FALSE(std::get<2>(r.rec->Saving()).empty());
  for (int i = 0; i < 29; ++i) r.step();  // 300 seconds after the failed attempt
  EXPECT_TRUE(fsutil::Exists(file));
  EXPECT_EQ(r.rec->Saving(), std::make_tuple(file, std::string(), std::string()));
  // A good periodic save is not logged; it only clears the failure.
  EXPECT_TRUE(r.log.take().empty());
}

TEST(Recorder, CloseSavesAndRestartRestores) {
  testsupport::TempDir tmp;
  const std::string file = tmp.path() + "/usage-history";
  {
    Rig r(tmp.path());
    r.rec->Sample();
    r.step();
    r.step();
    r.log.take();
    r.rec->Close();
    r.rec->Close();  // acts once
    EXPECT_EQ(r.log.take(), std::vector<std::string>{"usage: history saved to " + file});
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The saved history is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first recorder is gone by now, so what this one answers comes from the file; it takes no
  // sample of its own.
  Rig again(tmp.path());
  EXPECT_EQ(again.log.take(), std::vector<std::string>{"usage: history restored from " + file +
                                                       ": 3 samples, 0 minutes, 0 quarter-hours"});
  auto h = again.rec->History(tierHour, {*Lookup("load.1")}, std::nullopt, std::nullopt, 360);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->Series.size(), 1u);
  EXPECT_EQ(h->Series[0].points.size(), 3u);
}

TEST(Recorder, UnusableFileSetAside) {
  testsupport::TempDir tmp;
  tmp.Write("usage-history", "not a history");
  const std::string file = tmp.path() + "/usage-history";
  Rig r(tmp.path());
  // The suffix is the fake clock's wall time in UTC, which makes the name predictable here.
  const std::string aside = "usage-history.unusable-20260105T120000Z";
  EXPECT_EQ(r.log.take(), std::vector<std::string>{
                              "usage: the saved history at " + file +
                              " cannot be used, starting empty: the history file is damaged: it does not "
                              "begin as a history file does. It is kept as " +
                              tmp.path() + "/" + aside});
  EXPECT_EQ(tmp.Read(aside), "not a history");
  EXPECT_TRUE(std::get<1>(r.rec->Saving()).empty());  // saving stays on
}

TEST(Recorder, UnusableFileThatCannotBeMoved) {
  testsupport::TempDir tmp;
  tmp.Write("usage-history", "not a history");
  // Takes the name the damaged file would be moved to. The move must not replace an earlier file,
  // so it fails and saving is turned off, which keeps the next save from writing over the damaged
  // one.
  tmp.Write("usage-history.unusable-20260105T120000Z", "an earlier one");
  Rig r(tmp.path());
  const std::string file = tmp.path() + "/usage-history";
  const std::string off =
      "the saved history at " + file +
      " cannot be used (the history file is damaged: it does not begin as a history file does) "
      "and could not be moved aside (rename " +
      tmp.path() +
      "/usage-history.unusable-20260105T120000Z: file already exists); it is left as it is and "
      "is not written over, and the history is kept in memory only";
  EXPECT_EQ(r.log.take(), std::vector<std::string>{"usage: " + off});
  EXPECT_EQ(std::get<1>(r.rec->Saving()), off);
  r.rec->Sample();
  r.rec->Close();
  EXPECT_EQ(r.log.take(),
            std::vector<std::string>{"usage: the history is not saved on the way down: " + off});
  EXPECT_EQ(tmp.Read("usage-history"), "not a history");
}

TEST(Recorder, UnusableFileMovedButNotFlushed) {
  testsupport::TempDir tmp;
  tmp.Write("usage-history", "not a history");
  // The rename succeeds and only the flush of the directory fails, so the old name is free and
  // saving stays on; the warning has to allow for either name after a crash.
  Rig r(tmp.path(), [](int, const std::string& dir) { return base::Error::FromErrno(EIO, "sync " + dir); });
  auto lines = r.log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(". It was renamed to " + tmp.path() +
                          "/usage-history.unusable-20260105T120000Z; the change was made, but sync " + tmp.path() +
                          ": input/output error; it may not survive a crash: until the disk has it, a crash may "
                          "leave it under either name"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(std::get<1>(r.rec->Saving()).empty());
}

// A save whose file is in place but whose directory could not be flushed
// is a save made: the log says so with the warning, never that it could
// not be saved, and host.capabilities shows no save error.
TEST(Recorder, ASaveMadeButNotFlushedIsLoggedAsMade) {
  testsupport::TempDir tmp;
  const std::string file = tmp.path() + "/usage-history";
  const std::string unflushed =
      "the change was made, but sync " + tmp.path() + ": input/output error; it may not survive a crash";
  Rig r(tmp.path(), [](int, const std::string& dir) { return base::Error::FromErrno(EIO, "sync " + dir); });
  r.log.take();
  r.rec->Sample();
  // Unlike a plain good save, this one leaves a line, because the warning would otherwise be lost;
  // Saving still shows no failure.
  for (int i = 0; i < 30; ++i) r.step();  // the periodic save
  EXPECT_EQ(r.log.take(), std::vector<std::string>{"usage: the history was saved to " + file + "; " + unflushed});
  EXPECT_TRUE(fsutil::Exists(file));
  EXPECT_EQ(r.rec->Saving(), std::make_tuple(file, std::string(), std::string()));
  r.rec->Close();
  EXPECT_EQ(r.log.take(), std::vector<std::string>{"usage: history saved to " + file + "; " + unflushed});
}

TEST(Recorder, UnreadableFileLeftAlone) {
  testsupport::TempDir tmp;
  // A directory under the file's name makes the read fail even for root, whom file permissions
  // would not stop. Unlike a damaged file it is not moved aside, since its content may be good.
  tmp.Mkdir("usage-history");
  Rig r(tmp.path());
  const std::string file = tmp.path() + "/usage-history";
  EXPECT_EQ(
      std::get<1>(r.rec->Saving()),
      "the saved history at " + file + " could not be read (read " + file +
          ": is a directory); it is left as it is and is not written over, and the history is kept in memory "
          "only until the agent is restarted and can read it");
  base::Made made;
  EXPECT_TRUE(r.rec->Save(made).Is(ErrNotSaved));
}

TEST(Recorder, StartTicksAndClose) {
  testsupport::TempDir tmp;
  Rig r(tmp.path());
  auto ticks = std::make_shared<Ticks>();
  r.rec->Start(ticks);
  auto h = r.rec->History(tierHour, {*Lookup("load.1")}, std::nullopt, std::nullopt, 360);
  ASSERT_EQ(h->Series.at(0).points.size(), 1u);  // the first sample is taken at once
  r.clock.advance(10s);
  ticks->Post();
  // Without this wait Close could stop the task before it takes the tick, and the second sample
  // would be missing. It returns once the tick is taken, perhaps with the step still running, and
  // Close waits for that.
  ticks->AwaitTaken(1);
  r.rec->Close();  // waits for the step in progress, then saves
  h = r.rec->History(tierHour, {*Lookup("load.1")}, std::nullopt, std::nullopt, 360);
  EXPECT_EQ(h->Series.at(0).points.size(), 2u);
  // Read straight from the disk, so both samples are shown to be in the file and not only in
  // memory.
  auto loaded = Load(tmp.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->Len(tierHour), 2);
}

}  // namespace
}  // namespace usage
