// The one way the agent runs an rc.d verb: service(8) with the service's name
// and an allow-listed verb, a clean environment, a time limit, a bounded and
// repaired capture of what it prints, and one log line per run. Whether a run
// is allowed at all is for the callers (the guard and the plans) to decide;
// the runner only refuses what it must never run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/jsonio/describe.h"

namespace svcrun {

// The sentinel of every "services cannot be run here" error.
extern const base::Error ErrUnavailable;

// One rc.d verb.
using Verb = std::string;

// The verbs the runner runs, and no other: the one* forms act whether or not
// rc.conf enables the service; start and restart only when it does.
const std::vector<Verb>& Verbs();
bool known(std::string_view verb);

// The outcome of one run.
struct Result {
  int ExitCode = 0;        // -1 when ended by a signal (killed at the limit, say) or never reported
  std::string Output{};    // standard output and error as written, capped, then made valid UTF-8
  bool Truncated = false;  // some output was dropped by the cap
  bool TimedOut = false;   // the limit passed and the command was killed
  int64_t TookMs = 0;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("exit_code", &Result::ExitCode), F("output", &Result::Output),
                      F("truncated", &Result::Truncated), F("timed_out", &Result::TimedOut),
                      F("took_ms", &Result::TookMs)};
  }
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Absent when services can be run here, else why not.
  virtual base::Error Available() const = 0;
  // Runs verb for the service. A command that fails or is killed is a
  // Result; an error means nothing ran (and the Result is empty).
  virtual base::Result<Result> Run(std::string_view name, std::string_view verb) const = 0;
};

struct ProgramSettings {
  std::string Path;               // the service(8) command
  std::vector<std::string> Dirs;  // rc.d script directories, in search order
  std::chrono::milliseconds Timeout{std::chrono::seconds(120)};
  size_t MaxOutput = 65536;
  std::function<void(const std::string&)> Logf{};  // one line on the service log; the process log when empty
};

// How long a run waits for its output to close after the command exited or
// was killed (a daemon the script started may hold it open).
inline constexpr std::chrono::seconds kWaitDelay{3};

class Program : public Runner {
 public:
  // `unavailable`, when set, is why no service(8) could be placed on this
  // machine at all (a Linux machine without a host root).
  explicit Program(ProgramSettings s, base::Error unavailable = {});
  base::Error Available() const override;
  base::Result<Result> Run(std::string_view name, std::string_view verb) const override;
  const ProgramSettings& settings() const { return s_; }

 private:
  bool exists(const std::string& name) const;
  void log(const std::string& line) const;

  ProgramSettings s_;
  base::Error unavailable_;
};

// Output as text: each run of bytes that are not valid UTF-8 becomes one
// U+FFFD.
std::string validText(std::string_view bytes);

// /usr/sbin/service over the FreeBSD rc.d directories, under the host root,
// 120 seconds and 65536 bytes a run.
std::shared_ptr<Program> Default();

}  // namespace svcrun
