// bench_hostile's clients over TLS (its `tls` attack): outsiders that
// finish their handshake and then pipeline requests without a token, and
// the token holder's calls, each on a new TLS connection. The server's
// certificate is not checked.
#pragma once

#include <atomic>
#include <string>

#include <netinet/in.h>

namespace hostiletls {

// Keeps n connections to target that each finish a TLS handshake, then
// send GET /healthz and POST /mcp without a token back to back (as much as
// the socket takes) and never read an answer; a connection the server
// closes, or whose handshake fails, is opened again and counted.
void Outsiders(const sockaddr_in& target, int n, const std::atomic<bool>& stop, std::atomic<long>& reopened);

// What one call on a new TLS connection came to.
struct Outcome {
  double ms = -1;       // from the dial to the result, when it came
  std::string failure;  // why it did not: the step it failed at
};

// Sends request (a tools/call that closes its connection) on a new TLS
// connection and waits up to 10 s for its JSON-RPC result.
Outcome Call(const sockaddr_in& target, const std::string& request);

}  // namespace hostiletls
