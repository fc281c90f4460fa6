// A listener on 127.0.0.1 serving a plain handler on a thread of its own,
// and a client descriptor dialled to it: what the listener's own tests
// start from.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "internal/fsutil/fd.h"
#include "internal/netaddr/netaddr.h"
#include "mcp/http/handler.h"
#include "mcp/http/listener.h"
#include "mcp/http/tls.h"

namespace mcphttp::served {

using namespace std::chrono_literals;

// Asks cond every 5 ms until it holds or the time has passed; whether it
// held. For what the listener does on its own threads and shows only in
// what it holds (a descriptor budget's tokens, say).
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds within = 20s) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A point a handler's thread stops at until the test lets it go.
class Gate {
 public:
  // Marks the gate held and waits for Release.
  void Hold() {
    std::unique_lock lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  // Whether a thread came to Hold within ten seconds.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  // Lets every holder, and every later one, go on.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// Answers "/big" with 64 MiB and anything else with "ok"; "/hold" keeps
// the network thread that serves it until Release.
class Plain : public Handler {
 public:
  bool Admit(Request&, Response&) override { return true; }
  size_t BodyLimit(const Request&) const override { return 1024; }
  void Serve(Request& r, Response& w, const Later&) override {
    if (r.path == "/hold") gate_.Hold();
    w.body = r.path == "/big" ? std::string(64 << 20, 'x') : "ok";
  }
  bool WaitHeld() { return gate_.WaitHeld(); }
  void Release() { gate_.Release(); }

 private:
  Gate gate_;
};

// The listener serving a handler of type H (the listener holds it weakly),
// over TLS when given settings.
template <class H = Plain>
struct Served {
  explicit Served(Limits limits = {}, std::shared_ptr<TLSSettings> tls = nullptr) {
    l = Listener::Listen(h, "127.0.0.1:0", limits).value();
    if (tls) {
      EXPECT_FALSE(l->UseTLS(std::move(tls)));
    }
    t = std::thread([this] { (void)l->Serve(); });
  }
  ~Served() {
    (void)l->Close();
    t.join();
  }
  std::string Addr() const { return l->LocalAddr(); }
  fsutil::Fd Dial() const {
    auto hp = netaddr::SplitHostPort(l->LocalAddr()).value();
    fsutil::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
  std::shared_ptr<H> h = std::make_shared<H>();
  std::shared_ptr<Listener> l;
  std::thread t;
};

}  // namespace mcphttp::served
