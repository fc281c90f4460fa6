#include "internal/fsutil/keyfile.h"

#include <algorithm>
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

KeyFile refused(KeyFile::Fault f, base::Error err = {}, mode_t mode = 0) {
  KeyFile k;
  k.fault = f;
  k.err = std::move(err);
  k.perm = mode & 0777;
  k.type = mode & S_IFMT;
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
  const mode_t mode = st.st_mode;
  if (!S_ISREG(mode)) return refused(F::kNotRegular, {}, mode);
  if ((mode & 077) != 0 && shared == Shared::kRefuse) return refused(F::kNotOwnersAlone, {}, mode);
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max) {
    return refused(F::kTooLarge, tooLarge(path, max), mode);
  }
  // Room for the size found and one byte more, which tells a file that
  // grew meanwhile; such a file is read on, in larger rooms up to max+1,
  // each room left wiped.
  wiped buf;
  buf.s.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == buf.s.size()) {
      if (got > max) break;
      wiped larger;
      larger.s.resize(std::min(max + 1, buf.s.size() * 2));
      std::copy(buf.s.begin(), buf.s.end(), larger.s.begin());
      std::swap(buf.s, larger.s);
    }
    auto n = ReadSome(fd.get(), buf.s.data() + got, buf.s.size() - got, path);
    if (!n) return refused(F::kRead, n.error(), mode);
    if (*n == 0) break;
    got += *n;
  }
  if (got > max) return refused(F::kRead, tooLarge(path, max), mode);
  KeyFile k;
  k.perm = mode & 0777;
  k.type = mode & S_IFMT;
  k.text = base::Secret(std::string_view(buf.s.data(), got));
  return k;
}

}  // namespace fsutil
