#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "internal/fdbudget/budget.h"

namespace fdbudget {

// The entries of /proc/self/fd, one for each open descriptor: a step for
// each one open, not for each number the process may use.
size_t OpenDescriptors(size_t limit) {
  int fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == EMFILE || errno == ENFILE ? limit : OpenDescriptorsPolled(limit);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return limit;
  }
  size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // The directory's own descriptor was among them.
  return n > 0 ? n - 1 : 0;
}

}  // namespace fdbudget
