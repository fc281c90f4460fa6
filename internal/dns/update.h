// Sending one DNS message over TCP to a server the operator names, as the
// dynamic updates of dns-01 answers travel.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/deadline/deadline.h"
#include "internal/dns/resolver.h"

namespace dns {

// Sends msg to server ("host:port" or "[v6]:port") over TCP and returns the
// answer's wire form. A host name is looked up through cfg first, and its
// addresses are tried in order. Nothing waits past ctx; an ended context
// shows in the error (Is finds it).
base::Result<std::string> ExchangeTCP(const ResolverConfig& cfg, const std::string& server,
                                      std::string_view msg, const deadline::Context& ctx);

}  // namespace dns
