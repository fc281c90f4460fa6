// Which installed package each file belongs to, asked of the local package
// database through the system package library. The files themselves are
// never looked at. The library-backed adapter's Available is also the gate
// for every other use of the library: it loads it, checks that it is the
// release this agent was built against, and proves the database opens.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/packages/loader.h"
#include "internal/base/error.h"
#include "internal/jsonio/describe.h"

namespace pkgowner {

// The library file, as the host names it.
inline constexpr std::string_view kLibraryFile = "/usr/local/lib/libpkg.so.4";
// The pkg release this agent was built against; only major.minor must match.
inline constexpr std::string_view kBuiltRelease = "2.8.4";
inline constexpr size_t kMaxPaths = 64;
inline constexpr size_t kMaxPathBytes = 1024;
// The most a request of kMaxPaths paths can need: each path at most six
// bytes of JSON per byte of path, plus its quotes and separator.
inline constexpr size_t kMaxArgumentBytes = kMaxPaths * (6 * kMaxPathBytes + 5);

// One answer. A path no package records carries only path and owned.
struct Ownership {
  std::string Path{};
  bool Owned = false;
  std::string Package{};
  std::string Version{};
  std::string Origin{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using O = Ownership;
    return std::tuple{
        F("path", &O::Path), F("owned", &O::Owned), F("package", &O::Package, jsonio::kSkipEmpty),
        F("version", &O::Version, jsonio::kSkipEmpty), F("origin", &O::Origin, jsonio::kSkipEmpty)};
  }
  friend bool operator==(const Ownership&, const Ownership&) = default;
};

// Every error that says the library cannot be used wraps this.
extern const base::Error ErrUnavailable;
// The open error of a host without a package database wraps this.
extern const base::Error ErrNoDatabase;

class Database {
 public:
  virtual ~Database() = default;
  // Absent when ownership can be answered on this host; else why not, in
  // words for operators.
  virtual base::Error Available() = 0;
  // One answer per path, in order; no partial answers.
  virtual base::Result<std::vector<Ownership>> Owners(const std::vector<std::string>& paths) = 0;
};

// Stands in where no ownership adapter can be built; every answer is the
// reason.
class Unavailable final : public Database {
 public:
  explicit Unavailable(std::string reason) : Reason(std::move(reason)) {}
  base::Error Available() override { return base::Error::New(Reason); }
  base::Result<std::vector<Ownership>> Owners(const std::vector<std::string>&) override {
    return base::Error::New(Reason);
  }

  std::string Reason{};
};

// The first reason a request's paths cannot be asked about, or nothing.
base::Error Validate(const std::vector<std::string>& paths);

// The one lock every use of the package library holds, by this adapter and
// by the inventory alike, so at most one database handle is open at a time.
// It is not re-entrant.
std::mutex& LibraryLock();

// Where the library file is opened from: kLibraryFile, under the host root
// where the machine is not the host itself.
base::Result<std::string> LibraryPath();

// A version's major.minor: "2.8.4_1" gives "2.8"; a version without a dot
// is returned whole.
std::string release(std::string_view version);

// The library-backed adapter.
class libpkg final : public Database {
 public:
  explicit libpkg(pkgload::OwnerLoader& loader) : loader_(loader) {}

  base::Error Available() override;
  base::Result<std::vector<Ownership>> Owners(const std::vector<std::string>& paths) override;

 private:
  base::Error load();
  base::Error checkRelease();
  base::Result<pkgload::Db*> open();
  base::Result<Ownership> which(pkgload::Db* db, const std::string& path);

  pkgload::OwnerLoader& loader_;
  bool loaded = false;  // the library is loaded and its release accepted; never cleared
  base::Error loadErr;  // what load reports once loaded: nothing sets it
};

// The process-wide adapter, over the process-wide ownership loader.
std::shared_ptr<Database> Default();

// How -check and the start-up log name an ownership adapter:
// "*pkgowner.libpkg" for the library-backed one, "no adapter" for the
// Unavailable placeholder, "<nil>" for none.
std::string AdapterName(const std::shared_ptr<Database>& db);

}  // namespace pkgowner
