// A raw HTTP/1.1 client over a loopback socket, plain or TLS (with a client
// certificate when given), so tests see the server's exact bytes and can
// keep one connection open across requests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "internal/ossl/ossl.h"

namespace testsupport {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A TCP connection to "host:port" (IPv4) with Nagle's delay off, or -1.
int DialTCP(const std::string& addr);

struct Response {
  int status = 0;  // 0: no answer came
  Headers headers;
  std::string body;
  bool chunked = false;

  // The first value of the named header (any letter case); "" when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// How a TLS client connects: the certificate and key files it presents
// (none when empty).
struct TLS {
  std::string cert;
  std::string key;
};

class Client {
 public:
  // Connects to "host:port" (an IPv4 address).
  explicit Client(const std::string& addr);
  // The same over TLS; the server's certificate is not checked.
  Client(const std::string& addr, const TLS& tls);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connected, and over TLS the handshake finished (TLS 1.3 tells a client
  // of a refused certificate only at its first read).
  bool connected() const { return fd_ >= 0 && (!tls_ || ssl_ != nullptr); }
  // Whether every byte went out (false once the connection failed).
  bool Send(std::string_view bytes);
  // Shuts the connection down both ways: a Send blocked in another thread
  // returns.
  void Shutdown();
  // A whole request; Content-Length is added when a body is given.
  void Request(const std::string& method, const std::string& target, const Headers& headers,
               const std::string& body = "", bool withBody = false);
  // Reads a complete response; for a HEAD answer no body is read. A stream
  // answer returns after its header; read its chunks with NextChunk.
  Response Read(bool head = false);
  // Request and Read.
  Response Do(const std::string& method, const std::string& target, const Headers& headers,
              const std::string& body = "", bool withBody = false);
  // Do again every 200 ms, for up to 8 s, while the answer is 200: for a
  // refusal that follows a change the server notices in the background (a
  // revocation list read again). The last answer.
  Response DoUntilRefused(const std::string& method, const std::string& target, const Headers& headers,
                          const std::string& body);
  // The next chunk of a chunked body ("" for the last one); false when the
  // connection ended or nothing came within the time.
  bool NextChunk(std::string& out, std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Whether the server closed the connection (reads EOF) within the time.
  bool ClosedWithin(std::chrono::milliseconds wait);
  // Over TLS: whether the server's side ended, within the time, with a
  // close_notify (not a bare close, which a client cannot tell from a
  // connection cut short). What is still unread is dropped.
  bool EndsWithCloseNotify(std::chrono::milliseconds wait);

 private:
  // Whether the socket has bytes, or its end, to read before the deadline.
  bool readableBy(std::chrono::steady_clock::time_point deadline);
  bool fill(std::chrono::milliseconds wait);
  bool readLine(std::string& line, std::chrono::milliseconds wait);
  bool readN(size_t n, std::string& out, std::chrono::milliseconds wait);
  int fd_ = -1;
  bool tls_ = false;
  ossl::SSLCtxPtr ctx_;
  ossl::SSLPtr ssl_;
  std::string buf_;
};

// Where curl is, from the program list; "" after failing the test when
// this machine has none.
std::string CurlPath();

// Runs the openssl command in dir; a failure fails the test. Its output.
std::string OpenSSL(const std::string& dir, const std::vector<std::string>& args);

}  // namespace testsupport
