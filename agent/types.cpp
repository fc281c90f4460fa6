#include "agent/types.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include <fmt/format.h>

#include "internal/base/hex.h"
#include "internal/base/random.h"

namespace types {

EpochMs NowEpochMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Bumped in every forked child, whose copies of the blocks below are its
// parent's: it draws new ones rather than repeat the parent's ids.
std::atomic<uint64_t> forks{0};

// Random bytes for ids, taken from the kernel a block at a time: every
// audited call makes an id, and one system call now serves 32 of them.
void idRandom(unsigned char* p, size_t n) {
  static const bool watched = [] {
    ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)watched;
  struct Block {
    unsigned char bytes[256];
    size_t used = sizeof bytes;
    uint64_t generation = 0;
  };
  thread_local Block b;
  const uint64_t g = forks.load(std::memory_order_relaxed);
  if (b.generation != g || sizeof b.bytes - b.used < n) {
    if (base::RandomBytes(b.bytes, sizeof b.bytes)) {
      // Without a random source no id can be unique; nothing sensible can
      // go on from here.
      std::abort();
    }
    b.used = 0;
    b.generation = g;
  }
  std::memcpy(p, b.bytes + b.used, n);
  b.used += n;
}

}  // namespace

ID NewULIDLike() {
  unsigned char r[8];
  idRandom(r, sizeof r);
  std::string out = fmt::format("{:012x}", static_cast<uint64_t>(NowEpochMs()));
  out += base::Hex(std::string_view(reinterpret_cast<const char*>(r), sizeof r));
  return out;
}

}  // namespace types
