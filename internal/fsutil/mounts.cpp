/*
 * Judges a mount by its flags and type name alone, making no system call.
 */
#include "internal/fsutil/mounts.h"

namespace fsutil {

// The dot matters: "fusefs.sshfs" matches, while a longer name such as "fusefsx" does not.
bool ServedInUserSpace(std::string_view type) { return type == "fusefs" || type.starts_with("fusefs."); }

bool KernelSeesChanges(uint64_t flags, std::string_view type) {
  return (flags & kMntLocal) != 0 && !ServedInUserSpace(type);
}

}  // namespace fsutil
