// Bytes from the kernel's random source, for keys and ids.
#pragma once

#include <cstddef>

#include "internal/base/error.h"

namespace base {

// Fills p with n bytes from the kernel's random source, waiting for it to
// be seeded; an interrupted draw goes on. Fails only when the kernel has no
// random source to give.
Error RandomBytes(unsigned char* p, size_t n);

}  // namespace base
