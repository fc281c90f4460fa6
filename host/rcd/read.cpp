/*
 * Reads script directories and the files in them through open directory handles. scriptNames opens
 * a directory and lists its acceptable names; readScript then reads one of them through that
 * handle by way of readRegular, adding the name and execute-bit rules. notAScript tells entries to
 * skip from real failures.
 */
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "host/rcd/internal.h"
#include "internal/fsutil/beneath.h"
#include "internal/fsutil/files.h"

namespace rcd {

const base::Error errNotScript = base::Error::New("not an executable regular file");

base::Result<fsutil::Fd> openDir(const std::string& dir) { return fsutil::Open(dir, O_RDONLY | O_DIRECTORY); }

base::Result<regular> readRegular(int dir, const std::string& name, size_t limit) {
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the S_ISREG test then
  // turns the pipe away.
  auto fd = fsutil::OpenBeneath(dir, name, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd.error();
  regular r;
  // Type, mode and size come from the open descriptor, so they describe the very file that is
  // read.
  if (::fstat(fd->get(), &r.st) != 0) return base::Error::FromErrno(errno, "fstat " + name);
  if (!S_ISREG(r.st.st_mode)) return errNotScript;
  char buf[16384];
  // A longer file is cut at limit without an error: 100 bytes read with a limit of 64 give the
  // first 64.
  while (r.bytes.size() < limit) {
    ssize_t n = ::read(fd->get(), buf, std::min(sizeof buf, limit - r.bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read " + name);
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<size_t>(n));
    // The whole file as fstat found it: asking again would only hear the
    // end. A size of zero tells nothing (a file the kernel makes as it is
    // read), and that one is read to its end.
    if (r.st.st_size > 0 && r.bytes.size() >= static_cast<size_t>(r.st.st_size)) break;
  }
  return r;
}

base::Result<regular> readScript(int dir, const std::string& name) {
  if (!ValidName(name)) return errNotScript;
  auto r = readRegular(dir, name, kMaxScript);
  if (!r) return r.error();
  // One execute bit of the three is enough: mode 0744 passes, 0644 does not.
  if ((r->st.st_mode & 0111) == 0) return errNotScript;
  return r;
}

bool notAScript(const base::Error& err) {
  return err.Is(errNotScript) || err.Errno() == ENOENT || err.Is(fsutil::ErrEscapes);
}

base::Result<std::vector<std::string>> readNames(int d, const std::string& dir,
                                                 bool (*keep)(std::string_view)) {
  // kMaxEntries applies to the listing before keep has dropped anything, so unsuitable names count
  // towards it.
  auto names = fsutil::ListAt(d, dir, kMaxEntries);
  if (!names) return names.error();
  std::erase_if(*names, [keep](const std::string& n) { return !keep(n); });
  return names;
}

base::Result<scriptDir> scriptNames(const std::string& dir) {
  scriptDir out;
  // One handle both lists the directory and reads its scripts.
  auto fd = fsutil::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    // A missing directory gives no names and an empty handle, not an error; other failures to open
    // are returned.
    if (fd.error().Errno() == ENOENT) return out;
    return fd.error();
  }
  out.dir = std::move(*fd);
  auto names = readNames(out.fd(), dir, [](std::string_view n) { return ValidName(n); });
  if (!names) return names.error();
  out.names = std::move(*names);
  std::sort(out.names.begin(), out.names.end());
  return out;
}

std::string joinNotes(const std::vector<std::string>& notes) {
  return fmt::format("{}", fmt::join(notes, "; "));
}

}  // namespace rcd
