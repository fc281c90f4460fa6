// Announced here just before it is made: every rename, unlink, rmdir, mkdir
// and link made through ops.h (and MkdirAll), and every write made through
// WriteAll, the bytes of each file the one writer writes (write.h) among
// them. Nothing listens in a running agent. The crash tests listen, count
// the announcements and end the process at each one in turn, to show that
// what is left on disk is whole at every step and that the next run
// settles it: they listen through the change hook (hooks.h), which only
// the testing library sets.
//
// The rest is not announced: a stop there leaves no file partly made and
// nothing for the next run to settle that a stop at an announced change
// does not leave as well:
//  - an owner or mode given (chown, chmod): to a working copy or a writer's
//    temporary, which nobody sees before the announced rename that puts it
//    in place; to a directory that is given its mode again each time it is
//    used; or to one just made by an announced mkdir, which the umask left
//    no more open than asked;
//  - the writer's temporary made empty before its announced write;
//  - the audit trail's making, its appends where they do not go through
//    WriteAll, and its cutting back of a failed append: the trail is
//    appended to in place, never swapped, so a stop before any of them
//    leaves it whole as the last append did, and a line a kill cuts short
//    is cut back off when the trail is next opened;
//  - a lock file made empty beside what it guards: only its lock is used,
//    and it stays for the next run to lock again.
#pragma once

#include <string_view>

namespace fsutil {

enum class Change { kWrite, kRename, kUnlink, kRmdir, kMkdir, kLink };

// What a change is called in a crash test's report ("rename").
std::string_view ChangeName(Change what);

// Called by whoever is about to make the change, with the path it changes
// (for a rename, the name it replaces).
void Announce(Change what, std::string_view path);

}  // namespace fsutil
