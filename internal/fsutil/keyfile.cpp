#include "internal/fsutil/keyfile.h"

#include <cerrno>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/fsutil/fd.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/nofollow.h"

namespace fsutil {

namespace {

// A read buffer that is wiped when it goes, as it held the secret.
struct wiped {
  std::string s;
  ~wiped() {
    if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  }
};

KeyFile refused(KeyFile::Fault f, base::Error err = {}, mode_t perm = 0) {
  KeyFile k;
  k.fault = f;
  k.err = std::move(err);
  k.perm = perm;
  return k;
}

base::Error tooLarge(const std::string& path, size_t max) {
  return base::Error::Wrap(fmt::format("read {}: file is larger than {} bytes", path, max), {kFileTooLarge});
}

}  // namespace

KeyFile ReadKeyFile(const std::string& path, size_t max, Links links, Shared shared) {
  using F = KeyFile::Fault;
  const int nofollow = links == Links::kRefuse ? O_NOFOLLOW : 0;
  Fd fd(::open(path.c_str(), O_RDONLY | nofollow | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return refused(nofollow != 0 && RefusedAsLink(err) ? F::kLink : F::kOpen, base::Error::FromErrno(err, "open " + path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused(F::kStat, base::Error::FromErrno(errno, "stat " + path));
  const mode_t perm = st.st_mode & 0777;
  if (!S_ISREG(st.st_mode)) return refused(F::kNotRegular, {}, perm);
  if ((st.st_mode & 077) != 0 && shared == Shared::kRefuse) return refused(F::kNotOwnersAlone, {}, perm);
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max) {
    return refused(F::kTooLarge, tooLarge(path, max), perm);
  }
  wiped buf;
  buf.s.resize(max + 1);
  size_t got = 0;
  while (got < buf.s.size()) {
    auto n = ReadSome(fd.get(), buf.s.data() + got, buf.s.size() - got, path);
    if (!n) return refused(F::kRead, n.error(), perm);
    if (*n == 0) break;
    got += *n;
  }
  if (got > max) return refused(F::kRead, tooLarge(path, max), perm);
  KeyFile k;
  k.perm = perm;
  k.text = base::Secret(std::string_view(buf.s.data(), got));
  return k;
}

}  // namespace fsutil
