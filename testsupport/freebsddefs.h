// FreeBSD's own numbers, for tests on a machine without FreeBSD's headers:
// read from the Rust libc crate's FreeBSD definitions as Debian ships them
// (package librust-libc-dev), so that a number this tree writes down for
// FreeBSD is checked against an independent copy of FreeBSD's headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace testsupport {

// The source folder of the newest libc crate installed, or an error
// Is(ErrNoLibcCrate), a sentence naming the package to install. No package
// installs the crate on FreeBSD: a test there that checks a number against
// it skips, saying why.
base::Result<std::string> LibcCrate();
extern const base::Error ErrNoLibcCrate;

// The value of FreeBSD's constant name as the crate defines it for FreeBSD
// (its files for every FreeBSD, for FreeBSD and DragonFly, and for every
// BSD). Fails with a sentence when the crate is missing (an error
// Is(ErrNoLibcCrate)), when it does not define name for FreeBSD, or when it
// gives name as something other than a plain number or gives it two
// different values.
base::Result<int64_t> FreeBSDConstant(std::string_view name);

}  // namespace testsupport
