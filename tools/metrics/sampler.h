// The one usage recorder of the agent process: started while the tools are
// registered, so the first sample is taken during start-up, and stopped
// (which saves the history) once the serving runtime has returned.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/usage/reading.h"
#include "host/usage/recorder.h"

namespace tools::metrics {

// What a recorder samples with. The program passes this machine's; tests
// drive the recorder with a source, clock and ticks of their own.
struct UsageEnv {
  std::shared_ptr<usage::Source> source;
  usage::Clock clock;
  std::shared_ptr<usage::Ticks> ticks;  // holds at most one undelivered tick
  std::function<void()> stop;           // stops the tick source
};

// This machine's: the kernel source, the process clock and a new ticker of
// the sample interval.
UsageEnv defaultUsageEnv();

// Stops any running recorder, then builds one over env with the data
// directory ("" keeps the history in memory) and starts it when its source is
// available. A recorder whose source is not available is returned unstarted
// and is never closed: it keeps nothing to save, and env's ticks are stopped
// at once.
std::shared_ptr<usage::Recorder> startUsage(UsageEnv env, const std::string& dataDir, usage::LogFn log);

// Stops the running recorder, if any: its ticks end, its sampling task is
// waited for and its history saved. No lock is held while it saves.
void stopUsage();

}  // namespace tools::metrics
