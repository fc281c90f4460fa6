/*
 * Turns the configuration into an open fleet term fence at start-up, or into the error that ends
 * it. OpenFence first settles the path, preparing the default folder if none is configured, then
 * opens the fence, takes over the older file's term and hands over the masters' pool. The older
 * file is considered for the default path alone. The log line at the end reports the state after
 * all these steps.
 */
#include "fleet/open.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include "config/ranges.h"
#include "fleet/masters.h"
#include "host/root/root.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/nofollow.h"

namespace fleet {

namespace {

constexpr std::string_view kStateRoot = "/var/db/quorvane";

// Used for errors that switching the fence off would avoid. The errors for a relative path and for
// the masters' file go out without it.
base::Error withHint(const base::Error& err) {
  return base::Fail("{} (set mcp.fleetTermFile to \"off\" to run without the fleet term fence)",
                      base::Cause(err));
}

base::Error folderError(const base::Error& err) {
  return base::Fail("fleet term folder: {}", base::Cause(err));
}

}  // namespace

base::Result<std::string> fleetTermDir() { return hostroot::Path(fsutil::Join(kStateRoot, "fleet-term")); }

base::Result<std::string> defaultFleetTermFile(std::string_view service) {
  auto dir = fleetTermDir();
  if (!dir) return dir.error();
  return fsutil::Join(*dir, std::string(service) + ".json");
}

base::Result<std::string> legacyFleetTermFile(std::string_view service) {
  auto root = hostroot::Path(kStateRoot);
  if (!root) return root.error();
  return fsutil::Join(fsutil::Join(*root, service), "fleet-term.json");
}

std::pair<uid_t, bool> fileOwner(const struct stat& st) { return {st.st_uid, true}; }

// Works from the outside in: the parent is made and judged before the folder is created in it,
// since whoever can write to the parent could replace the folder. The folder is then judged
// through an open descriptor.
base::Error ensureFleetTermDir(const std::string& dir) {
  const uid_t me = ::geteuid();
  std::string parent = fsutil::Dir(dir);
  if (auto err = fsutil::MkdirAll(parent, 0755)) return folderError(err);
  auto pst = fsutil::Stat(parent);
  if (!pst) return folderError(pst.error());
  // Tests the write bits of group and others: 0775 & 0022 is 0020 and is refused, 0755 gives 0 and
  // passes.
  if ((pst->st_mode & 0022) != 0) {
    return base::Fail("fleet term folder's parent {} can be written by accounts other than its owner ({})",
                        parent, base::ModeString(pst->st_mode & 0777));
  }
  if (auto [uid, known] = fileOwner(*pst); known && uid != 0 && uid != me) {
    return base::Fail(
        "fleet term folder's parent {} belongs to uid {}, neither root nor this agent's uid {}", parent, uid,
        me);
  }
  // EEXIST is the usual case on a later start; whatever stands there is judged below.
  if (auto err = fsutil::Mkdir(dir, 0700); err && err.Errno() != EEXIST) return folderError(err);
  // Opened without following a link, so the checks and the repair below
  // apply to the folder itself and nothing can be swapped in between.
  auto d = fsutil::Open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!d) {
    // A plain file and a link both end in the same message, though the open reports them by
    // different errno values.
    int e = d.error().Errno();
    if (e == ENOTDIR || fsutil::RefusedAsLink(e))
      return base::Fail("fleet term folder {} is not a directory", dir);
    return folderError(d.error());
  }
  struct stat st {};
  if (::fstat(d->get(), &st) != 0) return folderError(base::Error::FromErrno(errno, "stat " + dir));
  if (!S_ISDIR(st.st_mode)) return base::Fail("fleet term folder {} is not a directory", dir);
  // Stricter than for the parent: a folder of root's is refused unless the agent itself runs as
  // root.
  if (auto [uid, known] = fileOwner(st); known && uid != me) {
    return base::Fail("fleet term folder {} belongs to uid {}, not to this agent's uid {}", dir, uid, me);
  }
  if ((st.st_mode & 0777) != 0700 && ::fchmod(d->get(), 0700) != 0) {
    return folderError(base::Error::FromErrno(errno, "chmod " + dir));
  }
  return {};
}

// A null fence in a successful result means switched off, so callers must test the pointer as well
// as the result.
base::Result<std::shared_ptr<TermFence>> OpenFence(std::string_view service, const config::MCPConfig& cfg) {
  // Trimmed first, so a value of blanks counts as unset and selects the default.
  std::string path(base::TrimSpace(cfg.fleetTermFile));
  const bool byDefault = path.empty();
  if (byDefault) {
    auto def = defaultFleetTermFile(service);
    if (!def) return withHint(def.error());
    path = *def;
    if (auto err = ensureFleetTermDir(fsutil::Dir(path))) return withHint(err);
  }
  // Has to come before the test for an absolute path, which would refuse "off".
  if (config::SaysOff(path)) {
    base::Logf("agentsvc: WARNING the fleet term fence is DISABLED by configuration");
    return std::shared_ptr<TermFence>();
  }
  // The path cannot be empty here: an empty one was replaced by the default above.
  if (path.front() != '/') {
    return base::Fail("mcp.fleetTermFile {} is neither an absolute path nor a way of saying off",
                        base::Quote(path));
  }

  auto fence = OpenTermFence(path);
  if (!fence) return withHint(fence.error());

  if (byDefault) {
    // Keeps the highest term across the change of location: with term 7 in the older file and no
    // new one yet, the fence goes on from 7 instead of 0. Finding no older file is no error.
    auto legacy = legacyFleetTermFile(service);
    if (!legacy) return withHint(legacy.error());
    auto absorbed = (*fence)->Absorb(*legacy);
    if (absorbed.err) return withHint(absorbed.err);
    if (absorbed.found) base::Logf("agentsvc: fleet term fence moved from {} to {}", *legacy, path);
  }

  std::string ca(base::TrimSpace(cfg.fleetMasterCAFile));
  if (!ca.empty()) {
    auto pool = ReadMasters(ca);
    // Passed on as it is, since the reader's sentence already names the setting to correct.
    if (!pool) return pool.error();
    (*fence)->RequireProof(std::move(*pool));
  } else {
    base::Logf(
        "agentsvc: WARNING the fleet term fence takes a master's term on its word: set mcp.fleetMasterCAFile "
        "so only a signed claim from a master certificate can raise it");
  }

  FenceState st = (*fence)->State();
  base::Logf("agentsvc: fleet term fence {} (highest term seen {}, from {}; proof required: {})", path,
             st.term, base::Quote(st.master), (*fence)->Authenticated() ? "true" : "false");
  return *fence;
}

}  // namespace fleet
