/*
 * Turns successive readings of a usage source into timed frames of levels and rates, keeps them in
 * a store and saves that store to disk. The constructor restores an earlier history or decides
 * that nothing will be saved. Start takes one sample at once, and a thread then takes one for each
 * tick it picks up. Each sample fills cur_, works out rates against prev_, swaps the two and
 * publishes the frame under mu_, which also covers the reasons for absent values. Close stops the
 * thread before it makes the last save.
 */
#include "host/usage/recorder.h"

#include <algorithm>

#include <fmt/format.h>

#include "host/usage/historyfile.h"
#include "internal/base/log.h"

namespace usage {

const base::Error ErrNotSaved = base::Error::New("the history is not saved");
const base::Error ErrNoSample =
    base::Error::New("no sample has been taken yet; the first is taken as the agent starts, ask again");

namespace {

constexpr std::string_view kNoDir =
    "no state directory is configured (dataDir), so the history is kept in memory and a restart loses it";

}  // namespace

// Wall time stamps the frames; the steady clock measures the gaps between samples, so setting the
// system clock does not distort rates or the save interval.
Instant SystemClock() {
  return Instant{base::Time::Now(), std::chrono::steady_clock::now().time_since_epoch()};
}

// Pending is a flag and not a count: three posts during one slow sample lead to a single further
// sample, not three in a row.
void Ticks::Post() {
  std::lock_guard lock(mu_);
  pending_ = true;
  cv_.notify_all();
}

bool Ticks::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ || interrupted_; });
  // Checked before the pending tick, so a tick still waiting at shutdown is dropped.
  if (interrupted_) return false;
  pending_ = false;
  ++taken_;
  // AwaitTaken sleeps on the same condition variable and must see the new count.
  cv_.notify_all();
  return true;
}

void Ticks::Interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  cv_.notify_all();
}

// A tick counts as taken when Wait returns, before its sample is made. Seeing n here therefore
// does not mean that the n-th tick's sample has finished. An interrupt also ends the wait, even if
// n was never reached.
void Ticks::AwaitTaken(uint64_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return taken_ >= n || interrupted_; });
}

Ticker::Ticker(std::chrono::nanoseconds period) {
  thread_ = std::thread([this, period] {
    // The wait gives false when the period runs out, which posts a tick, and true once stopped_ is
    // set, which ends the thread. The first tick comes a whole period after construction.
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, period, [&] { return stopped_; })) ticks_->Post();
  });
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  {
    // The flag is set under the mutex so that the thread cannot test it, miss the notification and
    // then sleep for another period.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  // A second call, such as the destructor's after an explicit Stop, finds nothing left to join.
  if (thread_.joinable()) thread_.join();
}

Recorder::Recorder(std::shared_ptr<Source> src, Clock clock, std::string dir, LogFn log, SyncDirFn syncDir)
    : src_(std::move(src)),
      now_(std::move(clock)),
      dir_(std::move(dir)),
      log_(std::move(log)),
      syncDir_(syncDir) {
  store_ = NewStore();
  // The save interval counts from here, so the first periodic save is due kSaveInterval after
  // construction.
  lastSave_ = now_();
  // Available gives an error when the source cannot be used. The saved history is then neither
  // loaded nor moved.
  if (auto err = src_->Available()) {
    turnOff("no history is kept: " + err.Text());
    return;
  }
  if (dir_.empty()) {
    turnOff(std::string(kNoDir));
    return;
  }
  load();
}

std::unique_ptr<Recorder> New(std::shared_ptr<Source> src, Clock clock, std::string dir, LogFn log,
                              SyncDirFn syncDir) {
  return std::make_unique<Recorder>(std::move(src), std::move(clock), std::move(dir), std::move(log),
                                    syncDir);
}

// Stops the thread but does not save; only Close does that. The join is required, since destroying
// a std::thread that is still joinable ends the process.
Recorder::~Recorder() {
  if (ticks_) ticks_->Interrupt();
  if (task_.joinable()) task_.join();
}

