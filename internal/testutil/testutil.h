// Test support shared by the packages' tests: temporary directories, scoped
// environment variables and a fake FreeBSD host root. Never linked into the
// program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with rel.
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

// A temporary directory made a FreeBSD host root (the marker file in it and
// QUORVANE_HOST_ROOT naming it) for the life of the object.
class FakeRoot : public TempDir {
 public:
  FakeRoot();

 private:
  ScopedEnv env_;
};

}  // namespace testutil
