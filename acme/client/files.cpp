#include "acme/client/files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include "internal/fsutil/files.h"
#include "pki/files.h"
#include "pki/sign.h"

namespace acmecert {

base::Error makeDirs(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) == 0) {
      if (::chmod(prefix.c_str(), mode) != 0) return base::Error::FromErrno(errno, "chmod " + prefix);
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return base::Error::FromErrno(ENOTDIR, "mkdir " + prefix);
    }
    if (err == EEXIST) err = errno;
    return base::Error::FromErrno(err, "mkdir " + prefix);
  }
  return {};
}

base::Error writeAnswerFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = fsutil::Dir(path);
  auto suffix = pki::randomHex({}, 8);
  if (!suffix) return suffix.error();
  const std::string tmp = fsutil::Join(dir, ".answer-" + *suffix);
  auto fd = fsutil::Open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fd.error();
  auto fail = [&](base::Error err) {
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd->get(), mode) != 0) return fail(base::Error::FromErrno(errno, "chmod " + tmp));
  if (auto err = fsutil::WriteAll(fd->get(), data, tmp)) return fail(err);
  if (::fsync(fd->get()) != 0) return fail(base::Error::FromErrno(errno, "sync " + tmp));
  fd->reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail(base::Error::FromErrno(errno, "rename " + tmp + " " + path));
  pki::syncDir(dir);
  return {};
}

}  // namespace acmecert
