// A fake FreeBSD host root with the test library in the system package
// library's place, for tests of the loaders and the package adapters: the
// real loading path runs end to end, and the test decides what the library
// answers by writing its scenario (see host/packages/standin/libpkg.cpp
// for the lines).
#pragma once

#include <optional>
#include <string>

#include "host/packages/standin/counters.h"
#include "testsupport/fakeroot.h"

namespace fakepkg {

// The builds of the test library: the full one, and ones that lack a
// function.
enum class Variant { kFull, kWithoutRepoQuery, kWithoutQueryWhich };

// What a library with these counters has left open or was misused with, in
// words: "" when every database was closed and every lock, iterator and
// record released, no call overlapped another and none was misused.
std::string Leftovers(const FakepkgCounters& c);

class Host {
 public:
  explicit Host(Variant v = Variant::kFull);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const testsupport::FakeRoot& root() const { return root_; }
  // Where the library sits, as the loaders open it.
  const std::string& library() const { return library_; }
  // The package database directory the baseline scenario reports.
  std::string DbDir() const { return root_.Sub("var/db/pkg"); }

  // Replaces the scenario.
  void Write(const std::string& scenario) const;
  // The scenario of a host whose pkg of the given version owns the library
  // file, with the database directory set; tests append their own lines.
  std::string Baseline(const std::string& pkgVersion = "2.8.4_2") const;
  // Creates (or rewrites) a repository's catalogue file with mtime
  // sec.nsec.
  void WriteCatalogue(const std::string& repo, long sec, long nsec = 0) const;

  // The library's counters; all zero while it is not loaded.
  FakepkgCounters Counters() const;
  std::string LastMisuse() const;
  // Whether the library is loaded in this process.
  bool Loaded() const;
  // The counters the library wrote when it was last unloaded, in whichever
  // process loaded it from this root; nothing when it never was.
  std::optional<FakepkgCounters> CountersAtUnload() const;

 private:
  testsupport::FakeRoot root_;
  std::string library_;
};

}  // namespace fakepkg
