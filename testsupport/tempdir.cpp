/*
 * Gives tests a scratch directory, temporary environment settings and control over file times. The
 * scoped types make their change in the constructor and undo it in the destructor, so clean-up
 * also happens when a skip or failure unwinds the test by an exception.
 */
#include "testsupport/tempdir.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

#include "internal/fsutil/fileid.h"

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in this buffer, so path_ is taken
  // from it only after the call.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quorvane-test.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Sub(std::string_view rel) const {
  // Strips each leading slash, so "//etc/x" becomes "etc/x" below the directory.
  std::string r(rel);
  while (!r.empty() && r.front() == '/') r.erase(0, 1);
  return path_ + "/" + r;
}

void TempDir::Write(std::string_view rel, std::string_view content, unsigned mode) const {
  std::string p = Sub(rel);
  fs::create_directories(fs::path(p).parent_path());
  {
    // The inner block closes the stream, so the content is flushed before the mode changes; a mode
    // without write permission therefore works. The later chmod also sets the exact mode, whatever
    // the umask.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), mode);
}

std::string TempDir::Read(std::string_view rel) const {
  // A file that cannot be opened reads as "", the same as an empty one.
  std::ifstream f(Sub(rel), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void TempDir::Mkdir(std::string_view rel) const { fs::create_directories(Sub(rel)); }

void SetTimes(const std::string& path, timespec at) {
  const timespec times[2] = {at, at};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("cannot set the times of " + path);
  }
}

ScopedKernelWatch::ScopedKernelWatch(bool on) { fsutil::Watched::SetKernelWatch(on); }
ScopedKernelWatch::~ScopedKernelWatch() { fsutil::Watched::SetKernelWatch(true); }

void AgeTree(const std::string& dir, timespec at) {
  // The iterator yields only what lies below dir, so dir itself is set here.
  SetTimes(dir, at);
  for (const auto& e : fs::recursive_directory_iterator(dir)) SetTimes(e.path().string(), at);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv can invalidate the pointer. A variable set to "" is kept
  // as an empty string and restored as such, while an unset one leaves old_ empty and is unset
  // again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Set by the build: file names compiled into a binary may be relative to a
// cache's base directory, so they cannot say where the tree is.
std::vector<std::string> HiddenNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && n[0] == '.') out.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order, so sorting makes the result comparable.
  std::sort(out.begin(), out.end());
  return out;
}

std::string SourceDir() { return QV_SOURCE_DIR; }

}  // namespace testsupport
