/*
 * Scratch files, invariant checks and input splitting behind the fuzz targets. WriteScratch gets
 * its folder from Scratch, which makes it once per process, and hands the result of its open and
 * writes to Check, which prints and aborts on failure. An abort runs no static destructors, so the
 * folder then stays on disk.
 */
#include "fuzz/support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fuzz {

namespace {

struct ScratchDir {
  std::string path;
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qv-fuzz-XXXXXX";
    // mkdtemp replaces the six X's in place, so tmpl must be writable and holds the real path
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "fuzz: cannot make a scratch folder: %s\n", std::strerror(errno));
      std::abort();
    }
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::string& Scratch() {
  static ScratchDir dir;
  return dir.path;
}

std::string WriteScratch(const std::string& name, std::string_view bytes) {
  std::string path = Scratch() + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0, "cannot open a scratch file");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    Check(n > 0, "cannot write a scratch file");
    // A write may take only part of the bytes, so the next one starts at done.
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

void Check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

bool Pieces::Next(std::string_view& piece) {
  // With separator "\n", "a\n" gives "a", then an empty piece, then false.
  if (done_) return false;
  size_t at = rest_.find(sep_);
  if (at == std::string_view::npos) {
    piece = rest_;
    done_ = true;
    return true;
  }
  piece = rest_.substr(0, at);
  rest_.remove_prefix(at + sep_.size());
  return true;
}

}  // namespace fuzz
