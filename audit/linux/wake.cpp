#include "audit/wake.h"

#include <climits>
#include <unistd.h>

#include <linux/futex.h>
#include <sys/syscall.h>

namespace audit {

namespace {

long futex(std::atomic<uint32_t>& word, int op, uint32_t val) {
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, val, nullptr, nullptr, 0);
}

}  // namespace

void SleepWhile(std::atomic<uint32_t>& word, uint32_t expected) {
  // EAGAIN (the word had changed) and EINTR both send the caller back to
  // look at the word.
  futex(word, FUTEX_WAIT_PRIVATE, expected);
}

void WakeOne(std::atomic<uint32_t>& word) { futex(word, FUTEX_WAKE_PRIVATE, 1); }

void WakeAll(std::atomic<uint32_t>& word) { futex(word, FUTEX_WAKE_PRIVATE, INT_MAX); }

}  // namespace audit
