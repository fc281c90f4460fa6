// Every change this program makes to a file system is announced here just
// before it is made: a file's bytes written, a rename, an unlink, a rmdir, a
// mkdir, a link. Nothing listens in a running agent. The crash tests listen,
// count the announcements and end the process at each one in turn, to show
// that what is left on disk is whole at every step and that the next run
// settles it.
#pragma once

#include <string_view>

namespace fsutil {

enum class Change { kWrite, kRename, kUnlink, kRmdir, kMkdir, kLink };

// What a change is called in a crash test's report ("rename").
std::string_view ChangeName(Change what);

using ChangeListener = void (*)(Change what, std::string_view path);

// Installs the one listener of this process (nullptr: none). Only a process
// started to be crashed installs one, before it does anything else.
void ListenForChanges(ChangeListener listener);

// Called by whoever is about to make the change, with the path it changes
// (for a rename, the name it replaces).
void Announce(Change what, std::string_view path);

}  // namespace fsutil
