// The one logger: one line per event on standard error, local date and time
// first, then the component prefix the caller writes ("mcp: ", "agentsvc: ").
// There are no levels; risky settings say WARNING in their text. Secrets never
// reach a log line: callers log names and fingerprints, never values.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

// Writes one line (a newline is added unless the message ends with one).
void Log(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Replaces where finished lines go (tests capture them); an empty function
// restores standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink SetLogSink(LogSink sink);

}  // namespace base
