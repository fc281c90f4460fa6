// The tool server as the HTTP and JSON-RPC targets meet it: the real server
// with the shared bearer token, the streamable and event-stream transports,
// and three tools whose arguments go through the strict decoders (one
// record, the control family's cap, and the per-tool name check).
#pragma once

#include <memory>
#include <string_view>

#include "mcp/server.h"

namespace fuzz {

// The bearer token the server admits.
inline constexpr std::string_view kToken = "quorvane_fuzz.0123456789abcdef0123456789abcdef";

// A new server: nothing is listened on and no audit trail is written.
std::shared_ptr<mcp::Server> NewToolServer();

// Silences the program's log for the rest of the process.
void QuietLog();

}  // namespace fuzz
