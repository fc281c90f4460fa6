// The kernel's word that a file may have changed, so that a kept reading of
// files can be checked with one question instead of a stat of every file.
// A watch covers the directories and files added to it: a change to a
// file's data or attributes (through any of its names), an entry added,
// removed or renamed in a directory, a watched file or directory removed or
// renamed itself, a directory on the way to a watched path moved, removed
// or its permissions changed, and any file system mounted or unmounted
// anywhere (a mount can put other files under a watched name without
// touching it). Once it has said "changed" it says so for good: the reading
// it guards is then read again, under a new watch. Bytes stored through a
// shared memory mapping are not heard of as they are stored (inotify
// reports none at all): see kept.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "internal/base/error.h"

namespace fsutil {

class Watch {
 public:
  // A watch with nothing added yet, or why this system cannot watch files:
  // the caller then checks every file itself.
  static base::Result<std::unique_ptr<Watch>> Open();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Watches the open directory dir.
  base::Error AddDir(int dir);
  // Watch the file or directory that name in the open directory dir, or
  // path, names. It is not a link, and lies on a file system whose changes
  // this machine's kernel sees; AddPath says what it found there, so that
  // the caller can tell it is the file it read.
  base::Error AddEntry(int dir, const char* name);
  base::Result<struct stat> AddPath(const std::string& path);
  // Watches each directory above path for what would make path lead
  // elsewhere: the directory renamed or removed, or its permissions
  // changed; not for names coming and going in it, which say nothing of
  // path. With path itself watched, path then leads to the file watched
  // for as long as the watch says nothing changed. Refused for a path that
  // is not absolute and clean (no "." or ".." and no empty name), where a
  // directory above is a link or on a network file system, and where the
  // room for them cannot be set aside (Reserve); path is then to be
  // followed at each check.
  base::Error AddAncestors(const std::string& path);

  // Whether anything watched may have changed since it was added, as far
  // as a check begun now shows, or as one begun after this thread's
  // AnswerSince moment shows while there is one.
  bool Changed() const;

  // Whether each watched file holds a descriptor open for as long as the
  // watch lasts (a watch of n files then costs n descriptors).
  static bool HoldsDescriptors();
  // Sets aside room for n files and directories before they are added:
  // false, with nothing set aside, where each holds a descriptor and the
  // process's descriptor budget refuses them (what it sets aside would
  // pass its bound: a quarter of what the process may open). Every kept
  // reading watches on its own, so the bound is the process's, not each
  // watch's. The room is given back when the watch ends.
  bool Reserve(size_t n);

  struct Impl;

 private:
  // The descriptors this watch counts against the process's share.
  struct Share {
    size_t n = 0;
    Share() = default;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();
  };

  explicit Watch(std::unique_ptr<Impl> impl);
  // Whether the kernel has a word pending. Callers ask at once, with no
  // lock between them: a word one of them takes from the kernel is in
  // changed_ before any other could find nothing pending and miss it.
  bool poll() const;
  // Watches the directory dir (not a link) for its own renaming, removal
  // and change of attributes only.
  base::Error addSelf(const std::string& dir);

  std::unique_ptr<Impl> impl_;
  mutable std::atomic<bool> changed_{false};
  // The number of the latest check of this watch to have ended (see
  // CheckMoment); 0 before the first.
  mutable std::atomic<uint64_t> checkedFrom_{0};
  Share share_;
};

// Checks of the kernel's word are numbered as they begin, in one order for
// the whole process. A check numbered after the moment CheckMoment gives
// began after it, and so hears of every change made before it, whichever
// thread asked.
uint64_t CheckMoment();

// While it lives, a watch this thread asks whether anything changed may
// answer from a check of it that any thread began after moment, instead of
// asking the kernel again: the thread's answers are then as fresh as
// moment. Given the moment a request arrived, a caller that writes nothing
// itself sees every change made before the request, and the requests
// asking at once share one check. 0 stands for no moment: each answer is
// then as fresh as the asking.
class AnswerSince {
 public:
  explicit AnswerSince(uint64_t moment);
  ~AnswerSince();
  AnswerSince(const AnswerSince&) = delete;
  AnswerSince& operator=(const AnswerSince&) = delete;

 private:
  uint64_t outer_;
};

// Whether the open file or directory fd lies on a file system whose
// changes this machine's kernel sees (not a network file system, where
// another host's change sends no word).
bool OnLocalFileSystem(int fd);

}  // namespace fsutil
