/*
 * Stamps each message and hands the finished line to the installed sink, or to standard error when
 * there is none. Logging and replacing the sink share one mutex, so a swap cannot fall within a
 * delivery.
 */
#include "internal/base/log.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>

#include "internal/base/timefmt.h"

namespace base {

namespace {

std::mutex& sinkMu() {
  static std::mutex mu;
  return mu;
}

LogSink& sink() {
  static LogSink s;
  return s;
}

void writeStderr(std::string_view line) {
  // One write per line, so lines from concurrent tasks never interleave.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may take only part of the line; the loop sends the rest.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Log(std::string_view message) {
  std::string line = LogPrefix(Time::Now());
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  // Held while the sink runs, so a sink must not call Log or SetLogSink.
  std::lock_guard lock(sinkMu());
  if (sink()) {
    sink()(line);
  } else {
    writeStderr(line);
  }
}

LogSink SetLogSink(LogSink s) {
  std::lock_guard lock(sinkMu());
  LogSink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

}  // namespace base
