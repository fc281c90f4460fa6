#include "agent/types.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <sys/random.h>

#include "internal/base/hex.h"

namespace types {

EpochMs NowEpochMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

ID NewULIDLike() {
  unsigned char r[8];
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::getrandom(r + got, sizeof r - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random source no id can be unique; nothing sensible can
      // go on from here.
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  std::string out = fmt::format("{:012x}", static_cast<uint64_t>(NowEpochMs()));
  out += base::Hex(std::string_view(reinterpret_cast<const char*>(r), sizeof r));
  return out;
}

}  // namespace types
