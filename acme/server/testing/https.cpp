/*
 * Sends blocking HTTPS requests over one connection that is kept between calls. Do connects when
 * no stream is held, writes the request, reads the answer and copies it into an HTTPResponse. A
 * null stream is the sign that a new connection is needed: Do drops the stream after an error or
 * when the server will close it.
 */
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "acme/server/testing/front.h"

namespace acmeserver::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The stream uses io and ctx, so it is declared after them and destroyed before them.
struct HTTPSClient::impl {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::unique_ptr<asio::ssl::stream<tcp::socket>> stream;
  boost::beast::flat_buffer buf;
  std::string host;
  int port = 0;

  // host must be a literal IP address: make_address resolves no names and throws on anything else.
  base::Error connect() {
    boost::system::error_code ec;
    stream = std::make_unique<asio::ssl::stream<tcp::socket>>(io, ctx);
    tcp::endpoint ep(asio::ip::make_address(host), static_cast<uint16_t>(port));
    stream->next_layer().connect(ep, ec);
    if (!ec) stream->handshake(asio::ssl::stream_base::client, ec);
    if (ec) return base::Fail("connect to {}:{}: {}", host, port, ec.message());
    // Bytes left from an earlier connection would otherwise be parsed as the start of the next
    // answer.
    buf.clear();
    return {};
  }
};

HTTPSClient::HTTPSClient(const std::string& host, int port, const std::string& caFile)
    : impl_(std::make_unique<impl>()) {
  impl_->host = host;
  impl_->port = port;
  impl_->ctx.load_verify_file(caFile);
  impl_->ctx.set_verify_mode(asio::ssl::verify_peer);
}

HTTPSClient::~HTTPSClient() = default;

base::Result<HTTPResponse> HTTPSClient::Do(const std::string& method, const std::string& target,
                                           const std::string& body, const std::string& contentType) {
  // One retry on a fresh connection: the server may have closed an idle one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!impl_->stream) {
      if (auto err = impl_->connect()) return err;
    }
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, impl_->host + ":" + std::to_string(impl_->port));
    if (!contentType.empty()) req.set(http::field::content_type, contentType);
    req.body() = body;
    req.keep_alive(true);
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(*impl_->stream, req, ec);
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 << 20);
    // An answer to HEAD may give a Content-Length but carries no body; without the skip the read
    // would wait for bytes that never come.
    parser.skip(method == "HEAD");
    if (!ec) http::read(*impl_->stream, impl_->buf, parser, ec);
    if (ec) {
      // Dropping the stream makes the second pass connect anew. A failure there is returned, so
      // the loop makes at most two tries.
      impl_->stream.reset();
      if (attempt == 0) continue;
      return base::Fail("{} {}: {}", method, target, ec.message());
    }
    auto& res = parser.get();
    HTTPResponse w;
    w.status = static_cast<int>(res.result_int());
    for (const auto& f : res) w.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    w.body = std::move(res.body());
    // The next call then connects at once instead of spending its first try on a closed
    // connection.
    if (!res.keep_alive()) impl_->stream.reset();
    return w;
  }
  return base::Error::New("unreachable");
}

}  // namespace acmeserver::testing
