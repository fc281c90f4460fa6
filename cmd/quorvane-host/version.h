#pragma once

namespace cmd {

inline constexpr const char* kVersion = "0.2.20261019.2";

}  // namespace cmd
