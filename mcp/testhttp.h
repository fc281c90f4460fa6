// Tests only: a raw HTTP/1.1 client over a loopback socket, so the tests see
// the server's exact bytes, and a server fixture with a small test registry.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "mcp/server.h"

namespace mcp::testing_http {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // The first value of the named header (any letter case); "" when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

class Client {
 public:
  // Connects to "host:port".
  explicit Client(const std::string& addr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Send(std::string_view bytes);
  // A whole request; Content-Length is added when a body is given.
  void Request(const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "",
               bool withBody = false);
  // Reads a complete response; for a HEAD answer no body is read. A stream
  // answer returns after its header; read its chunks with NextChunk.
  Response Read(bool head = false);
  // The next chunk of a chunked body ("" for the last one); false when the
  // connection ended or nothing came within the time.
  bool NextChunk(std::string& out, std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Whether the server closed the connection (reads EOF) within the time.
  bool ClosedWithin(std::chrono::milliseconds wait);

 private:
  bool fill(std::chrono::milliseconds wait);
  bool readLine(std::string& line, std::chrono::milliseconds wait);
  bool readN(size_t n, std::string& out, std::chrono::milliseconds wait);
  int fd_ = -1;
  std::string buf_;
};

// A server on 127.0.0.1 port 0 with the tools test.echo (its arguments back),
// test.fail (an error), test.who (the caller's token id and agent name),
// serving in a thread of its own until Stop.
class TestServer {
 public:
  static constexpr const char* kToken = "secret-token-1";
  // configure runs on the server before it listens.
  explicit TestServer(const std::function<void(Server&)>& configure = {});
  ~TestServer() { Stop(); }

  // Shuts the server down and waits for ListenAndServe to return; gives its
  // result and how long the wait took.
  std::pair<base::Error, std::chrono::milliseconds> Stop();

  const std::string& addr() const { return addr_; }
  Server& server() { return *srv_; }
  const base::Error& listenError() const { return listenErr_; }

  std::vector<std::pair<std::string, std::string>> Auth(
      std::vector<std::pair<std::string, std::string>> more = {}) const;

  // One request on a new connection.
  Response Do(const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body = "",
              bool withBody = false);

  // initialize on the streamable endpoint; the new session's id.
  std::string Initialize(const std::string& version = "2025-06-18");

 private:
  std::shared_ptr<Server> srv_;
  std::thread thread_;
  std::string addr_;
  base::Error listenErr_;
  bool stopped_ = false;
  base::Error result_;
};

}  // namespace mcp::testing_http
