// The TLS stream on its own, against a blocking OpenSSL client on a
// loopback connection: what a client that vanishes does to the writes of
// the server's side.
#include "mcp/http/tls_stream.h"

#include <poll.h>
#include <thread>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "testsupport/pki.h"

namespace mcphttp::detail {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

TEST(TLSStream, WritesToAClientThatResetRaiseNoSignal) {
  // The process keeps SIGPIPE's default: a write to a connection the
  // client reset, once the reset was reported, must fail with an error and
  // not end the process.
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  net::ssl::context ctx(net::ssl::context::tls_server);
  testsupport::Cert cert = testsupport::ServerCert("127.0.0.1");
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.native_handle(), cert.cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.native_handle(), cert.key.get()), 1);

  tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  TLSSocketStream stream(acceptor.accept(), ctx);

  ossl::SSLCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
  ossl::SSLPtr clientSSL(SSL_new(clientCtx.get()));
  SSL_set_fd(clientSSL.get(), client.native_handle());
  std::thread handshake([&] { EXPECT_EQ(SSL_connect(clientSSL.get()), 1); });
  error_code shook = net::error::would_block;
  stream.async_handshake(net::ssl::stream_base::server, [&](error_code ec) { shook = ec; });
  ioc.run();
  handshake.join();
  ASSERT_FALSE(shook) << shook.message();

  // The client leaves with a reset, and the server's side learns of it.
  client.set_option(net::socket_base::linger(true, 0));
  client.close();
  pollfd p{stream.next_layer().socket().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);

  // The first write reports the reset; the one after it finds the
  // connection shut, which the system reports with SIGPIPE unless told not to.
  const std::string bytes(1000, 'x');
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    error_code wrote = net::error::would_block;
    stream.async_write_some(net::buffer(bytes), [&](error_code ec, size_t) { wrote = ec; });
    ioc.restart();
    ioc.run();
    EXPECT_TRUE(wrote && wrote != net::error::would_block) << wrote.message();
  }
}

}  // namespace
}  // namespace mcphttp::detail
