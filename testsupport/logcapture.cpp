/*
 * Installs a log sink that stores each line under a mutex and wakes the waiters; the readers take
 * the same mutex. The sink points at this object, so captures that overlap must end in reverse
 * order, each putting back the sink it found.
 */
#include "testsupport/logcapture.h"

namespace testsupport {

LogCapture::LogCapture() {
  old_ = base::SetLogSink([this](std::string_view l) {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    }
    added_.notify_all();
  });
}

LogCapture::~LogCapture() { base::SetLogSink(old_); }

bool LogCapture::Has(std::string_view text) const {
  std::lock_guard lock(mu_);
  return hasLocked(text);
}

bool LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The condition is tested before the first wait, so a line already kept returns at once.
  return added_.wait_for(lock, limit, [&] { return hasLocked(text); });
}

bool LogCapture::hasLocked(std::string_view text) const {
  for (const auto& l : lines_) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const auto& l : lines_) out.push_back(LogMessage(l));
  return out;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// "2025/01/02 15:04:05 ready" has its slash at 4 and its space at 19, so 20 characters go and
// "ready" stays.
std::string LogMessage(std::string_view line) {
  if (line.size() >= 20 && line[4] == '/' && line[19] == ' ') line.remove_prefix(20);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace testsupport
