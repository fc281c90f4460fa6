// The bytes a client sends on one connection to the tool server, read the
// way the listener's connections read them: the request parser with its
// header limit, the target split, admission on the header, the body kept up
// to the route's limit (the rest read and dropped up to the discard cap),
// then the route, and the next request of a kept-alive connection. The
// first input byte sets how many bytes each read delivers, so requests are
// also cut at odd places. "SID!" in the bytes still unread stands for the
// session the last answer named, so the fuzzer can reach a session's routes.
#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/support.h"
#include "fuzz/toolserver.h"
#include "internal/base/text.h"
#include "mcp/http/request_parser.h"
#include "mcp/http/wire.h"

namespace {

using mcphttp::detail::RequestParser;
namespace http = mcphttp::detail::http;

constexpr std::string_view kSessionMark = "SID!";
constexpr int kMaxRequests = 8;
constexpr int kMaxEvents = 16;

// The session an answer named: its Mcp-Session-Id header, or the sessionId
// in the endpoint event an event stream began with.
std::string sessionOf(const mcphttp::Response& w, std::string_view first) {
  if (auto id = w.Get("Mcp-Session-Id"); !id.empty()) return std::string(id);
  size_t at = first.find("sessionId=");
  if (at == std::string_view::npos) return {};
  first.remove_prefix(at + 10);
  return std::string(first.substr(0, first.find('\n')));
}

void markSession(std::string& unread, const std::string& sid) {
  if (sid.empty()) return;
  for (size_t at = unread.find(kSessionMark); at != std::string::npos; at = unread.find(kSessionMark, at)) {
    unread.replace(at, kSessionMark.size(), sid);
    at += sid.size();
  }
}

// Serves one admitted request, waiting for a tool call handed to the
// server's own workers.
void serve(mcp::Server& server, mcphttp::Request& req, mcphttp::Response& resp) {
  std::promise<void> done;
  bool deferred = false;
  mcphttp::Later later = [&]() -> mcphttp::Resume {
    deferred = true;
    return [&done] { done.set_value(); };
  };
  server.Serve(req, resp, later);
  if (deferred) done.get_future().wait();
}

// One connection's requests. Returns when the connection would close.
void serveConnection(mcp::Server& server, std::string unread, size_t chunk) {
  size_t received = std::min(chunk, unread.size());  // bytes of unread the client has sent so far
  auto readMore = [&]() {
    if (received == unread.size()) return false;  // the client is done: the connection closes
    received = std::min(unread.size(), received + chunk);
    return true;
  };
  for (int n = 0; n < kMaxRequests; ++n) {
    mcphttp::Request req;
    req.remoteAddr = "127.0.0.1:40000";
    mcphttp::Response resp;
    RequestParser parser(req);
    bool refused = false;
    bool broken = false;
    for (;;) {
      bool headerDone = parser.is_header_done();
      if (headerDone && (parser.is_done() || parser.Cut())) break;
      if (received == 0) {
        if (!readMore()) return;
        continue;
      }
      boost::system::error_code ec;
      size_t used = parser.put(boost::asio::buffer(unread.data(), received), ec);
      unread.erase(0, used);
      received -= used;
      if (parser.Cut()) break;
      if (ec == http::error::need_more) {
        if (used == 0 && !readMore()) return;
        continue;
      }
      if (ec == http::error::header_limit) return;  // 431, then the connection closes
      if (ec && headerDone) {
        req.bodyError = true;
        broken = true;
        break;
      }
      if (ec) return;  // 400, then the connection closes
      if (!headerDone && parser.is_header_done()) {
        parser.eager(true);
        if (mcphttp::detail::TransferCodingRefusal(req.headers, parser.chunked()) != 0) return;  // 501 or 400
        if (!mcphttp::detail::SplitTarget(parser.Target(), req.path, req.rawQuery)) return;      // 400
        bool admitted = server.Admit(req, resp);
        bool hasBody = parser.chunked() || parser.content_length().value_or(0) > 0;
        // A refused request is answered at once; with a body, the
        // connection then closes unread.
        if (!admitted) {
          refused = true;
          broken = hasBody;
          break;
        }
        size_t keep = server.BodyLimit(req);
        parser.SetBodyLimit(keep);
        // A body that is not wanted is not invited: the request is served
        // without it and the connection closes.
        if (hasBody && keep == 0 &&
            mcphttp::HeaderNameEqual(base::TrimSpace(req.Header("Expect")), "100-continue")) {
          broken = true;
          break;
        }
      }
    }
    req.bodyCut = parser.Cut();
    if (!refused) serve(server, req, resp);
    std::string first;
    if (resp.stream) {
      first = resp.stream->First();
      std::string event;
      for (int i = 0; i < kMaxEvents && resp.stream->Next(event); ++i) resp.stream->Delivered();
      resp.stream->Finished();
    }
    bool keep = parser.keep_alive() && !broken && !parser.Cut();
    std::string head =
        mcphttp::detail::SerializeHead(resp, parser.Version(), !keep, resp.stream != nullptr, false);
    fuzz::Check(head.find("\r\n\r\n") == head.size() - 4, "an answer's head ends at its blank line");
    if (!keep) return;
    std::string unsent = unread.substr(received);
    unread.resize(received);
    markSession(unsent, sessionOf(resp, first));
    unread += unsent;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // 0 delivers everything at once; otherwise 1 to 255 bytes a read.
  size_t chunk = data[0] == 0 ? size : data[0];
  // A server of its own for each input, so an input means the same every
  // time it is run.
  auto server = fuzz::NewToolServer();
  serveConnection(*server, std::string(fuzz::Text(data + 1, size - 1)), chunk);
  return 0;
}
