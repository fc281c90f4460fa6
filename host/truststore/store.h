// The machine's trust store in the layout FreeBSD's certctl(8) keeps:
// hash-named copies in a trusted and an untrusted directory, one bundle of
// PEM blocks, and the source directories a rehash rebuilds the copies from.
// The agent never runs certctl; it edits these files itself and writes only
// what a later rehash keeps. Every change is checked in full first, carried
// out under one process-wide lock, and put back as it was when a step fails.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/truststore/cert.h"
#include "internal/base/error.h"
#include "internal/base/made.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "internal/ossl/ossl.h"

namespace hostroot {
class RootDir;
}  // namespace hostroot

namespace truststore {

using hostroot::RootDir;
class Undo;
struct Index;
struct BundleBlock;
struct Reading;
struct TrustCopy;
// An edit of the bundle's bytes, given its certificate blocks: the new bytes,
// or nullopt when nothing changes.
using BundleEdit =
    std::function<std::optional<std::string>(std::string_view bytes, const std::vector<BundleBlock>& blocks)>;

// Refusals callers tell apart by identity: the certificate is trusted, or
// distrusted, already.
extern const base::Error ErrAlreadyTrusted;
extern const base::Error ErrAlreadyDistrusted;

// One listed certificate and why it is there.
struct Anchor {
  Certificate Cert;    // not in the JSON form
  std::string File;    // the entry's name in its directory, such as abcd1234.0
  std::string Source;  // "base", "package", "quorvane" or "unknown"
  std::string Name;    // with "quorvane": the name it was added under, or its untrust id

  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("file", &Anchor::File), jsonio::F("source", &Anchor::Source),
                      jsonio::F("name", &Anchor::Name)};
  }
};

// What one change did, as host paths. A change that failed is empty and
// changed nothing.
struct Change {
  std::vector<std::string> Written;
  std::vector<std::string> Removed;
  std::vector<std::string> Renamed;  // "old -> new"
  bool BundleChanged = false;

  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("written", &Change::Written), jsonio::F("removed", &Change::Removed),
                      jsonio::F("renamed", &Change::Renamed),
                      jsonio::F("bundle_changed", &Change::BundleChanged)};
  }
};

struct Listing {
  std::vector<Anchor> Trusted;
  std::vector<Anchor> Untrusted;
};

struct DistrustPlan {
  Certificate Cert;
  std::string ID;       // the untrust id
  std::string Copy;     // its first copy in the trusted directory (HASH.N), or empty
  std::string AddedAs;  // the name whose added source holds it, or empty
  bool InBundle = false;
};

struct UndistrustPlan {
  Certificate Cert;
  std::string ID;
  std::string Copy;      // its copy in the untrusted directory, or empty
  bool Retrust = false;  // whether it becomes trusted again
  std::string Source;    // "base" or "package" when such a source ships it
};

// A deed's answer: the plan as far as it was made, what changed (empty on
// failure) and the error, which means nothing was changed.
template <class Plan>
struct Outcome {
  Plan plan;
  Change change;
  base::Error err;
};

// Absent when name may name an added authority: 1 to 63 bytes of lower-case
// letters, digits, '.', '_' and '-', a letter or digit first, no "..".
base::Error CheckName(std::string_view name);

// A plain value: the directory that stands for "/" and the local software
// prefix inside it. It keeps no handle between calls; the process's kept
// reading of the store (reading.h) keeps a watch on its files.
struct Store {
  std::string Root;
  std::string LocalBase;

  // Host paths; no disk access.
  std::string TrustDir() const;
  std::string UntrustDir() const;
  std::string Bundle() const;
  std::string ManagedDir() const;
  std::string UntrustSourceDir() const;

  // Absent when the store can be read, else why not.
  base::Error Available() const;
  // Absent when this agent can change the store, else why not.
  base::Error Writable() const;

  base::Result<Listing> List() const;
  // Whether a copy of exactly this certificate is trusted. Answered from the
  // kept reading (reading.h) while the store's files are unchanged.
  base::Result<bool> Trusts(const Certificate& cert) const;
  // Every certificate of every trusted copy.
  base::Result<ossl::X509StorePtr> Pool() const;
  // List and Pool as last read, read again only when a file they come from
  // changed since (reading.h). Kept per process for each root and local
  // base; safe to call from any thread. The result is never null.
  std::shared_ptr<const Reading> Current() const;

  base::Error PrecheckAdd(std::string_view name) const;
  base::Error CheckAdd(std::string_view name, const Certificate& cert, base::Time now) const;
  // The four changes. Each returns an error only where the store is as it
  // was (a write that failed says nothing was changed, base::Unchanged);
  // once its commit point is passed it stands, and made records it and
  // what failed after it (a flush: "unflushed").
  base::Result<Change> Add(std::string_view name, const Certificate& cert, base::Time now,
                           base::Made& made) const;
  base::Result<Certificate> Managed(std::string_view name) const;
  base::Result<Change> Remove(std::string_view name, base::Made& made) const;

