// The usage recorder: every 10 seconds one reading from its source becomes
// one frame of values (processor shares, load, memory, swap, and per-second
// rates for every interface and device with their totals), which goes into
// the history; every missing value keeps a reason; the history is saved
// every 300 seconds and once more on the way down.
//
// Three locks, always taken in this order: sampling (a whole sampling step,
// the periodic save included), saving (a whole save, the file write
// included) and mu (shared by the readers, exclusive only for the short
// updates of a step and after a save). The disk is never written under mu,
// so tool calls are not held up by it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "host/usage/answers.h"
#include "host/usage/frame.h"
#include "host/usage/historyfile.h"
#include "host/usage/reading.h"
#include "host/usage/store.h"
#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace usage {

inline constexpr std::chrono::seconds kSampleInterval{10};
inline constexpr std::chrono::seconds kSaveInterval{300};

// The sentence of Save's refusal when the recorder does not save.
extern const base::Error ErrNotSaved;
// Now before the first sample.
extern const base::Error ErrNoSample;

// A reading of the recorder's clock: the wall-clock time stamps frames, the
// monotonic reading measures the time between samples and saves, so a step
// of the wall clock disturbs neither.
struct Instant {
  base::Time wall;
  std::chrono::nanoseconds mono{0};
};
using Clock = std::function<Instant()>;
// The process clock.
Instant SystemClock();

// One line for the log, its "usage: " prefix included.
using LogFn = std::function<void(std::string_view line)>;

// A tick source that holds at most one undelivered tick: a tick that comes
// while a step runs is taken when it ends, and samples never pile up.
class Ticks {
 public:
  // Posts a tick; dropped when one is already waiting.
  void Post();
  // Waits for a tick (true) or for Interrupt (false).
  bool Wait();
  // Wakes Wait for good.
  void Interrupt();
  // Blocks until n ticks have been taken by Wait (for tests that must know
  // a posted tick was acted on).
  void AwaitTaken(uint64_t n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool interrupted_ = false;
  uint64_t taken_ = 0;
};

// Posts to a Ticks every period from a thread of its own until Stop.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  std::shared_ptr<Ticks> ticks() const { return ticks_; }
  void Stop();

 private:
  std::shared_ptr<Ticks> ticks_ = std::make_shared<Ticks>();
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

class Recorder {
 public:
  // Use New.
  Recorder(std::shared_ptr<Source> src, Clock clock, std::string dir, LogFn log,
           SyncDirFn syncDir = fsutil::FlushDirAt);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Takes one sample at once, then one more at every tick until Close.
  void Start(std::shared_ptr<Ticks> ticks);
  // One sampling step.
  void Sample();
  // Stops sampling and saves once; later calls do nothing.
  void Close();
  // Encodes the history and writes the file now. An error means the file
  // is as it was; once the new one is in place, made records it and a
  // failed flush after it ("unflushed").
  base::Error Save(base::Made& made);
  // The file's path ("" without a data directory), why the history is not
  // saved ("" when it is), and the last save's failure ("" after a good one).
  std::tuple<std::string, std::string, std::string> Saving() const;
  base::Error Available() const { return src_->Available(); }

  // The read side (answers.cpp).
  std::vector<Offer> Offers() const;
  base::Result<NowResult> Now() const;
  // Counts the changes to what Now answers (the history loaded, each
  // sample). A count read before Now names that answer until it moves, so a
  // reader may keep what it made of the answer while the count stays.
  uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }
  base::Result<HistoryResult> History(int tier, const std::vector<Def>& series,
                                      const std::optional<std::vector<std::string>>& interfaces,
                                      const std::optional<std::vector<std::string>>& devices,
                                      int maxPoints) const;

 private:
  struct causeEntry {
    uint8_t kind;
    std::string name;
    uint8_t why;
  };

  void load();
  void setAside(const std::string& path, const base::Error& loadErr);
  void turnOff(std::string why);
  void build(const Instant& t);
  uint8_t shares();
  template <class T>
  void addRows(const std::vector<T>& cur, const std::vector<T>& prev, uint8_t kind, Group g, uint8_t c,
               double secs);
  void total(Group g, uint8_t kind, int n, uint8_t c, std::string_view reset,
             const std::array<double, kInterfaceSeries>& sum);
  void account();
  void noteClock(int result);
  void loop();
  std::string path() const;
  void logf(std::string_view line) const;

  // Read side helpers.
  struct target {
    const Def* def;
    std::string_view scope;
    std::string instance;
  };
  std::vector<target> targets(const std::vector<Def>& series,
                              const std::optional<std::vector<std::string>>& ifs,
                              const std::optional<std::vector<std::string>>& devs) const;
  std::string why(const target& t, int tier) const;
  const causeEntry* causeOf(uint8_t kind, std::string_view name) const;

  // Set once.
  std::shared_ptr<Source> src_;
  Clock now_;
  std::string dir_;
  LogFn log_;
  SyncDirFn syncDir_;
  std::string saveOff_;  // written only while constructing

  // Guarded by sampling_.
  std::mutex sampling_;
  Reading cur_, prev_;
  Instant prevAt_;
  bool primed_ = false;
  Frame frame_;
  Instant lastSave_;
  bool behind_ = false;
  uint8_t cpuWhy_ = causeNone;
  std::array<std::string, 2> totalWhy_;

  // Guarded by mu_.
  mutable std::shared_mutex mu_;
  std::unique_ptr<Store> store_;
  std::array<std::string, kGroups> reasons_;
  std::vector<causeEntry> causes_;  // sorted by (kind, name); emptied in place
  size_t ncauses_ = 0;
  uint8_t cpuCause_ = causeNone;
  std::array<std::string, 2> totalReason_;
  std::vector<std::string> counted_;
  size_t ncounted_ = 0;
  std::string saveErr_;
  // Moved while mu_ is held for writing, after the change.
  std::atomic<uint64_t> changes_{0};

  // Guarded by saving_.
  std::mutex saving_;
  std::string buf_;

  std::shared_ptr<Ticks> ticks_;
  std::thread task_;
  std::atomic<bool> started_{false};
  std::once_flag stopOnce_;
};

// Builds the recorder and loads the saved history. Never fails: a problem is
// logged and turns saving off or starts an empty history. syncDir flushes
// the data directory after each rename in it.
std::unique_ptr<Recorder> New(std::shared_ptr<Source> src, Clock clock, std::string dir, LogFn log,
                              SyncDirFn syncDir = fsutil::FlushDirAt);

}  // namespace usage
