// Sockets to name servers, for the stub resolver and the update sender:
// numeric addresses, non-blocking connects and the two-byte length framing
// of messages over TCP (RFC 1035 4.2.2). Every wait ends at the deadline,
// and sooner when the caller's context is cancelled.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "internal/base/error.h"
#include "internal/deadline/deadline.h"
#include "internal/fsutil/fd.h"

namespace dns::conn {

using Deadline = std::chrono::steady_clock::time_point;

// "i/o timeout": a wait that reached its deadline.
extern const base::Error ErrTimeout;

struct addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// A numeric host and a numeric port as a socket address; never asks anyone.
std::optional<addr> numeric(const std::string& host, const std::string& port);

// "address", "address:port" or "[address]:port" (port 53 when none).
std::optional<addr> parseServer(const std::string& server);

// Waits until fd is ready for events, the deadline passes (ErrTimeout) or
// ctx ends (its error).
base::Error waitFor(int fd, short events, Deadline deadline, const deadline::Context* ctx = nullptr);

base::Result<fsutil::Fd> dial(const addr& a, int type, Deadline deadline,
                              const deadline::Context* ctx = nullptr);

// Writes msg with its length in front and reads one framed answer back.
base::Result<std::string> exchangeStream(int fd, std::string_view msg, Deadline deadline,
                                         const deadline::Context* ctx = nullptr);

}  // namespace dns::conn
