/*
 * Makes directory chains whose mode does not depend on the umask, and writes answer files whose
 * temporaries a later sweep can recognise by their shared name form.
 */
#include "acme/client/files.h"

#include <errno.h>

#include <sys/stat.h>

#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"

namespace acmecert {

base::Error makeDirs(const std::string& path, mode_t mode) {
  for (size_t i = 1; i <= path.size(); ++i) {
    // Acts at a slash or at the end, so "/a/b" gives "/a" and then "/a/b"; starting at 1 keeps the
    // leading slash from giving an empty prefix.
    if (i < path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return base::Error::FromErrno(ENOTDIR, "mkdir " + prefix);
    }
    if (base::Error made = fsutil::Mkdir(prefix, mode)) {
      // Made meanwhile by someone else is as good as made here.
      if (made.Errno() == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return made;
    }
    // mkdir drops the bits the umask masks; chmod puts them back.
    if (::chmod(prefix.c_str(), mode) != 0) return base::Error::FromErrno(errno, "chmod " + prefix);
  }
  return {};
}

namespace {

fsutil::HiddenForm answerForm() { return fsutil::HiddenForm::Prefixed(".answer-"); }

}  // namespace

base::Error writeAnswerFile(const std::string& path, std::string_view data, mode_t mode) {
  fsutil::AtomicOptions opts;
  opts.temp = answerForm();
  return fsutil::WriteFileAtomic(path, data, mode, opts);
}

base::Error settleAnswerFiles(const std::string& dir) { return fsutil::Settle(dir, {{answerForm()}}); }

}  // namespace acmecert
