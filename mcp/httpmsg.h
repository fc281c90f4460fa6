// One HTTP request and its answer as the tool server's handlers see them,
// apart from the network code that reads and writes them: the handlers are
// plain functions of a request, and the listener turns their answer (or the
// event stream they open) into bytes on the connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mcp {

class Session;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to ASCII letter case.
bool HeaderNameEqual(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method;   // as sent ("GET", "POST", ...)
  std::string path;     // the target's path, percent-decoded
  std::string rawQuery; // after "?", as sent
  HeaderList headers;   // in the order received
  std::string body;     // up to the route's limit
  bool bodyCut = false; // more body was sent than was kept
  bool bodyError = false;  // the body could not be read (a malformed chunk)
  std::string remoteAddr;  // "host:port" of the client ("[::1]:port" for IPv6)
  bool tls = false;

  // The first value of the named header; "" when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;
};

// What a GET on an event-stream route opens: the stream's session, and the
// frame written first (the legacy endpoint frame; empty for streamable).
struct StreamPlan {
  std::shared_ptr<Session> session;
  bool legacy = false;
  std::string first;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Set when the request opened an event stream: status and headers above
  // start it, and the listener serves the stream until it ends.
  std::shared_ptr<StreamPlan> stream;

  // Replaces every value of the header with this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  std::string_view Get(std::string_view name) const;
};

// A plain-text error reply: the text and a line feed, with the content type
// and nosniff headers the server's text errors carry.
void TextError(HttpResponse& w, int status, std::string_view text);

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string_view StatusText(int status);

}  // namespace mcp
