// The "ShdPnd:" line of /proc/<pid>/status: the signals sent to the process
// as a whole and not yet taken, as a hexadecimal mask (bit sig - 1).
#include "testsupport/pending.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/fsutil/files.h"

namespace testsupport {

base::Result<bool> SignalPending(pid_t pid, int sig) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  auto status = fsutil::ReadFile(path);
  if (!status.ok()) {
    if (status.error().Errno() == ENOENT || status.error().Errno() == ESRCH) return false;  // gone
    return status.error();
  }
  std::string_view rest = *status;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("ShdPnd:")) continue;
    const std::string_view mask = base::TrimSpace(line.substr(7));
    uint64_t bits = 0;
    auto [at, err] = std::from_chars(mask.data(), mask.data() + mask.size(), bits, 16);
    if (err != std::errc() || at != mask.data() + mask.size() || mask.empty())
      return base::Error::New(path + ": ShdPnd " + base::Quote(mask) + " is not a mask");
    return (bits >> (sig - 1) & 1) != 0;
  }
  return base::Error::New(path + " has no ShdPnd line");
}

}  // namespace testsupport
