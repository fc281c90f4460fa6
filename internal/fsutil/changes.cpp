/*
 * Hands each announced change to the installed hook, and does nothing while none is set.
 */
#include "internal/fsutil/changes.h"

#include "internal/fsutil/hooks.h"

namespace fsutil {

std::atomic<ChangeHook> changeHook{nullptr};

std::string_view ChangeName(Change what) {
  switch (what) {
    case Change::kWrite: return "write";
    case Change::kRename: return "rename";
    case Change::kUnlink: return "unlink";
    case Change::kRmdir: return "rmdir";
    case Change::kMkdir: return "mkdir";
    case Change::kLink: return "link";
  }
  return "change";
}

void Announce(Change what, std::string_view path) {
  // Loaded once, so the pointer tested is the one called even if the hook is cleared meanwhile.
  if (auto l = changeHook.load(std::memory_order_acquire)) l(what, path);
}

}  // namespace fsutil
