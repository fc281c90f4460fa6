#include "testsupport/descriptors.h"

#include <algorithm>
#include <cstddef>

#include <sys/resource.h>
#include <sys/stat.h>

#include "internal/fdbudget/budget.h"

namespace testsupport {

std::vector<int> DescriptorsOn(const std::string& path) {
  struct stat want;
  if (::stat(path.c_str(), &want) != 0) return {};
  rlimit rl{};
  size_t limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;
  limit = std::min<size_t>(limit, 1 << 20);
  std::vector<int> out;
  for (size_t fd = 0, left = fdbudget::OpenDescriptors(limit); left > 0 && fd < limit; ++fd) {
    struct stat st;
    if (::fstat(static_cast<int>(fd), &st) != 0) continue;
    --left;
    if (st.st_dev == want.st_dev && st.st_ino == want.st_ino) out.push_back(static_cast<int>(fd));
  }
  return out;
}

}  // namespace testsupport
