/*
 * Serves a handler over plain HTTP on a free port of 127.0.0.1. One thread accepts connections and
 * starts a thread for each, which turns requests into HTTPRequest values, calls the handler and
 * writes its answers until the connection ends. The mutex guards the list of threads and the set
 * of open sockets, which the destructor uses to wake and join them all.
 */
#include "acme/server/testing/loopback.h"

#include <mutex>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>

namespace acmeserver::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Loopback::impl {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  std::mutex mu;
  std::vector<std::thread> conns;
  std::set<int> open;  // sockets of connections still being served
  std::atomic<bool> stopping{false};

  // Runs on the connection's own thread, so the handler may be called from several threads at
  // once.
  void serve(tcp::socket& sock) {
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    std::string remote = "127.0.0.1:" + std::to_string(sock.remote_endpoint(ec).port());
    for (;;) {
      http::request_parser<http::string_body> parser;
      // A body of kMaxBody + 1 bytes still reaches the handler whole; a longer one stops the read
      // and is passed on with bodyTooLarge set.
      parser.body_limit(kMaxBody + 1);
      http::read(sock, buf, parser, ec);
      bool tooLarge = ec == http::error::body_limit;
      if (ec && !tooLarge) return;
      auto& m = parser.get();
      HTTPRequest r;
      r.method = std::string(m.method_string());
      r.target = std::string(m.target());
      for (const auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = std::move(m.body());
      r.bodyTooLarge = tooLarge;
      r.remoteAddr = remote;
      HTTPResponse w = handler(r);
      http::response<http::string_body> res{static_cast<http::status>(w.status), m.version()};
      // Unlike set, insert keeps repeated headers of the same name.
      for (const auto& [k, v] : w.headers) res.insert(k, v);
      bool head = r.method == "HEAD";
      res.body() = std::move(w.body);
      // After an oversized body the unread rest is still in the stream and would be taken for the
      // next request, so the connection must end.
      res.keep_alive(!tooLarge && m.keep_alive());
      // HEAD reports the length the body would have had, so it is set before the body is cleared,
      // and only the header is written.
      if (head) {
        res.content_length(res.body().size());
        res.body().clear();
        http::response_serializer<http::string_body> sr{res};
        sr.split(true);
        http::write_header(sock, sr, ec);
      } else {
        res.prepare_payload();
        http::write(sock, res, ec);
      }
      if (ec || tooLarge || !res.keep_alive()) return;
    }
  }
};

Loopback::Loopback(Handler h) : impl_(std::make_unique<impl>()) {
  impl_->handler = std::move(h);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([p = impl_.get()] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(p->io);
      p->acceptor.accept(sock, ec);
      // Checked before ec, because the destructor's shutdown makes accept fail and a plain retry
      // would loop forever.
      if (p->stopping) return;
      if (ec) continue;
      std::lock_guard lock(p->mu);
      int fd = sock.native_handle();
      p->open.insert(fd);
      p->conns.emplace_back([p, fd, s = std::move(sock)]() mutable {
        p->serve(s);
        // Forgotten before it is closed, so the number is never shut down
        // once the system may have given it to another descriptor.
        std::lock_guard l(p->mu);
        p->open.erase(fd);
      });
    }
  });
}

Loopback::~Loopback() {
  impl_->stopping = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Once this thread is joined no connection can be added, so the sets handled below are complete.
  impl_->acceptThread.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
    // The threads are joined outside the lock, as each takes mu to erase its socket before it
    // ends.
    conns.swap(impl_->conns);
  }
  for (auto& t : conns) t.join();
}

}  // namespace acmeserver::testing