void Recorder::logf(std::string_view line) const {
  if (log_) {
    log_(line);
  } else {
    base::Log(line);
  }
}

std::string Recorder::path() const {
  return dir_.empty() ? std::string() : dir_ + "/" + std::string(kHistoryFile);
}

// A non-empty saveOff_ is what disables saving everywhere. It is set only while the constructor
// runs, before the sampling thread exists, so later code reads it without a lock.
void Recorder::turnOff(std::string why) {
  saveOff_ = std::move(why);
  logf("usage: " + saveOff_);
}

void Recorder::load() {
  const std::string file = path();
  auto loaded = Load(dir_);
  if (loaded) {
    store_ = std::move(*loaded);
    changes_.fetch_add(1, std::memory_order_release);
    logf(fmt::format("usage: history restored from {}: {} samples, {} minutes, {} quarter-hours", file,
                     store_->Len(tierHour), store_->Len(tierDay), store_->Len(tierMonth)));
    return;
  }
  const base::Error err = loaded.error();
  // The kind of failure decides whether the file may be replaced. A missing one leaves saving on,
  // an unusable one is renamed first, and one that could not be read stays in place with saving
  // off, because its contents may still be good.
  if (missing(err)) {
    logf(fmt::format("usage: no saved history at {}; starting empty", file));
  } else if (unusable(err)) {
    setAside(file, err);
  } else {
    turnOff(
        fmt::format("the saved history at {} could not be read ({}); it is left as it is and is not written "
                    "over, and the history is kept in memory only until the agent is restarted and can "
                    "read it",
                    file, err));
  }
}

void Recorder::setAside(const std::string& file, const base::Error& loadErr) {
  base::Made made;
  auto name = SetAside(dir_, now_().wall, syncDir_, made);
  if (!name) {
    // With the old file still under its own name, the next save would replace it, so saving is
    // turned off.
    turnOff(
        fmt::format("the saved history at {} cannot be used ({}) and could not be moved aside ({}); it is "
                    "left as it is and is not written over, and the history is kept in memory only",
                    file, loadErr, name.error()));
  } else if (!made.Warnings.empty()) {
    logf(fmt::format("usage: the saved history at {} cannot be used, starting empty: {}. It was renamed to {}/{}; "
                     "{}: until the disk has it, a crash may leave it under either name",
                     file, loadErr, dir_, *name, made.WarningText()));
  } else {
    logf(fmt::format("usage: the saved history at {} cannot be used, starting empty: {}. It is kept as {}/{}",
                     file, loadErr, dir_, *name));
  }
}

void Recorder::Start(std::shared_ptr<Ticks> ticks) {
  // Runs on the caller's thread before the new one exists, so with a usable source a sample is
  // already stored when Start returns.
  Sample();
  ticks_ = std::move(ticks);
  started_ = true;
  task_ = std::thread([this] { loop(); });
}

void Recorder::loop() {
  while (ticks_->Wait()) Sample();
}

void Recorder::Sample() {
  if (src_->Available()) return;
  // Held for the whole step, since cur_, prev_ and frame_ are working storage that two samples at
  // once would mix up.
  std::lock_guard hold(sampling_);
  const Instant t = now_();
  src_->Read(cur_);
  build(t);
  // The old reading's storage is refilled by the next Read.
  std::swap(cur_, prev_);
  prevAt_ = t;
  primed_ = true;
  int result;
  {
    // Only the publishing is done under mu_; the slow kernel read is already over. The block must
    // end before Save below, which takes mu_ itself.
    std::unique_lock lock(mu_);
    result = store_->Add(frame_);
    for (int g = 0; g < kGroups; ++g) reasons_[g].assign(prev_.Errs[g].Text());
    account();
    changes_.fetch_add(1, std::memory_order_release);
  }
  noteClock(result);
  if (saveOff_.empty() && t.mono - lastSave_.mono >= kSaveInterval) {
    // Moved before the attempt: a failed save is tried again a whole
    // interval later, not at the next tick.
    lastSave_ = t;
    base::Made made;
    if (auto err = Save(made)) {
      logf(fmt::format("usage: the history could not be saved to {}: {}", path(), err));
    } else if (!made.Warnings.empty()) {
      logf(fmt::format("usage: the history was saved to {}; {}", path(), made.WarningText()));
    }
  }
}

