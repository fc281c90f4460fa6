// Every installed package and how it stands against the repository
// catalogues this host already holds on disk. Nothing is fetched: the local
// package database and the catalogue copies are read through the system
// package library, and versions are compared by the library's own rules.
// Trouble with one catalogue is not an error: it shows as that catalogue's
// problem, and the inventory is still given.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "host/packages/loader.h"
#include "host/packages/owner.h"
#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"

namespace pkginventory {

// How an installed package stands against the catalogues.
using State = std::string;
inline const State kCurrent = "current";
inline const State kUpdate = "update";
inline const State kAhead = "ahead";
inline const State kUnknown = "unknown";
inline const State kOrphaned = "orphaned";

struct Package {
  std::string Name{};
  std::string Version{};
  std::string Origin{};
  std::string Repository{};  // the "repository" annotation: where it was installed from
  pkginventory::State State{};
  std::string RemoteVersion{};     // of the catalogue entry that answered
  std::string RemoteRepository{};  // the catalogue that answered

  static constexpr auto json_fields() {
    using jsonio::F;
    using P = Package;
    return std::tuple{F("name", &P::Name),
                      F("version", &P::Version),
                      F("origin", &P::Origin),
                      F("repository", &P::Repository),
                      F("state", &P::State),
                      F("remoteVersion", &P::RemoteVersion, jsonio::kSkipEmpty),
                      F("remoteRepository", &P::RemoteRepository, jsonio::kSkipEmpty)};
  }
  friend bool operator==(const Package&, const Package&) = default;
};

struct Catalogue {
  std::string Name{};
  bool Read = false;      // read, and taking part in the comparison
  base::Time Modified{};  // the catalogue file's modification time; unset when not known
  std::string Problem{};  // why it is not read, or why its time is not given

  static constexpr auto json_fields() {
    using jsonio::F;
    using C = Catalogue;
    return std::tuple{F("name", &C::Name), F("read", &C::Read),
                      F("modified", &C::Modified, jsonio::kSkipEmpty | jsonio::kLocalZone),
                      F("problem", &C::Problem, jsonio::kSkipEmpty)};
  }
  friend bool operator==(const Catalogue&, const Catalogue&) = default;
};

struct Inventory {
  std::vector<Package> Packages{};      // in the package database's order
  std::vector<Catalogue> Catalogues{};  // in the library's repository order
  bool Compared = false;                // at least one catalogue was read
  std::string Problem{};                // why nothing was compared

  static constexpr auto json_fields() {
    using jsonio::F;
    using I = Inventory;
    return std::tuple{F("packages", &I::Packages), F("catalogues", &I::Catalogues),
                      F("compared", &I::Compared), F("problem", &I::Problem, jsonio::kSkipEmpty)};
  }
};

// One catalogue entry.
struct Remote {
  std::string Version{};
  std::string Repository{};
};

// Catalogue entries by package name; the first entry added for a name wins.
class Index {
 public:
  void Add(const std::string& name, Remote entry) { entries_.try_emplace(name, std::move(entry)); }
  const Remote* Find(const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, Remote> entries_;
};

extern const base::Error ErrUnavailable;
// Not the ownership adapter's value: callers of the inventory test this one.
extern const base::Error ErrNoDatabase;

class Source {
 public:
  virtual ~Source() = default;
  // Absent when the inventory can be produced on this host; else why not.
  virtual base::Error Available() = 0;
  virtual base::Result<Inventory> Installed() = 0;
};

// Stands in where no inventory source can be built; every answer is the
// reason.
class Unavailable final : public Source {
 public:
  explicit Unavailable(std::string reason) : Reason(std::move(reason)) {}
  base::Error Available() override { return base::Error::New(Reason); }
  base::Result<Inventory> Installed() override { return base::Error::New(Reason); }

  std::string Reason{};
};

// A repository's catalogue file: <dbdir>/repos/<name>/db.
base::Result<std::string> CatalogueFile(std::string_view dbdir, std::string_view name);

// Whether a package installed from `repository` (its annotation; may be
// empty) can be judged: its own repository's catalogue was read or, when it
// names none of the catalogues, every catalogue was read.
bool Comparable(std::string_view repository, const std::vector<Catalogue>& catalogues);

// The state for a name found (or not) in the index and the library's
// comparison of the installed version with the catalogue's.
State StateFor(bool found, int cmp);

using VersionCmp = std::function<int(const std::string& installed, const std::string& remote)>;

// Judges one package: its state, and the answering entry where it was judged
// against one.
void Compare(Package& p, const Index& index, bool comparable, const VersionCmp& cmp);

// The inventory of these packages and catalogues, with why nothing was
// compared when no catalogue was read.
Inventory Summarise(std::vector<Package> packages, std::vector<Catalogue> catalogues);

// Takes the catalogue file's time, or says in the problem why it could not.
// An empty dbdir means the library did not report one.
void stampModified(Catalogue& c, std::string_view dbdir);
// Takes the time again; a different instant means the file was replaced
// while it was read, and no time is given.
void confirmModified(Catalogue& c, std::string_view dbdir);

// The library-backed source.
class libpkg final : public Source {
 public:
  libpkg(std::shared_ptr<pkgowner::Database> owners, pkgload::InventoryLoader& loader)
      : owners_(std::move(owners)), loader_(loader) {}

  base::Error Available() override;
  base::Result<Inventory> Installed() override;

 private:
  base::Result<std::unique_lock<std::mutex>> loadChecked();
  base::Error localAccess();
  std::string dbdirOr(std::string_view fallback);
  std::vector<Catalogue> catalogues();
  base::Result<pkgload::Db*> openFor(std::vector<Catalogue>& cats);
  void index(pkgload::Db* db, std::vector<Catalogue>& cats, Index& idx);
  base::Result<size_t> readCatalogue(pkgload::Db* db, const std::string& repo, Index& idx);
  base::Result<std::vector<Package>> list(pkgload::Db* db, const Index& idx,
                                          const std::vector<Catalogue>& cats);
  int versionCmp(const std::string& a, const std::string& b);

  std::shared_ptr<pkgowner::Database> owners_;
  pkgload::InventoryLoader& loader_;
  bool loaded = false;  // the inventory loader has loaded the library; guarded by the library lock
};

// The process-wide source, checked through the process-wide ownership
// adapter and loading through the process-wide inventory loader.
std::shared_ptr<Source> Default();

// How -check and the start-up log name an inventory source:
// "*pkginventory.libpkg" for the library-backed one, "no adapter" for the
// Unavailable placeholder, "<nil>" for none.
std::string AdapterName(const std::shared_ptr<Source>& src);

}  // namespace pkginventory
