// The JSON-RPC 2.0 records of the tool protocol and their byte forms. The
// request's id and a tool call's arguments are kept as the exact bytes that
// arrived: the id goes back unchanged, and the audit trail digests the
// arguments as received.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/jsonio/describe.h"
#include "internal/jsonio/raw.h"
#include "mcp/http/message.h"

namespace mcp {

inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;
// A tools/call refused because every tool worker is taken and the queue of
// calls waiting for one is full (a server error of the implementation's
// own range).
inline constexpr int64_t kServerBusy = -32000;

// The largest message body either transport reads.
inline constexpr size_t kMaxMessageBody = 1048576;

struct RPCRequest {
  std::string jsonrpc;
  jsonio::Verbatim id;
  std::string method;
  jsonio::Verbatim params;

  // The id is absent or the literal null.
  bool HasID() const { return !id.text.empty() && id.text != "null"; }
  // A method and no id.
  bool IsNotification() const { return !method.empty() && !HasID(); }
  // The id is absent or of a kind JSON-RPC 2.0 allows: a string, a number
  // or null. Any other (an array, an object, a boolean) makes the message
  // an invalid request.
  bool IDAllowed() const;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("jsonrpc", &RPCRequest::jsonrpc), F("id", &RPCRequest::id, jsonio::kSkipEmpty),
                      F("method", &RPCRequest::method), F("params", &RPCRequest::params, jsonio::kSkipEmpty)};
  }
};

struct RPCError {
  int64_t code = 0;
  std::string message;
};

// One answer. `result` holds the result's JSON already encoded, or
// `keptResult` a result kept encoded by a tool, answered without a copy; a
// response with neither result nor error is the empty answer to a
// notification.
struct RPCResponse {
  jsonio::Verbatim id;
  std::optional<std::string> result;
  std::optional<RPCError> error;
  std::shared_ptr<const std::string> keptResult;

  static RPCResponse Error(jsonio::Verbatim id, int64_t code, std::string message) {
    return RPCResponse{std::move(id), std::nullopt, RPCError{code, std::move(message)}, nullptr};
  }
};

// Decodes a message body: exactly one JSON value, member names matched
// without regard to case, unknown members ignored.
base::Error DecodeRequest(std::string_view body, RPCRequest& out);

// The answer to a message whose id JSON-RPC does not allow (IDAllowed):
// -32600 with a null id, since the id it came with cannot be one to echo.
RPCResponse InvalidIDResponse();

// The compact JSON of a response: jsonrpc "2.0", then id, result and error
// when present.
base::Result<std::string> EncodeResponse(const RPCResponse& r);

// The compact JSON object {"error": text}, as the server's JSON refusals
// and a reply that cannot be encoded write it.
std::string ErrorObject(std::string_view text);

// Writes a response as the HTTP reply: application/json, the compact JSON
// and a line feed, status left as it is (200).
void WriteRPC(mcphttp::Response& w, const RPCResponse& r);

// The JSON error reply of the transports: {"error": message} and a line
// feed, as application/json with the given status.
void HTTPErr(mcphttp::Response& w, int status, std::string_view message);

// Opens the transports' event stream as the HTTP reply: status 200,
// text/event-stream, never cached, the connection kept, and not held back
// by a proxy's buffering.
void OpenEventStream(mcphttp::Response& w, std::shared_ptr<mcphttp::EventSource> stream);

}  // namespace mcp
