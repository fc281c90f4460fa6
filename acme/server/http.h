// One HTTP request and its answer as the ACME server sees them. The server
// is a function from one to the other and owns no listener, so whatever
// serves it (the agent's HTTP core behind nginx, a test's loopback server)
// only has to fill a request and send the answer back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace acmeserver {

// The most body bytes a signed request may carry. A server that reads
// bodies for us reads at most one byte more and says so in bodyTooLarge.
inline constexpr size_t kMaxBody = 65536;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string method;  // as sent ("GET", "HEAD", "POST")
  // The target as sent, relative to the base URL (the publishing prefix
  // already cut): the path and any query, "/new-order?x".
  std::string target;
  HeaderList headers;
  std::string body;
  bool bodyTooLarge = false;  // more than kMaxBody bytes came; body holds some of them
  bool bodyError = false;     // the body could not be read
  std::string remoteAddr;     // the network peer as "host:port"

  // The first value of the named header (any letter case); "" when absent.
  std::string_view Header(std::string_view name) const;
};

struct HTTPResponse {
  int status = 200;
  HeaderList headers;
  std::string body;

  // Replaces every value of the named header with this one.
  void Set(std::string_view name, std::string value);
  // The first value of the named header; "" when absent.
  std::string_view Get(std::string_view name) const;
};

}  // namespace acmeserver
