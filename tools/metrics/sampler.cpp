/*
 * Keeps the running recorder and its stop function in one slot behind a mutex. startUsage empties
 * the slot through stopUsage before it fills it again.
 */
#include "tools/metrics/sampler.h"

#include <mutex>
#include <utility>

#include "host/usage/kernel.h"

namespace tools::metrics {

namespace {

struct running {
  std::shared_ptr<usage::Recorder> rec;
  std::function<void()> stop;
};

std::mutex activeMu;
running active;  // guarded by activeMu

}  // namespace

UsageEnv defaultUsageEnv() {
  auto ticker = std::make_shared<usage::Ticker>(usage::kSampleInterval);
  return UsageEnv{usage::Default(), usage::SystemClock, ticker->ticks(), [ticker] { ticker->Stop(); }};
}

std::shared_ptr<usage::Recorder> startUsage(UsageEnv env, const std::string& dataDir, usage::LogFn log) {
  stopUsage();
  std::shared_ptr<usage::Recorder> rec = usage::New(env.source, env.clock, dataDir, std::move(log));
  // Available returns an error, so true here means that the source cannot be used.
  if (rec->Available()) {
    if (env.stop) env.stop();
    return rec;
  }
  rec->Start(env.ticks);
  std::lock_guard hold(activeMu);
  active = running{rec, std::move(env.stop)};
  return rec;
}

void stopUsage() {
  running r;
  {
    std::lock_guard hold(activeMu);
    // Taken out under the lock, so a second call finds an empty slot and does not close the
    // recorder again.
    r = std::exchange(active, running{});
  }
  if (!r.rec) return;
  if (r.stop) r.stop();
  r.rec->Close();
}

}  // namespace tools::metrics
