// Temporary directories and scoped environment variables for tests. Never
// linked into the program.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with rel; a leading "/" of rel is dropped, so an absolute
  // path names the same place below the directory.
  std::string Sub(std::string_view rel) const;
  // Writes a file (creating parent directories) with the given mode.
  void Write(std::string_view rel, std::string_view content, unsigned mode = 0644) const;
  std::string Read(std::string_view rel) const;
  void Mkdir(std::string_view rel) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of
// the object and restores the earlier value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The hidden names ("." first, "." and ".." aside) directly in dir, sorted:
// what a crash or a failed change may have left behind. A directory that
// cannot be read holds none.
std::vector<std::string> HiddenNames(const std::string& dir);

// Sets path's access and modification times to at, a link itself and not
// what it names. Throws when the times cannot be set.
void SetTimes(const std::string& path, timespec at);
// SetTimes of dir and of everything below it: readings kept while files are
// unchanged are never kept of files changed a moment ago, and a test that
// wants one kept makes its files old first.
void AgeTree(const std::string& dir, timespec at);

// While it lives, kept readings of files are checked by stat'ing every
// file (on = false) or watched by the kernel where it can (on = true), as
// on a system whose watch of a directory tells nothing of its files'
// contents; the kernel's watch is allowed again when it goes.
class ScopedKernelWatch {
 public:
  explicit ScopedKernelWatch(bool on);
  ~ScopedKernelWatch();
  ScopedKernelWatch(const ScopedKernelWatch&) = delete;
  ScopedKernelWatch& operator=(const ScopedKernelWatch&) = delete;
};

// The repository's top directory, for tests that run a script or read a
// file kept in the tree.
std::string SourceDir();

}  // namespace testsupport
