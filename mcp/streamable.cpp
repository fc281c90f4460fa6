// The streamable HTTP transport: every JSON-RPC message is one POST on the
// stream path; initialize creates the session that later requests name in
// Mcp-Session-Id; a GET opens the session's event stream, a DELETE ends it.
// Replies to POSTs are always single JSON documents.
#include <chrono>

#include "internal/jsonio/decode.h"
#include "mcp/protocol.h"
#include "mcp/server.h"

namespace mcp {

namespace {

struct InitializeParams {
  std::string protocolVersion;
  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("protocolVersion", &InitializeParams::protocolVersion)};
  }
};

// The error names no request: it serves the refusals made where no usable id has been read.
void rpcError(mcphttp::Response& w, int64_t code, std::string message) {
  WriteRPC(w, RPCResponse::Error({}, code, std::move(message)));
}

// Skips the four JSON whitespace characters, so "\n [" counts as a batch. An empty or blank body
// does not and is left to the decoder.
bool beginsWithBracket(std::string_view body) {
  size_t i = body.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && body[i] == '[';
}

void sessionCapReached(mcphttp::Response& w) {
  w.Set("Retry-After", "5");
  HTTPErr(w, 503, "session capacity reached; retry shortly");
}

}  // namespace

// The order of the checks matters: headers and body first, then decoding, then the session, then
// dispatch. A request refused in the early steps neither takes a place under the session cap nor
// refreshes a session's activity.
void Server::handleStreamPost(mcphttp::Request& r, mcphttp::Response& w, Context& ctx,
                              const mcphttp::Later& later) {
  if (!originOK(r)) return HTTPErr(w, 403, "origin not allowed");
  if (!AcceptOK(r.Header("Accept")))
    return HTTPErr(w, 406, "Accept must allow application/json or text/event-stream");
  if (r.bodyError) return rpcError(w, kParseError, "read body");
  if (r.bodyCut || r.body.size() > kMaxMessageBody) {
    w.status = 413;
    w.Set("Content-Type", "application/json");
    auto body = EncodeResponse(RPCResponse::Error(
        {}, kInvalidRequest, "request body exceeds " + std::to_string(kMaxMessageBody) + " bytes"));
    // Should the encoding itself fail, the 413 still goes out, with an empty body.
    w.body = body ? *body + "\n" : std::string();
    return;
  }
  // Checked before decoding so that a batch gets its own message instead of "invalid json".
  if (beginsWithBracket(r.body)) {
    return rpcError(w, kInvalidRequest,
                    "JSON-RPC batching is not supported (removed in MCP revision 2025-06-18)");
  }
  RPCRequest req;
  if (DecodeRequest(r.body, req)) return rpcError(w, kParseError, "invalid json");
  // Refused before a session is made or looked up, as a body that is not
  // JSON-RPC at all is.
  if (!req.IDAllowed()) return WriteRPC(w, InvalidIDResponse());
  if (req.jsonrpc.empty()) req.jsonrpc = "2.0";
  // Without a method but with an id, the message is a client's response and is accepted further
  // down.
  if (req.method.empty() && !req.HasID())
    return rpcError(w, kInvalidRequest, "message has neither method nor id");

  std::string version;
  std::shared_ptr<Session> created;
  if (req.method == "initialize") {
    // Tested before minting, so a malformed initialize leaves no session behind.
    if (!req.HasID()) {
      return rpcError(w, kInvalidRequest, "initialize requires an id (it is a request, not a notification)");
    }
    InitializeParams params;
    // Unreadable params do not fail the request: the version is emptied and Negotiate decides from
    // that.
    if (jsonio::Decode(req.params.text, params)) params.protocolVersion.clear();
    version = Negotiate(params.protocolVersion);
    auto s = sessions_.MintCapped(version, false, "initialize", timing_);
    if (!s) return HTTPErr(w, 500, s.error().Text());
    if (!*s) return sessionCapReached(w);
    created = std::move(*s);
  } else {
    std::string_view id = r.Header("Mcp-Session-Id");
    if (id.empty()) return HTTPErr(w, 400, "Mcp-Session-Id header required");
    // Asking for a streamable session makes a legacy id end in 404 too. A hit also restarts the
    // session's idle time, even if the request is refused below.
    auto s = sessions_.Lookup(id, false);
    if (!s) return HTTPErr(w, 404, "unknown or expired session");
    std::string_view pv = r.Header("MCP-Protocol-Version");
    if (pv.empty()) pv = kAssumedProtocol;
    if (!ProtocolSupported(pv))
      return HTTPErr(w, 400, "unsupported MCP-Protocol-Version: " + std::string(pv));
    // The header is only checked for support; dispatch and the reply use the version agreed at
    // initialize.
    version = s->proto();
  }

  if (req.method == "tools/call") {
    // A tool may take its time: it runs on the tool pool.
    bool note = req.IsNotification();
    // note and version are captured by value because req is moved into the call and the answer may
    // be written after this handler has returned.
    return callOnPool(w, std::move(ctx), version, std::move(req), later,
                      [note, version](mcphttp::Response& w, const RPCResponse& resp) {
                        if (note) {
                          // The call has run, but a notification gets no reply body, so its
                          // outcome is discarded.
                          w.status = 202;
                          return;
                        }
                        w.Set("MCP-Protocol-Version", version);
                        WriteRPC(w, resp);
                      });
  }
  if (req.IsNotification()) {
    (void)Dispatch(ctx, version, req);
    w.status = 202;
    return;
  }
  if (req.method.empty()) {
    // A client's response or error object: nothing to dispatch.
    w.status = 202;
    return;
  }
  RPCResponse resp = Dispatch(ctx, version, req);
  // created is set by initialize alone, so no other reply carries a session id.
  if (created) w.Set("Mcp-Session-Id", created->id());
  w.Set("MCP-Protocol-Version", version);
  WriteRPC(w, resp);
}

