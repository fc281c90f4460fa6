// The usage history on disk: one file, usage-history, in the data directory,
// in a binary format of its own (a magic line, the three tiers, the tracked
// instances and a CRC-32), replaced whole through a temporary name and a
// rename. A file that is damaged or was written for another set of series
// or tiers is recognised as such, so that it can be set aside instead of
// being overwritten by a file we merely failed to read.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "host/usage/store.h"
#include "internal/base/error.h"
#include "internal/base/made.h"
#include "internal/base/timefmt.h"
#include "internal/fsutil/files.h"

namespace usage {

extern const base::Error ErrDamaged;         // "the history file is damaged"
extern const base::Error ErrDifferentShape;  // written for another set of series or tiers

inline constexpr std::string_view kHistoryFile = "usage-history";
// The one temporary name of the saves of earlier versions; a save's
// temporary now carries its maker (".usage-history.new-812-s…-3").
inline constexpr std::string_view kEarlierHistoryTemp = ".usage-history.new";
inline constexpr std::string_view kMagic = "Quorvane usage history\n";
inline constexpr uint32_t kFormatVersion = 1;
// The most instances a valid file holds: 32 named and the total, per kind.
inline constexpr uint32_t kMaxFileInstances = 2 * (kMaxTracked + 1);

// The size of the largest valid file for the tier table, computed from it.
size_t MaxFileSize();

// A new store from a file's bytes, or the first check that failed.
base::Result<std::unique_ptr<Store>> Decode(std::string_view data);

// Reads dir/usage-history (at most MaxFileSize()+1 bytes). A missing
// directory or file gives the system's not-exist error (see missing).
base::Result<std::unique_ptr<Store>> Load(const std::string& dir);

// Flushes an open directory after a rename: fsutil::FlushDirAt, the one
// flush. Each step that renames takes it as a parameter, so that a test can
// imitate a file system whose flush fails.
using SyncDirFn = base::Error (*)(int fd, const std::string& dir);

// Replaces dir/usage-history with data, making dir (0700) when needed. An
// error means the file is as it was; once the new file is renamed in it
// stands, and a failed flush of dir after that is an "unflushed" warning
// in made.
base::Error Save(const std::string& dir, std::string_view data, SyncDirFn syncDir, base::Made& made);
base::Error Save(const std::string& dir, std::string_view data, base::Made& made);

// Settles what a save cut short by a crash can leave in dir: its temporary
// file, written partly or whole and never renamed, once its maker is gone
// (fsutil/hidden.h), and the one temporary name of earlier versions. The
// history itself is always whole (only a rename replaces it). Part of the
// agent's settling at start; a missing directory or leftover is nothing to
// settle.
base::Error Settle(const std::string& dir);

// Renames dir/usage-history to usage-history.unusable-<UTC time> and gives
// the new name. An error means it was not renamed; once it is, a failed
// flush of dir after that is an "unflushed" warning in made.
base::Result<std::string> SetAside(const std::string& dir, base::Time now, SyncDirFn syncDir,
                                   base::Made& made);
base::Result<std::string> SetAside(const std::string& dir, base::Time now, base::Made& made);

// Whether err says the file is damaged or of another shape.
bool unusable(const base::Error& err);
// Whether err is the system's not-exist error.
bool missing(const base::Error& err);

}  // namespace usage
