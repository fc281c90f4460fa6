// Where the FreeBSD file layout lives. On FreeBSD it is "/". Elsewhere (the
// Linux machines the agent is developed and tested on) it is the directory
// named by QUORVANE_HOST_ROOT, which must hold the marker file
// ".quorvane-host-root" and must not be "/": a default FreeBSD path such as
// /etc/rc.conf or /etc/ssl must never reach the real files of a Linux machine.
// Without a host root, whatever needs the layout reports itself unavailable.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace hostroot {

inline constexpr std::string_view kEnv = "QUORVANE_HOST_ROOT";
inline constexpr std::string_view kMarker = ".quorvane-host-root";

// The sentinel every "no host root" error wraps.
extern const base::Error ErrNoHostRoot;

// The host root, as an absolute path without a trailing slash ("/" on
// FreeBSD). Read at each call; it is cheap and tests change it.
base::Result<std::string> Root();

// An absolute FreeBSD path placed under the host root ("/etc/rc.d" becomes
// "<root>/etc/rc.d"; on FreeBSD it stays as it is).
base::Result<std::string> Path(std::string_view freebsd_path);

}  // namespace hostroot
