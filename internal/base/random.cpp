/*
 * Fills a buffer from getrandom, drawing again until all n bytes are there.
 */
#include "internal/base/random.h"

#include <cerrno>

#include <sys/random.h>

namespace base {

Error RandomBytes(unsigned char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    // A draw may return fewer bytes than asked, so each starts after those already held.
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "getrandom");
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace base
