// Where the FreeBSD file layout lives. On FreeBSD it is "/". Elsewhere (the
// Linux machines the agent is developed and tested on) it is the directory
// named by QUORVANE_HOST_ROOT, which must hold the marker file
// ".quorvane-host-root" and must not be "/": a default FreeBSD path such as
// /etc/rc.conf or /etc/ssl must never reach the real files of a Linux machine.
// Without a host root, whatever needs the layout reports itself unavailable.
//
// Only the agent takes the system's root, and says so first thing in its
// main() (UseSystemRoot). Every other process (each test and benchmark) has
// the root a test laid for it (testsupport::FakeRoot) or none: on FreeBSD
// the system's root is the machine's own, which no test may ever reach,
// and a test built there cannot get it by forgetting to lay a root.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace hostroot {

inline constexpr std::string_view kEnv = "QUORVANE_HOST_ROOT";
inline constexpr std::string_view kMarker = ".quorvane-host-root";

// The sentinel every "no host root" error wraps.
extern const base::Error ErrNoHostRoot;

// Makes this process's host root the system's; the agent's main() calls it
// before anything reads the root, and nothing else does.
void UseSystemRoot();

// The root a test laid for its process (testsupport::FakeRoot), asked at
// each Root() before anything else: "" for none. Null in the agent: only
// the testing library (host/root/testing, which no product target links)
// sets it, so no configuration, environment or path of the agent can lay a
// root.
using LaidHook = std::string (*)();
extern std::atomic<LaidHook> laidRootHook;

// The host root, as an absolute path without a trailing slash ("/" on
// FreeBSD). Read at each call; it is cheap and tests change it.
base::Result<std::string> Root();

// An absolute FreeBSD path placed under the host root ("/etc/rc.d" becomes
// "<root>/etc/rc.d"; on FreeBSD it stays as it is).
base::Result<std::string> Path(std::string_view freebsd_path);

}  // namespace hostroot
