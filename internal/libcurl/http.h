// One HTTP exchange at a time over libcurl, for the agent's outbound calls
// (ACME authorities, DNS APIs). Certificates and names are always checked,
// redirects are never followed, an answer's size is capped, and the caller's
// deadline bounds every request and aborts it when cancelled.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/deadline/deadline.h"

namespace libcurl {

// Identity of an answer refused for its size.
extern const base::Error ErrTooLarge;

struct Request {
  std::string method = "GET";  // GET, HEAD, POST or another verb
  std::string url{};
  std::vector<std::string> headers{};  // "Name: value" each
  std::string body{};                  // sent when not empty, or always for POST
};

struct Response {
  long status = 0;
  // The answer's header lines in order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // The reason phrase of the status line; HTTP/2 sends none.
  std::string reason{};

  // The first value of the named header (any letter case); "" when absent.
  std::string Header(std::string_view name) const;

  // The code and reason phrase, "403 Forbidden"; the code's standard phrase
  // when the answer gave none.
  std::string StatusText() const;
};

struct Options {
  std::string caFile;  // trust only this PEM file's authorities; "" for the system's
  std::chrono::milliseconds perRequest{std::chrono::seconds(30)};
  size_t maxBody = 1048576;         // header lines and body, each
  std::string protocols = "https";  // as CURLOPT_PROTOCOLS_STR takes it
  // A body over maxBody is cut there and the transfer ended, rather than
  // the answer refused.
  bool cutBody = false;
};

// Keeps one connection open between requests to the same server. Not for
// use by two threads at once.
class Session {
 public:
  explicit Session(Options o);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Errors read "<METHOD> <url>: <reason>". An ended context gives its own
  // error wrapped that way (Is finds it); an answer over the cap fails
  // wrapping ErrTooLarge.
  base::Result<Response> Do(const deadline::Context& ctx, const Request& r);

 private:
  struct Handle;
  Options opts_;
  std::unique_ptr<Handle> h_;
};

}  // namespace libcurl
