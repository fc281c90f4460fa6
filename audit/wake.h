// Sleeping until a word changes, and waking the sleepers: the kernel's own
// wait queue on a 32-bit word, entered at once. (The standard library's
// atomic wait spins and yields the processor several times first; on a busy
// host each of those yields is a system call that gives the processor away,
// which costs more than the sleep it tries to spare.)
#pragma once

#include <atomic>
#include <cstdint>

namespace audit {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the kernel waits on the atomic word itself");

// Sleeps while word holds expected; may return early, so callers check the
// word again.
void SleepWhile(std::atomic<uint32_t>& word, uint32_t expected);

// Wakes one, or every, thread sleeping on word.
void WakeOne(std::atomic<uint32_t>& word);
void WakeAll(std::atomic<uint32_t>& word);

}  // namespace audit