void Server::handleStreamGet(mcphttp::Request& r, mcphttp::Response& w) {
  if (!originOK(r)) return HTTPErr(w, 403, "origin not allowed");
  std::string_view accept = r.Header("Accept");
  // A missing Accept passes, and so does a full wildcard; "application/json" alone gets 406.
  if (!accept.empty() && accept.find("text/event-stream") == std::string_view::npos &&
      accept.find("*/*") == std::string_view::npos) {
    return HTTPErr(w, 406, "Accept must include text/event-stream");
  }
  std::string_view id = r.Header("Mcp-Session-Id");
  if (id.empty()) return HTTPErr(w, 400, "Mcp-Session-Id header required");
  auto s = sessions_.Lookup(id, false);
  if (!s) return HTTPErr(w, 404, "unknown or expired session");
  bool idle = false;
  // Test and claim are one atomic step, so of two simultaneous GETs one gets the stream and the
  // other 409. The flag stays set until the stream's Finished clears it, after which a new GET can
  // claim the session again.
  if (!s->streaming.compare_exchange_strong(idle, true)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timing_.keepAlive).count();
    // The cast drops fractions: a keep-alive of 15 s gives 26, one of 3.33 s gives 14.
    w.Set("Retry-After", std::to_string(secs + 11));
    return HTTPErr(w, 409, "a stream is already open for this session; retry shortly");
  }
  OpenEventStream(w, std::make_shared<SessionStream>(sessions_, std::move(s), "", seq_, timing_.keepAlive));
}

void Server::handleStreamDelete(mcphttp::Request& r, mcphttp::Response& w) {
  if (!originOK(r)) return HTTPErr(w, 403, "origin not allowed");
  std::string_view id = r.Header("Mcp-Session-Id");
  if (id.empty()) return HTTPErr(w, 400, "Mcp-Session-Id header required");
  auto dropped = sessions_.DropStream(id);
  // DropStream reports a legacy session as found but keeps it. The client gets the same 404 as for
  // an unknown id, and the legacy stream goes on undisturbed.
  if (!dropped.found || dropped.legacy) return HTTPErr(w, 404, "unknown or expired session");
  w.status = 204;
}

}  // namespace mcp
