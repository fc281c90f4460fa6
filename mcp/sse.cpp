// The older HTTP-with-event-stream transport (protocol 2024-11-05): a GET
// on the legacy path opens a stream and its session, whose first frame names
// the URL the client POSTs its messages to; each answer goes back in the
// POST's reply and, when the POST names the live session, on the stream too.
#include "mcp/protocol.h"
#include "mcp/server.h"

namespace mcp {

void Server::handleSSE(mcphttp::Request& r, mcphttp::Response& w) {
  if (!originOK(r)) return HTTPErr(w, 403, "origin not allowed");
  auto s = sessions_.MintCapped(std::string(kLegacyProtocol), true, "legacy SSE stream", timing_);
  if (!s) return HTTPErr(w, 500, s.error().Text());
  if (!*s) {
    w.Set("Retry-After", "5");
    return HTTPErr(w, 503, "session capacity reached; retry shortly");
  }
  std::string first = "event: endpoint\ndata: " + messagePath_ + "?sessionId=" + (*s)->id() + "\n\n";
  OpenEventStream(w, std::make_shared<SessionStream>(sessions_, std::move(*s), std::move(first), seq_,
                                                     timing_.keepAlive));
}

void Server::handleMessage(mcphttp::Request& r, mcphttp::Response& w, Context& ctx,
                           const mcphttp::Later& later) {
  if (!originOK(r)) return HTTPErr(w, 403, "origin not allowed");
  if (r.bodyError) return WriteRPC(w, RPCResponse::Error({}, kParseError, "read body"));
  RPCRequest req;
  if (DecodeRequest(r.body, req)) return WriteRPC(w, RPCResponse::Error({}, kParseError, "invalid json"));
  // Answered in the POST only, as a body that is not JSON-RPC at all is.
  if (!req.IDAllowed()) return WriteRPC(w, InvalidIDResponse());
  if (req.jsonrpc.empty()) req.jsonrpc = "2.0";
  // A stream carries answers to requests only: what a notification gets
  // back (nothing a client may be sent as a message) stays in the POST.
  std::string sid = req.IsNotification() ? std::string() : r.Query("sessionId");
  Answer answer = [this, sid, id = req.id](mcphttp::Response& w, const RPCResponse& resp) {
    auto encoded = EncodeResponse(resp);
    if (!encoded) return WriteRPC(w, RPCResponse::Error(id, kInternalError, "response encoding failed"));
    if (!sid.empty()) {
      if (auto s = sessions_.Lookup(sid, true)) s->Offer(*encoded);
    }
    w.status = 200;
    w.Set("Content-Type", "application/json");
    w.body = std::move(*encoded);
    w.body += '\n';
  };
  // A tool may take its time: it runs on the tool pool.
  if (req.method == "tools/call") {
    return callOnPool(w, std::move(ctx), std::string(kLegacyProtocol), std::move(req), later,
                      std::move(answer));
  }
  answer(w, Dispatch(ctx, kLegacyProtocol, req));
}

}  // namespace mcp
