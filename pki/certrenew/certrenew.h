// The renewal engine, shared by cert.authority_ensure, the renewing tools,
// the daily job and (its guarded replacement and its reloads) the ACME
// renewal: under the authority lock it first finishes the reloads an
// interrupted run owed, then plans, keeps a copy of every certificate about
// to be replaced (in memory, and on disk in the store's journal of reloads
// owed, so a crash cannot lose a reload), lets the ensure step do the
// work, then reloads each service whose configuration names a changed
// certificate, putting the old certificate back for a service that cannot
// load the new one. A dry run only plans and asks each service's status.
//
// Entries stand apart: one whose copy cannot be kept, or whose own step of
// the ensure (its key, its issue, its files) fails, is left out of the run
// and named; one whose service fails is put back and named (its row says
// "put-back"); the others go on. Once the run changed something, what fails
// after it is a warning in its record (base::Made), never the run's error.
//
// Also the one way a change of the authority or of the store's
// certificates opens it: the lock, then what a crash left settled
// (OpenForChange).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/made.h"
#include "pki/certreload/certreload.h"
#include "pki/certstore/store.h"
#include "pki/certstore/usage.h"
#include "pki/installca/installca.h"
#include "pki/lock.h"

namespace certrenew {

// The agent's own rc.d service: it cannot restart itself from a tool.
inline constexpr std::string_view kOwnService = "quorvane_host";

// The action of a renewal's row whose certificate a service could not
// load, so that its previous one was put back, and what its reason gains.
inline constexpr std::string_view kPutBackAction = "put-back";
inline constexpr std::string_view kPutBackReason =
    "; renewed, but a service could not load it, so the previous certificate is back";

// What the engine stands on.
struct Deps {
  certstore::Store store;
  // Where the store's entries are named; absent: no reload can be planned.
  std::shared_ptr<const certstore::Usage> usage;
  std::chrono::milliseconds lockWait = pki::kLockWait;
};

// The authority held for a change: its lock, and what settling what a
// crash left did.
struct Held {
  pki::Unlock unlock;
  pki::Settled settled;
};

// Takes the authority lock (waiting at most wait), then settles what a crash
// left (installca::Settle) before anything is read. Its errors say nothing
// was changed (base::Unchanged). Every change of the authority and of the
// store's certificates opens it so.
base::Result<Held> OpenForChange(const installca::Config& c, std::chrono::milliseconds wait);

// What one engine run did (or, dry, would do).
struct Renewal {
  installca::Report report{};                      // empty after a dry run
  // The report's, or the planned ones. A certificate renewed whose service
  // could not load it, so that its previous one is back, is "put-back",
  // with the certificate it holds again.
  std::vector<installca::ServiceResult> services;
  std::vector<certreload::Outcome> reloads;
  // Store entries the run could not settle, each with why (one caught
  // between the two renames of its replacement): none is passed over in
  // silence, and no service is asked to load an entry that is absent.
  std::map<std::string, std::string> unsettled;
  // Store entries a running process is changing, with its id: left for the
  // next run, and no failure.
  std::map<std::string, int64_t> changing;
  // Store entries left out of the run because a step of their own failed
  // (keeping their previous files, or the ensure step's own), each with the
  // error that stopped it; each is also a "left-out" warning. A caller whose
  // run left one out and changed nothing answers these as its error.
  std::map<std::string, base::Error> leftOut;
  // What the run let go that its caller must hear of, one sentence each: a
  // reload owed whose record was dropped.
  std::vector<std::string> notes;
  // What the run made beside the report (certificates put back) and what
  // it could not do once something was made: an entry left out, a later
  // step that failed, a flush, a record of a reload owed kept or dropped.
  base::Made made;

