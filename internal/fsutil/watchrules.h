// What the kernel watch asks of FreeBSD's kqueue(2), in portable code so
// that every build tests it against the changes the watch promises to hear
// of (watch.h). freebsd/watch.cpp turns each note named here into its
// header's number and makes the system calls; nothing else is decided there.
#pragma once

#include <cstdint>

namespace fsutil::watchrules {

// The notes of kqueue(2)'s vnode filter (EVFILT_VNODE), one bit each here;
// what each reports, as kqueue(2) describes it.
enum Note : uint32_t {
  kDelete = 1u << 0,      // NOTE_DELETE: the file was unlinked
  kWrite = 1u << 1,       // NOTE_WRITE: a write (in a directory: a name added or removed)
  kExtend = 1u << 2,      // NOTE_EXTEND: the file grew; a directory gained or lost a name by a rename
  kAttrib = 1u << 3,      // NOTE_ATTRIB: its attributes changed
  kLink = 1u << 4,        // NOTE_LINK: its link count changed (a subdirectory made or removed)
  kRename = 1u << 5,      // NOTE_RENAME: it was renamed
  kRevoke = 1u << 6,      // NOTE_REVOKE: access revoked, or its file system unmounted
  kCloseWrite = 1u << 7,  // NOTE_CLOSE_WRITE: a descriptor that could write it was closed
};

// The events of the file-system filter (EVFILT_FS) the watch needs. The
// filter does not sort by what it was asked for: it reports every event of
// every file system (a server not answering, a disk running low among
// them), each of which the watch counts as a change, at the cost of one
// reading more.
enum FsEvent : uint32_t {
  kMount = 1u << 0,    // VQ_MOUNT: a file system was mounted
  kUnmount = 1u << 1,  // VQ_UNMOUNT: one was unmounted
};

// A file or directory watched whole: every change to it. A write through a
// mapping sends no NOTE_WRITE; it shows when the writer's descriptor
// closes, as Linux's IN_CLOSE_WRITE shows it.
inline constexpr uint32_t kWhole =
    kDelete | kWrite | kExtend | kAttrib | kLink | kRename | kRevoke | kCloseWrite;

// A directory on the way to a watched path: what would make the path lead
// elsewhere (the directory removed, renamed, its permissions changed, its
// file system gone), never the names coming and going in it.
inline constexpr uint32_t kWay = kDelete | kAttrib | kRename | kRevoke;

// Every watch hears of any mount and unmount: a mount puts other files
// under a watched name without touching it.
inline constexpr uint32_t kMounts = kMount | kUnmount;

}  // namespace fsutil::watchrules
