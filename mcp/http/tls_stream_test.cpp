// The TLS stream on its own, against an OpenSSL client on a loopback
// connection: what a client that vanishes does to the writes of the
// server's side, and what the handshake tells of its progress.
#include "mcp/http/tls_stream.h"

#include <optional>
#include <poll.h>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "internal/kernelio/kernelio.h"
#include "mcp/http/testing/tlsclient.h"
#include "testsupport/pki.h"

namespace mcphttp::detail {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// The server's side of each test: a loopback listener and a context
// serving a certificate.
struct ServerSide {
  ServerSide() {
    EXPECT_EQ(SSL_CTX_use_certificate(ctx.native_handle(), cert.cert.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.native_handle(), cert.key.get()), 1);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  net::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
  net::ssl::context ctx{net::ssl::context::tls_server};
  testsupport::Cert cert = testsupport::ServerCert("127.0.0.1");
};

TEST(TLSStream, WritesToAClientThatResetRaiseNoSignal) {
  // The process keeps SIGPIPE's default: a write to a connection the
  // client reset, once the reset was reported, must fail with an error and
  // not end the process.
  ServerSide server;
  net::io_context& ioc = server.ioc;
  tcp::socket client(ioc);
  client.connect(server.acceptor.local_endpoint());
  TLSSocketStream stream(server.acceptor.accept(), server.ctx);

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

class HandshakeProgress : public testing::TestWithParam<int> {};

// A client hello sent in two parts is told of once, when it is whole, and
// the client's answer to the server's messages (its key exchange and
// Finished over TLS 1.2, its Finished over TLS 1.3) once more. Each is told
// of before the server writes anything in answer: the client has nothing
// to read at the time.
TEST_P(HandshakeProgress, EachWholeMessageIsToldOfBeforeItIsAnswered) {
  ServerSide server;
  net::io_context& ioc = server.ioc;
  served::TLSClient client(server.Addr(), GetParam());
  TLSSocketStream stream(server.acceptor.accept(), server.ctx);

  int told = 0;
  bool answeredFirst = false;
  stream.OnHandshakeProgress([&] {
    ++told;
    auto unread = kernelio::UnreadBytes(client.fd());
    answeredFirst = answeredFirst || (unread && *unread > 0);
  });
  std::optional<error_code> shook;
  stream.async_handshake(net::ssl::stream_base::server, [&](error_code ec) { shook = ec; });

  std::string hello = client.Step();
  ASSERT_GT(hello.size(), 100u);
  ASSERT_TRUE(client.Send(hello.substr(0, 100)));
  ASSERT_EQ(ioc.run_one_for(std::chrono::seconds(10)), 1u);  // the first part is read
  EXPECT_EQ(told, 0);
  ASSERT_TRUE(client.Send(hello.substr(100)));
  while (told == 0 && ioc.run_one_for(std::chrono::seconds(10)) > 0) {
  }
  EXPECT_EQ(told, 1);

  std::string answer;
  while (answer.empty() && !client.done() && client.Await()) answer = client.Step();
  ASSERT_FALSE(answer.empty());
  ASSERT_TRUE(client.Send(answer));
  while (!shook && ioc.run_one_for(std::chrono::seconds(10)) > 0) {
  }
  ASSERT_TRUE(shook.has_value());
  EXPECT_FALSE(*shook) << shook->message();
  EXPECT_EQ(told, 2);
  EXPECT_FALSE(answeredFirst);
}

INSTANTIATE_TEST_SUITE_P(TLSStream, HandshakeProgress, testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) { return info.param == TLS1_2_VERSION ? "TLS12" : "TLS13"; });

}  // namespace
}  // namespace mcphttp::detail
