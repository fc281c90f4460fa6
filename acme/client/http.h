// The client's way to the network: one seam, so tests can trust a test
// authority's certificate or watch what is sent, and the agent uses libcurl
// with its checks on.
#pragma once

#include <memory>
#include <mutex>

#include "internal/base/error.h"
#include "internal/deadline/deadline.h"
#include "internal/libcurl/http.h"

namespace acmecert {

// The most of one answer the client reads; a chain is far smaller.
inline constexpr size_t kMaxAnswer = 1048576;

class HTTP {
 public:
  virtual ~HTTP() = default;
  virtual base::Result<libcurl::Response> Do(const deadline::Context& ctx, const libcurl::Request& r) = 0;
};

// libcurl with certificate and name checks on, no redirect followed, at
// most 30 seconds a request and kMaxAnswer bytes an answer. caFile, when
// given, replaces the system's authorities (tests trust a test server so).
// Plain http is let through only because the client itself admits it for
// loopback hosts alone.
std::shared_ptr<HTTP> NewHTTP(std::string caFile = "");

}  // namespace acmecert