void Recorder::build(const Instant& t) {
  frame_.Reset(t.wall.UnixMilli());
  const auto gap = t.mono - prevAt_.mono;
  // A cause set here applies to every rate of the sample. Gaps from 1 to 60 seconds, both
  // included, give rates: 0.4 s yields causeGapClose and 75 s causeGapOld. Levels such as load and
  // memory need no earlier reading and are stored regardless.
  uint8_t c = causeNone;
  if (!primed_) {
    c = causeFirstSample;
  } else if (gap < std::chrono::seconds(1)) {
    c = causeGapClose;
  } else if (gap > std::chrono::seconds(60)) {
    c = causeGapOld;
  }
  // A group that failed last time left no usable counters in prev_, so its rates wait one more
  // sample even when the gap is fine.
  auto groupCause = [&](Group g) -> uint8_t {
    if (c != causeNone) return c;
    return prev_.Errs[g] ? causeFirstReading : causeNone;
  };
  cpuWhy_ = groupCause(GroupCPU);
  totalWhy_[0].clear();
  totalWhy_[1].clear();
  // Slots by position: 0 busy share, 1 to 5 the processor shares, 6 to 8 load, 9 to 14 memory, 15
  // ARC, 16 and 17 swap. A failed group's slots stay as Reset left them.
  auto& h = frame_.Host;
  if (!cur_.Errs[GroupCPU] && cpuWhy_ == causeNone) cpuWhy_ = shares();
  if (!cur_.Errs[GroupLoad]) {
    h[6] = cur_.Load[0];
    h[7] = cur_.Load[1];
    h[8] = cur_.Load[2];
  }
  if (!cur_.Errs[GroupMemory]) {
    h[9] = static_cast<double>(cur_.MemTotal);
    h[10] = static_cast<double>(cur_.MemActive);
    h[11] = static_cast<double>(cur_.MemWired);
    h[12] = static_cast<double>(cur_.MemInactive);
    h[13] = static_cast<double>(cur_.MemLaundry);
    h[14] = static_cast<double>(cur_.MemFree);
  }
  if (!cur_.Errs[GroupARC]) h[15] = static_cast<double>(cur_.ARC);
  if (!cur_.Errs[GroupSwap]) {
    h[16] = static_cast<double>(cur_.SwapUsed);
    h[17] = static_cast<double>(cur_.SwapTotal);
  }
  const double secs = std::chrono::duration<double>(gap).count();
  if (!cur_.Errs[GroupNetwork]) {
    addRows(cur_.Interfaces, prev_.Interfaces, kindInterface, GroupNetwork, groupCause(GroupNetwork), secs);
  }
  if (!cur_.Errs[GroupStorage]) {
    addRows(cur_.Devices, prev_.Devices, kindDevice, GroupStorage, groupCause(GroupStorage), secs);
  }
}

// Shares are parts of the ticks passed between the readings. If user, system, interrupt, nice and
// idle grow by 10, 5, 0, 5 and 80, the total is 100, the shares are those same numbers, and busy
// is 100 - 80 = 20.
uint8_t Recorder::shares() {
  const CPUTicks& o = prev_.CPU;
  const CPUTicks& n = cur_.CPU;
  const std::array<uint64_t, 5> older = {o.User, o.System, o.Interrupt, o.Nice, o.Idle};
  const std::array<uint64_t, 5> newer = {n.User, n.System, n.Interrupt, n.Nice, n.Idle};
  uint64_t total = 0;
  for (int i = 0; i < 5; ++i) {
    // The counters are unsigned, so a lower new value would wrap to a huge difference.
    if (older[i] > newer[i]) return causeReset;
    total += newer[i] - older[i];
  }
  // Without this, two readings with equal ticks would divide by zero.
  if (total == 0) return causeCPUStill;
  auto& h = frame_.Host;
  for (int i = 0; i < 5; ++i)
    h[1 + i] = static_cast<double>(newer[i] - older[i]) * 100 / static_cast<double>(total);
  h[0] = 100 - h[5];
  return causeNone;
}

