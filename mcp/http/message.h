// One HTTP request and its answer as handlers see them, apart from the
// network code that reads and writes them: a handler is a plain function of
// a request, and the listener turns its answer (or the event stream it
// opens) into bytes on the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "mcp/http/peer.h"

namespace mcphttp {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to ASCII letter case.
bool HeaderNameEqual(std::string_view a, std::string_view b);

// A request's header fields in the order received. The names and values
// share one buffer (a field costs no allocation of its own), and views into
// it live as long as the fields are not added to.
class HeaderFields {
 public:
  void Add(std::string_view name, std::string_view value);
  size_t size() const { return spans_.size(); }
  std::string_view Name(size_t i) const { return view(spans_[i].name, spans_[i].nameLen); }
  std::string_view Value(size_t i) const { return view(spans_[i].value, spans_[i].valueLen); }
  // The first value of the named field; "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // No fields; the room a usual request's fields took is kept for the next.
  void Clear();

 private:
  struct Span {
    uint32_t name, nameLen, value, valueLen;
  };
  // Spans always lie within bytes_.
  std::string_view view(uint32_t at, uint32_t len) const { return std::string_view(bytes_.data() + at, len); }
  const Span* find(std::string_view name) const;
  std::string bytes_;
  std::vector<Span> spans_;
};

// Who the admission middleware let in, for the handlers after it. Each
// record may be absent.
struct Admitted {
  std::optional<Caller> caller;
  std::string agent;  // the admitted agent's name; empty for the shared token
};

struct Request {
  std::string method;      // as sent ("GET", "POST", ...)
  std::string path;        // the target's path, percent-decoded
  std::string rawQuery;    // after "?", as sent
  HeaderFields headers;    // in the order received
  std::string body;        // up to the route's limit
  bool bodyCut = false;    // more body was sent than was kept
  bool bodyError = false;  // the body could not be read (a malformed chunk)
  std::string remoteAddr;  // "host:port" of the client ("[::1]:port" for IPv6)
  bool tls = false;
  // The connection's TLS state while the request is handled; null over
  // plain HTTP.
  const SSL* ssl = nullptr;
  Admitted admitted;

  // The first value of the named header; "" when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;

  // A request of its own again, for the connection's next one: the room its
  // header fields and a small body took is kept, and a large body's memory
  // goes back.
  void Reset();
};

// An event stream a handler opened: the listener writes its first bytes,
// then every event the source hands out, and a keep-alive comment whenever
// it has been quiet for the keep-alive interval; the stream ends when the
// source ends, the client goes or a write fails. Called from one connection
// at a time, never while a lock of the listener is held.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // The bytes written right after the head (may be empty).
  virtual std::string First() = 0;
  // The next event, framed; false when none is waiting.
  virtual bool Next(std::string& event) = 0;
  virtual bool Ended() const = 0;
  // The listener is told through waker of every new event and of the end;
  // null stops it. The waker does not block.
  virtual void SetWaker(std::function<void()> waker) = 0;
  // After each write that went out whole.
  virtual void Delivered() = 0;
  // Once, when the stream is over (also when a HEAD answered its head alone).
  virtual void Finished() = 0;
  virtual std::chrono::nanoseconds KeepAlive() const = 0;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // A body whose middle is kept elsewhere is sent from there, not copied:
  // the body is then body, *kept and after, in that order.
  std::shared_ptr<const std::string> kept;
  std::string after;
  // Set when the request opened an event stream: status and headers above
  // start it, and the listener serves the stream until it ends.
  std::shared_ptr<EventSource> stream;

  // Replaces every value of the header with this one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  std::string_view Get(std::string_view name) const;

  // The whole body's size, and the whole body in one piece.
  size_t BodySize() const { return body.size() + (kept ? kept->size() : 0) + after.size(); }
  std::string WholeBody() const;

  // A response of its own again, for the connection's next request; the
  // room for its headers is kept.
  void Reset();
};

// A plain-text error reply: the text and a line feed, with the content type
// and nosniff headers the server's text errors carry.
void TextError(Response& w, int status, std::string_view text);

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string_view StatusText(int status);

}  // namespace mcphttp