  // "renewed=<entries> reloads=<service:outcome,...> ": the entries that
  // keep a new certificate (one put back is not among them).
  std::string journalFields() const;
  // Whether the run changed anything: a certificate, the authority, its
  // published files, a service asked to load, a certificate put back.
  bool changed() const;
  // Every warning of the run: the report's, then the run's own.
  base::Made warnings() const;
  // A run that left certificates out and changed nothing else: the errors
  // that stopped them, in one, for the caller's answer (which says nothing
  // was changed). Absent otherwise.
  base::Error leftOutOnly() const;
};

// Store entry name to the copy of its files taken before the change.
using SnapshotMap = std::map<std::string, certstore::Snapshot>;

// The one guard of every replacement of a certificate a service may use:
// the authority's renewals (before the ensure step replaces what it
// planned), an ACME renewal and its fallback to the installation
// authority's certificate. Under the authority lock (held), the entry's
// previous files are recorded in the store's journal of reloads owed
// before it changes, so a crash between the replacement and the reload of
// its services leaves the reload owed, and the next run finishes it
// (FinishOwedReloads), under the same lock: no run can take a record for
// done before the change it guards is in place.
//
// The previous files of name, on disk before it changes: the record the
// journal holds already while a reload is owed (what its services were last
// asked to load), else a fresh copy, recorded. An error changed nothing.
base::Result<certstore::Snapshot> KeepPrevious(const Deps& cd, const Held& held, std::string_view name);

// What Replace did: the entry as written, and the copy its services' reload
// puts back when they cannot load the new files.
struct Replaced {
  certstore::Entry entry;
  certstore::Snapshot previous;
};

// The whole guarded step: KeepPrevious, then the store's replacement
// (certstore::Store::Replace), which adds what it made to made. Its error
// says nothing was changed (a record made for a replacement that failed is
// dropped again).
base::Result<Replaced> Replace(const Deps& cd, const Held& held, std::string_view name, const pki::Cert& leaf,
                               const std::vector<pki::Cert>& chain, const certstore::Meta& meta,
                               base::Made& made);

// The engine. Its error (the lock's, the settle's, or the ensure step's
// when nothing was changed) says nothing was changed; a service that fails
// to load its certificate is an outcome, and a step that fails after a
// change a warning in made.
std::pair<Renewal, base::Error> Run(const Deps& cd, const installca::Config& c,
                                    const certreload::Runner& runner, bool fromTool, bool dry);
std::pair<Renewal, base::Error> DryRun(const Deps& cd, const installca::Config& c,
                                       const certreload::Runner& runner, bool fromTool);

base::Result<SnapshotMap> SnapshotsFor(const Deps& cd, const installca::Plan& p);
// The services to reload for the entries, and the configurations that name
// one but belong to no service the agent knows.
base::Result<std::pair<std::vector<certreload::Target>, std::vector<std::string>>> ReloadTargets(
    const Deps& cd, const std::vector<std::string>& entries);
// The reloads of the changed entries, putting back from snaps the entries
// of a service that fails; each certificate put back is a change in made
// and a "put-back" warning that names the entry, the service and what to
// do, with the warnings of putting it back. *owed (when given) gets the
// entries whose reload is still owed afterwards: every one when the reload
// could not be planned, and those whose previous files could not be put
// back; *putBack (when given) the entries put back.
std::vector<certreload::Outcome> ReloadChanged(const Deps& cd, const std::vector<std::string>& changed,
                                               const certreload::Runner& runner, bool fromTool,
                                               const SnapshotMap& snaps, base::Made& made,
                                               std::set<std::string>* owed = nullptr,
                                               std::set<std::string>* putBack = nullptr);

// What finishing the reloads an interrupted run owed came to.
struct OwedRun {
  std::vector<certreload::Outcome> outcomes;
  // The records still owed afterwards.
  SnapshotMap still;
  // The entries whose record waits, as they are caught mid-change, and why.
  std::map<std::string, std::string> waiting;
  // The records dropped that the operator must hear of, one sentence each.
  std::vector<std::string> dropped;
  // The entries whose previous files were put back, as a service could not
  // load the new ones (each also a "put-back" warning).
  std::set<std::string> putBack;
};

// The reloads the store's journal holds, finished as the run that recorded
// them would have finished them: each owing entry's services are tested
// and reloaded, or get the previous files back. A record whose entry is
// gone, or was made again with another key (its previous files cannot go
// back over that key), is dropped; one whose entry is caught between the
// two renames of a replacement waits, and its services are not asked while
// the entry is absent. fresh names the entries the caller itself replaced
// in this run; a reload of others only is said to finish what an
// interrupted run owed. The caller holds the authority lock.
base::Result<OwedRun> FinishOwedReloads(const Deps& cd, const certreload::Runner& runner, bool fromTool,
                                        base::Made& made, const std::set<std::string>& fresh = {});
std::vector<installca::ServiceResult> PlannedRenewals(const installca::Plan& p);

}  // namespace certrenew
