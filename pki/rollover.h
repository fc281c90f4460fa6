// Rolling the intermediate over before it ends: the root signs a new one
// and the old one is retired with an overlap, during which it still signs
// revocation lists and is still served in the chain. The authority
// directory is swapped in with renames that are each safe to stop after.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/made.h"
#include "internal/base/timefmt.h"
#include "pki/authority.h"

namespace pki {

// What a rollover would do.
struct RolloverPlan {
  Cert Previous;                   // the intermediate that would be retired
  pki::Subject Subject;            // the new intermediate's subject
  base::Time NotAfter;             // the new intermediate's end
  base::Time OverlapUntil;         // end of the outgoing intermediate's overlap
  std::vector<std::string> Prune;  // retired ids whose overlap has ended
};

// What settling found a crash had left, and what it did about it.
struct Settled {
  // An authority an interrupted rollover set aside was put back: the one
  // state whose settling a caller reports as a recovery.
  bool PutBack = false;
  // One sentence for the log per thing put back or removed.
  std::vector<std::string> Done;
  // The certificate store's entries whose leftovers could not be put
  // right, with why; the rest was settled all the same.
  std::map<std::string, base::Error> Unsettled;
  // The store's entries marked revoked because the revocation record
  // holds them revoked (a crash or a failed flush came between the two).
  std::set<std::string> Marked;
};

// Settles every state a crash can leave around the authority in dir: puts
// back an authority an interrupted rollover set aside, or removes the
// set-aside copy a finished one left (it holds a copy of root.key); removes
// the working copies of an interrupted rollover or making, the hidden
// directories of an interrupted Prune and abandoned temporary files, each
// only once the process that made it is gone. Callers hold the authority
// lock: the set-aside copy's name does not say who made it.
base::Error Settle(const std::string& dir, Settled* settled);

// Rewrites ca-chain.pem when it differs from what the authority's files
// say at now (the chain at now, then the root): a crash inside Prune can
// leave it naming an intermediate already removed. An error means the file
// is as it was; once it is rewritten, a failed flush is a warning in made.
base::Error RepairChain(const Authority& a, base::Time now, bool* changed, base::Made& made);

// The set-aside authority as Open reads it, with Dir set to dir.
base::Result<Authority> OpenPrevious(const std::string& dir);

base::Result<RolloverPlan> PlanRollover(const Authority& a, base::Time now);

// Signs a new intermediate with the root key and swaps the authority over
// to it; gives the new authority as Open reads it. The rename of the
// working copy into place is the commit point: an error means the
// authority is as it was (the working copy is taken back); after it, a
// failed flush ("unflushed") or a set-aside copy that could not be removed
// ("left-behind") is a warning in made, and the new authority is given.
base::Result<Authority> Rollover(const Authority& a, const Rand& rand, base::Time now, base::Made& made);

// Writes a retired intermediate under dir/retired/<id>.
base::Error writeRetired(const std::string& dir, const Retired& r);

// Copies the named files from src to dst with their permission bits; a
// file missing in src is skipped.
base::Error copyFiles(const std::string& src, const std::string& dst, const std::vector<std::string>& names);

// Removes the retired intermediates whose overlap has ended and rewrites
// ca-chain.pem; *removed gets their ids, also when a later step fails, and
// made says each one removed and what failed after it (a flush, what is
// left of one). An error with *removed empty means nothing was changed;
// one after removals leaves them removed and ca-chain.pem for RepairChain.
base::Error Prune(const Authority& a, base::Time now, std::vector<std::string>* removed, base::Made& made);

}  // namespace pki
