// The program's version: what -version prints and what every identity,
// health report and reply envelope carries.
#pragma once

namespace base {

inline constexpr const char* kVersion = "0.2.20261019.2";

}  // namespace base
