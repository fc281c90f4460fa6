// The journal a trust store change writes ahead of each of its steps, for
// the next change or start to settle one that a crash cut short (undo.cpp
// writes and reads it; Store::settle acts on it). It is a few lines of
// text:
//
//   quorvane trust change 1
//   pid 812-s1f0c2a9b7e44    its maker (fsutil::MakerText); a journal of an
//                            earlier version has the id and the stamp apart
//                            ("pid 812 s1f0c2a9b7e44"), or the id alone
//   content <hex of the bytes every created file holds>
//   create <path>            before a file is created
//   aside <aside> <path>     before a file is set aside
//   rename <old> <new>       before a copy is renumbered
//   bundle <mode in octal>   after the bundle was saved beside the journal
//   done                     once every step was made
//
// Paths are inside paths of the store's layout, which never hold blanks.
// Reading it is held to what one change writes: a journal that asks for
// more, or for anything else, is no journal of this store and is acted on
// in no part.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "internal/fsutil/hidden.h"

namespace truststore {

// The most a journal holds, each bound what one change can write. A change
// creates at most two files (a source and a copy), saves the bundle once,
// and sets aside or renumbers the copies of one subject hash in one
// directory (at most the entries read of a directory) and one source
// besides.
inline constexpr size_t kMaxJournalBytes = 16777216;  // as any file the store reads
inline constexpr size_t kMaxJournalCreates = 2;
inline constexpr size_t kMaxJournalMoves = 4096 + 1;
// The permission bits the store gives the bundle back: read, write and
// execute for owner, group and others; never set-uid, set-gid or sticky.
inline constexpr mode_t kJournalModeBits = 0777;

struct JournalEntry {
  std::string kind;  // "create", "aside", "rename" or "bundle"
  std::string a;     // create: the file; aside: the set-aside name; rename: the old name
  std::string b;     // aside: the name it was set aside from; rename: the new name

  bool operator==(const JournalEntry&) const = default;
};

struct Journal {
  fsutil::Maker maker;
  std::string content;
  std::vector<JournalEntry> entries;  // in the order the steps were made
  bool done = false;
  bool bundle = false;    // one entry is the bundle's
  mode_t bundleMode = 0;  // then: its permission bits, within kJournalModeBits

  bool operator==(const Journal&) const = default;
};

// The directories a change of a store with this local base writes in, as
// inside paths: the trusted and untrusted copies, /etc/ssl (set-aside
// copies), the agent's sources and their parent (set-aside sources).
std::vector<std::string> JournalDirs(std::string_view localBase);

// The text of a journal; ParseJournal reads it back as it was.
std::string FormatJournal(const Journal& j);

// Reads a journal whose every path is a plain name directly in one of dirs
// (JournalDirs). False, with j unspecified, for any text that is not such a
// journal or that passes the bounds above.
bool ParseJournal(std::string_view text, const std::vector<std::string>& dirs, Journal& j);

}  // namespace truststore