namespace {

// The same instance in the older reading: at the same position when the
// name matches there (the usual case), else the first of that name.
template <class T>
const T* older(const std::vector<T>& prev, size_t i, const std::string& name) {
  if (i < prev.size() && prev[i].Name == name) return &prev[i];
  for (const T& p : prev) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// Whether an instance's rates go into its kind's total: every device's do;
// an interface's unless it is loopback or its traffic is counted on another.
bool inTotal(const Interface& in) { return in.counted(); }
bool inTotal(const Device&) { return true; }

}  // namespace

// The rows of one kind and their total: each instance's rates between the
// two readings, or the cause of their absence.
template <class T>
void Recorder::addRows(const std::vector<T>& cur, const std::vector<T>& prev, uint8_t kind, Group g,
                       uint8_t c, double secs) {
  // Taken from the array type that counters() returns, so one template serves both kinds. It must
  // not exceed kInterfaceSeries, the size of sum.
  constexpr int width = std::tuple_size_v<decltype(std::declval<T>().counters())>;
  std::array<double, kInterfaceSeries> sum{};
  std::string_view reset;
  for (size_t i = 0; i < cur.size(); ++i) {
    const T& in = cur[i];
    frameRow& row = frame_.row(kind, in.Name);
    const T* old = older(prev, i, in.Name);
    // Tested before any division: a sample taken too soon, even with a gap of zero, never reaches
    // the rate below.
    if (c != causeNone) {
      row.why = c;
      continue;
    }
    if (old == nullptr) {
      // A new instance adds nothing to the total but does not withhold it either, unlike a reset.
      row.why = causeNewInstance;
      continue;
    }
    const auto oc = old->counters(), nc = in.counters();
    bool down = false;
    // One lower counter drops the whole row, so all are compared before any rate is stored.
    for (int k = 0; k < width; ++k) down = down || oc[k] > nc[k];
    if (down) {
      row.why = causeReset;
      // The last instance in reading order whose reset holds the total back.
      if (inTotal(in)) reset = in.Name;
      continue;
    }
    for (int k = 0; k < width; ++k) {
      // A counter going from 10000 to 25000 over 10 s gives 1500 a second. The sum is kept in
      // double and narrowed only when the total is stored.
      const double rate = static_cast<double>(nc[k] - oc[k]) / secs;
      row.vals[k] = static_cast<float>(rate);
      if (inTotal(in)) sum[k] += rate;
    }
  }
  total(g, kind, width, c, reset, sum);
}

void Recorder::total(Group g, uint8_t kind, int n, uint8_t c, std::string_view reset,
                     const std::array<double, kInterfaceSeries>& sum) {
  // The empty name marks the total's row. The first matching cause wins, and any cause leaves the
  // values unset, so a sum known to be partial is not stored.
  frameRow& row = frame_.row(kind, "");
  std::string& why = totalWhy_[kind - 1];
  if (c != causeNone) {
    why.assign(causeText(c));
  } else if (cur_.Partial[g]) {
    why.assign("withheld, part of it was not read: ").append(cur_.Partial[g].Text());
  } else if (prev_.Partial[g]) {
    why.assign("withheld, part of it was not read at the sample before, and it is worked out between two: ")
        .append(prev_.Partial[g].Text());
  } else if (!reset.empty()) {
    why.assign("counter reset: the counters of ")
        .append(reset)
        .append(
            " are lower than at the sample before, so part of the total is not known; the next sample has a "
            "value");
  } else {
    for (int k = 0; k < n; ++k) row.vals[k] = static_cast<float>(sum[k]);
  }
}

// Called with mu_ held, it copies the causes out of the working fields, which the next sample
// overwrites. The lists only grow, to reuse their strings, so entries past ncauses_ and ncounted_
// are stale and must be ignored.
void Recorder::account() {
  ncauses_ = 0;
  for (const frameRow& row : frame_.Rows()) {
    if (row.name.empty()) continue;
    if (ncauses_ == causes_.size()) causes_.emplace_back();
    causeEntry& e = causes_[ncauses_++];
    e.kind = row.kind;
    e.name.assign(row.name);
    e.why = row.why;
  }
  std::sort(causes_.begin(), causes_.begin() + static_cast<ptrdiff_t>(ncauses_),
            [](const causeEntry& a, const causeEntry& b) {
              if (a.kind != b.kind) return a.kind < b.kind;
              return a.name < b.name;
            });
  cpuCause_ = cpuWhy_;
  totalReason_[0].assign(totalWhy_[0]);
  totalReason_[1].assign(totalWhy_[1]);
  ncounted_ = 0;
  // prev_ is the new reading here: the step has swapped them.
  if (!prev_.Errs[GroupNetwork]) {
    for (const Interface& in : prev_.Interfaces) {
      if (!in.counted()) continue;
      if (ncounted_ == counted_.size()) counted_.emplace_back();
      counted_[ncounted_++].assign(in.Name);
    }
  }
}

// behind_ keeps the log to one line per episode: a run of late samples is reported once, and a
// stored sample or a restart rearms the message.
void Recorder::noteClock(int result) {
  if (result == addRestarted) {
    logf(
        "usage: the clock has stayed behind the saved history for an hour of samples; the history was "
        "emptied and begun again");
    behind_ = false;
  } else if (result == addBehind && !behind_) {
    logf("usage: the clock is behind the newest sample kept; samples are left out until it has caught up");
    behind_ = true;
  } else if (result == addStored) {
    behind_ = false;
  }
}

base::Error Recorder::Save(base::Made& made) {
  if (!saveOff_.empty()) return base::Fail("{}: {}", base::Cause(ErrNotSaved), saveOff_);
  // Held through both encoding and writing, so buf_ has one user and an older encoding cannot land
  // on disk after a newer one.
  std::lock_guard hold(saving_);
  {
    // The store is locked only while it is encoded; the disk write runs without mu_, so a slow
    // disk does not block its users.
    std::shared_lock lock(mu_);
    buf_.clear();
    store_->Encode(buf_);
  }
  base::Error err = usage::Save(dir_, buf_, syncDir_, made);
  {
    std::unique_lock lock(mu_);
    // A successful save clears the error of an earlier one.
    saveErr_ = err ? err.Text() : std::string();
  }
  return err;
}

void Recorder::Close() {
  // Later calls do nothing, and a concurrent one waits for the first to finish. The thread is
  // joined before the save so that its last sample is included.
  std::call_once(stopOnce_, [this] {
    if (ticks_) ticks_->Interrupt();
    if (task_.joinable()) task_.join();
    if (dir_.empty() || src_->Available()) return;
    if (!saveOff_.empty()) {
      logf("usage: the history is not saved on the way down: " + saveOff_);
      return;
    }
    base::Made made;
    if (auto err = Save(made)) {
      logf(fmt::format("usage: the history could not be saved to {} on the way down: {}", path(), err));
    } else if (!made.Warnings.empty()) {
      logf(fmt::format("usage: history saved to {}; {}", path(), made.WarningText()));
    } else {
      logf(fmt::format("usage: history saved to {}", path()));
    }
  });
}

std::tuple<std::string, std::string, std::string> Recorder::Saving() const {
  // The lock is for saveErr_, which each attempted save rewrites.
  std::shared_lock lock(mu_);
  return {path(), saveOff_, saveErr_};
}

}  // namespace usage
