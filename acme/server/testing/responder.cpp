/*
 * Answers http-01 requests on a loopback socket from a single thread. The constructor binds and
 * starts the thread, which takes one connection at a time, reads the token from its request line
 * and either sends the stored answer or keeps the connection in held_. Answer and Holding are
 * called from the test's threads and share the tables with it under mu_.
 */
#include "acme/server/testing/responder.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace acmeserver::testing {

ListeningResponder::ListeningResponder(uint16_t port) {
  fd_ = fsutil::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // getsockname writes the bound address back into sa, so port_ is the real port even when 0 was
  // asked for.
  socklen_t len = sizeof sa;
  if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd_.get(), 64) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ListeningResponder::~ListeningResponder() {
  stop_ = true;
  // No thread was started if listening failed.
  if (thread_.joinable()) thread_.join();
}

// Affects later requests only; a connection already held stays unanswered.
void ListeningResponder::Answer(const std::string& token, const std::string& body) {
  std::lock_guard lock(mu_);
  answers_[token] = body;
}

// Counts all requests held since the start, as held_ never shrinks.
bool ListeningResponder::Holding(size_t n) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return held_.size() >= n; });
}

void ListeningResponder::serve() {
  while (!stop_) {
    pollfd p{fd_.get(), POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ when no one connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    fsutil::Fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;
    // One request line and header, read whole (the fetch sends them at once).
    std::string got;
    char buf[2048];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    const std::string prefix = "GET /.well-known/acme-challenge/";
    // For "GET /.well-known/acme-challenge/abc HTTP/1.1" the prefix is 32 characters and the next
    // space is at 35, which gives "abc".
    std::string token =
        got.starts_with(prefix) ? got.substr(prefix.size(), got.find(' ', prefix.size()) - prefix.size()) : "";
    std::lock_guard lock(mu_);
    if (auto it = answers_.find(token); it != answers_.end()) {
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                          "\r\nConnection: close\r\n\r\n" + it->second;
      ::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    } else {
      // Moving the descriptor out keeps the connection open after this pass.
      held_.push_back(std::move(c));
      changed_.notify_all();
    }
  }
}

}  // namespace acmeserver::testing
