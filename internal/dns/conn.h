// Sockets to name servers for the update sender, which waits on its own
// thread: numeric addresses, non-blocking connects, each in its place in
// the process's descriptor budget, and the exchange of one message over
// TCP in its length framing (wire.h). Every wait ends at the deadline, and
// sooner when the caller's context is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "internal/base/error.h"
#include "internal/deadline/deadline.h"
#include "internal/fdbudget/budget.h"
#include "internal/fsutil/fd.h"

namespace dns::conn {

using Deadline = std::chrono::steady_clock::time_point;

// "i/o timeout": a wait that reached its deadline.
extern const base::Error ErrTimeout;

struct addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// A numeric host (an IPv4 or IPv6 address) and a port as a socket
// address; never asks anyone.
std::optional<addr> numeric(const std::string& host, uint16_t port);

// Waits until fd is ready for events, the deadline passes (ErrTimeout) or
// ctx ends (its error).
base::Error waitFor(int fd, short events, Deadline deadline, const deadline::Context* ctx = nullptr);

// A socket and its place in the descriptor budget: the place goes back
// once the socket is closed.
struct Socket {
  fdbudget::Token place;
  fsutil::Fd fd;  // declared after the place, so closed before it goes back
};

// Connects a socket of type to a, once the socket has a place in the
// budget: when none is free, it waits for one until the deadline
// (fdbudget::TakeWaiting, which says "no descriptor came free within ...").
base::Result<Socket> dial(const addr& a, int type, Deadline deadline, const deadline::Context* ctx = nullptr);

// Writes msg framed and reads one framed answer back.
base::Result<std::string> exchangeStream(int fd, std::string_view msg, Deadline deadline,
                                         const deadline::Context* ctx = nullptr);

}  // namespace dns::conn
