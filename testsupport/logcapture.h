// The program's log lines as a test sees them: kept while a capture lives,
// the earlier sink put back afterwards. Lines may come from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whether a line kept so far holds the text.
  bool Has(std::string_view text) const;
  // Whether a line holds the text, waiting up to limit for one to come:
  // for a line another thread writes after the step the test waited for.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The lines kept so far, each without its time prefix and line feed.
  std::vector<std::string> Messages() const;
  // The lines kept so far, as written.
  std::vector<std::string> Lines() const;

 private:
  bool hasLocked(std::string_view text) const;

  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
  base::LogSink old_;
};

// A finished log line without its time prefix and line feed.
std::string LogMessage(std::string_view line);

}  // namespace testsupport
