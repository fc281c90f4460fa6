// Opening the fleet term fence at start-up: where its file lives by default,
// the rules for that folder, the takeover of the file earlier versions kept,
// and the masters' authority that makes claims need a proof.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "config/config.h"
#include "fleet/fence.h"
#include "internal/base/error.h"

namespace fleet {

// The fence of the named service, or nullptr when the configuration
// switches it off (mcp.fleetTermFile "off", "none", "false" or "disabled" in
// any case). Every error ends start-up.
base::Result<std::shared_ptr<TermFence>> OpenFence(std::string_view service, const config::MCPConfig& cfg);

// The folder of the default fence files: /var/db/quorvane/fleet-term under
// the host root.
base::Result<std::string> fleetTermDir();

// The default fence file: <fleetTermDir>/<service>.json.
base::Result<std::string> defaultFleetTermFile(std::string_view service);

// The file earlier versions kept: /var/db/quorvane/<service>/fleet-term.json
// under the host root.
base::Result<std::string> legacyFleetTermFile(std::string_view service);

// Checks and repairs the default folder: its parent must not be writable by
// group or others and must belong to root or this agent; the folder must be
// a real directory of this agent's, and is set to mode 0700.
base::Error ensureFleetTermDir(const std::string& dir);

// The owner's uid from a file's status, and whether the status carries one.
std::pair<uid_t, bool> fileOwner(const struct stat& st);

}  // namespace fleet
