// The one way this program writes a file whole: a temporary sibling of the
// target, named with its maker (hidden.h) so that the next start
// can tell a crash's leftover from another writer's work, given its mode
// (and owner) before a byte is written, written, flushed, closed, then
// renamed over the target (or linked to it, for a file that must not exist
// yet) and the directory flushed. A reader, or the disk after a crash, sees
// the old file or the whole new one, never a mix; on failure the target is
// untouched and the temporary removed. Every step that changes a name is
// announced (changes.h), so the crash tests reach each one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/base/made.h"
#include "internal/fsutil/hidden.h"

namespace fsutil {

// A failed flush follows one rule everywhere. Before a change's commit point
// (the rename, link or removal that makes it visible) the operation fails
// and takes back what it made. After it, the change stands: the operation
// reports it as made, with its whole normal reply and a warning, and an
// error that stands for such a flush wraps base::ErrUnflushed (made by
// MadeButUnflushed). Callers keep it in their base::Made (Made::Keep),
// which carries it to the reply, the journal and the log as an
// "unflushed" warning.

// flushErr, the failed flush that followed a change already in place, as
// the error that says so: "the change was made, but <flushErr>; it may not
// survive a crash", wrapping base::ErrUnflushed and flushErr.
base::Error MadeButUnflushed(const base::Error& flushErr);

enum class DirSync {
  kReport,  // a failure to flush (FlushDirAt) is returned through MadeButUnflushed
  kNone,    // the directory is not flushed (the caller flushes it, or needs no flush)
};

// How the rename's error names the two files: "rename <temporary> <target>:
// <why>", with the temporary's and the target's paths, the temporary's name
// alone and the target's path, or both names alone.
enum class RenameNames { kPaths, kTempName, kNames };

// The temporaries of the writer unless a caller names its own form:
// "." + the target's name + ".tmp-" + its maker (MakerText, hidden.h) +
// "-" + a token.
HiddenForm TempForm();

struct AtomicOptions {
  DirSync dir_sync = DirSync::kReport;
  // The temporary's form; TempForm() when unset. A form numbered by
  // attempts tries 0 to 99; one numbered by tokens draws a new token after
  // each name found taken. When every try finds its name taken the write
  // fails with "could not create a temporary file beside it".
  std::optional<HiddenForm> temp;
  // Owner and group for the new file (the replaced file's, to keep them).
  std::optional<std::pair<uid_t, gid_t>> owner;
  // Runs once the temporary is whole and before the rename; its error stops
  // the write, and the temporary goes.
  std::function<base::Error()> before_rename;
  RenameNames rename_names = RenameNames::kPaths;
};

// Replaces path with data. The new file has exactly `mode` (its permission
// bits and set-id bits as given), whatever the umask. The errors name the
// step and the file ("write /x/.y.tmp-812-3: no space left on device"); a
// path that names a directory ("/", "x/..") is refused with EINVAL.
base::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                            const AtomicOptions& opts = {});

// The same for the plain name `name` in the open directory dir, so that
// nothing leads out of it; path is the file as the rest of the program
// names it, announced and used in messages.
base::Error WriteFileAtomicAt(int dir, const std::string& name, const std::string& path,
                              std::string_view data, mode_t mode, const AtomicOptions& opts = {});

// Creates name in dir with data by linking a whole temporary to it, which
// fails (EEXIST, nothing overwritten) when the name exists: the file comes
// into being whole or not at all. The temporary is removed either way.
base::Error CreateFileAt(int dir, const std::string& name, const std::string& path, std::string_view data,
                         mode_t mode, const AtomicOptions& opts = {});

}  // namespace fsutil
