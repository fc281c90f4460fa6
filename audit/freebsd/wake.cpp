#include "audit/wake.h"

#include <climits>

#include <sys/types.h>
#include <sys/umtx.h>

namespace audit {

void SleepWhile(std::atomic<uint32_t>& word, uint32_t expected) {
  // Returns at once when the word no longer holds expected; an interrupted
  // sleep sends the caller back to look at the word.
  ::_umtx_op(&word, UMTX_OP_WAIT_UINT_PRIVATE, expected, nullptr, nullptr);
}

void WakeOne(std::atomic<uint32_t>& word) { ::_umtx_op(&word, UMTX_OP_WAKE_PRIVATE, 1, nullptr, nullptr); }

void WakeAll(std::atomic<uint32_t>& word) {
  ::_umtx_op(&word, UMTX_OP_WAKE_PRIVATE, INT_MAX, nullptr, nullptr);
}

}  // namespace audit