  base::Result<Certificate> Find(std::string_view fingerprint) const;
  base::Result<DistrustPlan> PlanDistrust(const Certificate& cert,
                                          const std::vector<std::string>& protect) const;
  Outcome<DistrustPlan> Distrust(const Certificate& cert, const std::vector<std::string>& protect,
                                 base::Made& made) const;
  base::Result<UndistrustPlan> PlanUndistrust(std::string_view fingerprint) const;
  Outcome<UndistrustPlan> Undistrust(std::string_view fingerprint, base::Made& made) const;

  // Settles what a change cut short by a crash left: the change recorded in
  // the journal is finished when it had made every step and put back
  // otherwise, and the temporary and set-aside files nobody will use are
  // removed. Every change does this first, under the lock; the agent also
  // does it at start, before anything reads the store.
  base::Error Settle() const;

 private:
  base::Result<RootDir> open() const;
  std::string at(std::string_view insidePath) const;

  // Inside paths of the layout.
  std::vector<std::string> baseSources() const;
  std::vector<std::string> baseUntrustSources() const;
  std::vector<std::string> packageSources() const;
  std::string managedDirIn() const;
  std::string untrustSrcIn() const;
  std::string managedName(std::string_view name) const;
  std::string untrustName(std::string_view id) const;

  // Reading (on an open root).
  void originOf(std::string_view dir, std::string_view file, std::string_view label, std::string& source,
                std::string& name) const;
  base::Error indexDir(const RootDir& h, std::string_view dir, std::string_view label, Index& index) const;
  base::Result<Index> sourceIndex(const RootDir& h) const;
  base::Result<Index> untrustIndex(const RootDir& h, const Index& trusted) const;
  // With copies given, every hash-named entry is recorded there in order,
  // with its anchors or why it could not be read.
  base::Result<std::vector<Anchor>> read(const RootDir& h, std::string_view dir, const Index& index,
                                         std::vector<TrustCopy>* copies = nullptr) const;
  base::Result<Listing> list(std::vector<TrustCopy>* copies) const;
  // Trusts answered from the kept reading; nullopt when the store cannot be
  // listed, and the files are then asked directly.
  std::optional<base::Result<bool>> trustsKept(const Certificate& cert) const;

  // The journal's change settled, then the leftovers removed as far as they
  // can be; only the journal's failure is returned, the leftovers' first
  // failure in *leftovers when asked.
  base::Error settle(const RootDir& h, base::Error* leftovers = nullptr) const;
  // The temporary and set-aside files; the first failure.
  base::Error settleLeftovers(const RootDir& h) const;

  // Adding and removing.
  base::Error precheckAdd(const RootDir& h, std::string_view name) const;
  base::Error checkAdd(const RootDir& h, std::string_view name, const Certificate& cert,
                       base::Time now) const;
  base::Error checkBundle(const RootDir& h) const;
  base::Error add(const RootDir& h, std::string_view name, const Certificate& cert, base::Time now,
                  Change& change, Undo& undo) const;
  // A hash-named copy holding the change's bytes (Undo::writes), with the
  // lowest free number.
  base::Result<std::string> placeCopy(const RootDir& h, std::string_view dir, std::string_view hash,
                                      Undo& undo) const;
  base::Result<Certificate> managed(const RootDir& h, std::string_view name) const;
  base::Error untrustCopies(const RootDir& h, const Certificate& cert, bool everyCopy, Change& change,
                            Undo& undo) const;
  base::Error removeCopies(const RootDir& h, std::string_view dir, std::string_view hash,
                           const std::vector<std::string>& entries, Change& change, Undo& undo) const;
  base::Result<bool> editBundle(const RootDir& h, const BundleEdit& edit, Undo& undo) const;

  // Distrusting and trusting again.
  base::Error planDistrust(const RootDir& h, const Certificate& cert, const std::vector<std::string>& protect,
                           DistrustPlan& plan) const;
  base::Result<std::string> addedAs(const RootDir& h, const std::string& fingerprint) const;
  base::Error distrust(const RootDir& h, const DistrustPlan& plan, Change& change, Undo& undo) const;
  base::Error planUndistrust(const RootDir& h, std::string_view fingerprint, UndistrustPlan& plan) const;
  base::Error undistrust(const RootDir& h, const UndistrustPlan& plan, Change& change, Undo& undo) const;
};

// The agent's own store: the host root ("/" on FreeBSD; on other systems the
// fake root the host root names, never the machine's own files) with the
// local base /usr/local.
base::Result<Store> Default();

}  // namespace truststore
