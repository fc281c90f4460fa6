// Internal to the listener: the HTTP request parser and the bounds of
// what one connection's request may hold. Beyond the listener only the
// HTTP fuzz target and the package's own tests include it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "mcp/http/message.h"

namespace mcphttp::detail {

namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

// What one connection may hold: a request header of at most 64 KiB in at
// most 100 fields (past either, 431), read 16 KiB at a time; the body its
// route keeps; and after that at most 256 KiB more read and thrown away to
// keep the connection (a longer body closes it after the answer).
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxHeaderFields = 100;
inline constexpr size_t kReadChunk = 16 * 1024;
inline constexpr size_t kDiscardCap = 256 * 1024;

// Parses one request into a Request: the header whole, the body up to
// the limit set once the header is known, then up to the discard cap.
class RequestParser : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(kMaxHeaderBytes);
    body_limit(boost::none);
  }
  void SetBodyLimit(size_t keep) { keep_ = keep; }
  bool Cut() const { return cut_; }
  int Version() const { return version_; }
  const std::string& Target() const { return target_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    req_.method.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (req_.headers.size() >= kMaxHeaderFields) {
      ec = http::error::header_limit;
      return;
    }
    req_.headers.Add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t take(beast::string_view body, error_code& ec) {
    size_t room = keep_ > req_.body.size() ? keep_ - req_.body.size() : 0;
    size_t kept = std::min(room, body.size());
    req_.body.append(body.data(), kept);
    discarded_ += body.size() - kept;
    if (discarded_ > kDiscardCap) {
      cut_ = true;
      ec = http::error::body_limit;
    }
    return body.size();
  }

  Request& req_;
  std::string target_;
  int version_ = 11;
  size_t keep_ = 0;
  size_t discarded_ = 0;
  bool cut_ = false;
};

}  // namespace mcphttp::detail
