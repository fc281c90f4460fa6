/*
 * Turns raw kernel readings into a Start, and a Start into a short stamp. StartFromProc parses
 * text, while StartFromKernel calls the two readers it is given and retries when the boot time
 * moves between them. Both fill sinceBoot, which Stamp hashes together with the boot, and
 * realtimeNs, which Stamp leaves out because it shifts with the wall clock. No state is kept
 * between calls.
 */
#include "internal/proc/start/start.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>

#include <fmt/format.h>

namespace proc {

namespace {

// The reads of a start whose boot time kept moving are given up after this
// many.
constexpr int kKernelReads = 8;

// Passing an earlier digest as h continues it, which is how Stamp chains its parts. Bytes are
// taken unsigned, so one above 0x7f is not sign-extended into the high bits.
uint64_t fnv1a(std::string_view text, uint64_t h = 1469598103934665603ULL) {
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool Runs(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 only checks; EPERM means the process exists but may not be signalled.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string Stamp(const Start& s, std::string_view salt) {
  uint64_t h = fnv1a(s.boot);
  // The "/" keeps the parts apart: boot "a1" with start 2 hashes "a1/2", boot "a" with start 12
  // hashes "a/12".
  h = fnv1a("/" + std::to_string(s.sinceBoot), h);
  if (!salt.empty()) h = fnv1a("/" + std::string(salt), h);
  // The mask keeps 48 bits, and zero padding makes them exactly twelve digits, the length IsStamp
  // demands.
  return fmt::format("s{:012x}", h & 0xffffffffffffULL);
}

bool IsStamp(std::string_view text) {
  if (text.size() != 13 || text[0] != 's') return false;
  for (char c : text.substr(1)) {
    if (!hexDigit(c)) return false;
  }
  return true;
}

base::Result<Start> StartFromProc(std::string_view stat, std::string_view bootID, int64_t ticksPerSecond,
                                  int64_t realNowNs, int64_t bootNowNs) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return base::Error::New("the process's stat line has no command name");
  // After the name: the state (field 3), then fields 4 and on; the start is
  // field 22, the 20th from the state.
  std::string_view rest = stat.substr(close + 1);
  std::string_view field;
  for (int n = 0; n < 20; ++n) {
    const size_t from = rest.find_first_not_of(' ');
    if (from == std::string_view::npos) return base::Error::New("the process's stat line ends early");
    rest.remove_prefix(from);
    const size_t end = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  Start s;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), s.sinceBoot);
  // The whole field must be consumed, so "12a" is refused, as is a number too large for 64 bits.
  if (ec != std::errc() || end != field.data() + field.size()) {
    return base::Error::New("the process's stat line holds no start time");
  }
  while (!bootID.empty() && (bootID.back() == '\n' || bootID.back() == ' ')) bootID.remove_suffix(1);
  if (bootID.empty()) return base::Error::New("the boot id is empty");
  if (ticksPerSecond <= 0) return base::Error::New("the clock's ticks per second are unknown");
  s.boot = std::string(bootID);
  const auto tps = static_cast<uint64_t>(ticksPerSecond);
  // Whole seconds and the remainder are scaled separately, since ticks times 1000000000 could
  // overflow. With 987654 ticks at 100 per second: 9876 s, plus 54 ticks giving 540000000 ns.
  const auto sinceBootNs =
      static_cast<int64_t>(s.sinceBoot / tps * 1000000000 + s.sinceBoot % tps * 1000000000 / tps);
  s.realtimeNs = realNowNs - (bootNowNs - sinceBootNs);
  return s;
}

base::Result<Start> StartFromKernel(const std::function<int(int64_t&)>& bootTime,
                                    const std::function<int(int64_t&)>& procStart) {
  for (int i = 0; i < kKernelReads; ++i) {
    int64_t before = 0, start = 0, after = 0;
    if (int err = bootTime(before)) return base::Error::FromErrno(err, "sysctl kern.boottime");
    if (int err = procStart(start)) return base::Error::FromErrno(err, "sysctl kern.proc.pid");
    if (int err = bootTime(after)) return base::Error::FromErrno(err, "sysctl kern.boottime");
    if (before != after) continue;  // the clock was stepped meanwhile
    // Checked before the cast below, where a negative difference would wrap to a huge unsigned
    // value.
    if (start < before) return base::Error::New("the process's start is before the boot");
    Start s;
    s.sinceBoot = static_cast<uint64_t>(start - before);
    s.realtimeNs = start * 1000;
    return s;
  }
  return base::Error::New("the boot time kept moving while a process's start was read");
}

}  // namespace proc
