/*
 * Walks this process's descriptor numbers upward with fstat and passes each open one, with its
 * stat record, to a callback. The public functions differ only in what they keep from that walk,
 * and since it ascends, their results need no sorting.
 */
#include "testsupport/descriptors.h"

#include <algorithm>
#include <cstddef>
#include <functional>

#include <sys/resource.h>
#include <sys/stat.h>

#include "internal/fdbudget/budget.h"

namespace testsupport {

namespace {

void eachOpen(const std::function<void(int fd, const struct stat& st)>& fn) {
  rlimit rl{};
  size_t limit = 1024;
  // An unlimited or unreadable limit leaves 1024 standing.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;
  limit = std::min<size_t>(limit, 1 << 20);
  for (size_t fd = 0, left = fdbudget::OpenDescriptors(limit); left > 0 && fd < limit; ++fd) {
    struct stat st;
    if (::fstat(static_cast<int>(fd), &st) != 0) continue;
    // Only open numbers use up the count: with 0, 1, 2 and 200 open, left starts at 4 and the walk
    // ends after 200.
    --left;
    fn(static_cast<int>(fd), st);
  }
}

const char* kind(mode_t mode) {
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISFIFO(mode)) return "pipe";
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "other";
}

}  // namespace

std::vector<int> DescriptorsOn(const std::string& path) {
  struct stat want;
  // stat follows symbolic links, so a link matches descriptors on its target.
  if (::stat(path.c_str(), &want) != 0) return {};
  std::vector<int> out;
  eachOpen([&](int fd, const struct stat& st) {
    if (st.st_dev == want.st_dev && st.st_ino == want.st_ino) out.push_back(fd);
  });
  return out;
}

std::vector<int> HeldDescriptors() {
  std::vector<int> out;
  eachOpen([&](int fd, const struct stat&) { out.push_back(fd); });
  return out;
}

std::vector<std::string> DescribeDescriptors() {
  std::vector<std::string> out;
  eachOpen([&](int fd, const struct stat& st) { out.push_back(std::to_string(fd) + " " + kind(st.st_mode)); });
  return out;
}

}  // namespace testsupport
