#include "internal/fsutil/changes.h"

#include <atomic>

namespace fsutil {

namespace {
std::atomic<ChangeListener> listener{nullptr};
}  // namespace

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

void ListenForChanges(ChangeListener l) { listener.store(l, std::memory_order_release); }

void Announce(Change what, std::string_view path) {
  if (auto l = listener.load(std::memory_order_acquire)) l(what, path);
}

}  // namespace fsutil
