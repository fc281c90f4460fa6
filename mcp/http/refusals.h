// Failed TLS handshakes in the log: each peer's failure for one reason is
// logged once per episode, which lasts while the same failure comes back
// within a minute of the last. A client retrying with a revoked certificate
// every few seconds leaves one line, not one a handshake; a peer that stops
// and comes back later gets a line again.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace mcphttp {

// How long a failure must stay away before its episode is over.
inline constexpr std::chrono::seconds kRefusalQuiet{60};
// The most different failures (peer and reason) remembered at once; past
// them a flood of new ones is told of by one line.
inline constexpr size_t kMaxRefusalKinds = 256;

class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Logf = std::function<void(const std::string& line)>;

  // now and log replace the steady clock and the program's logger (tests).
  explicit RefusalLog(Clock now = {}, Logf log = {});

  // The handshake of remote ("host:port") failed for reason: refused by
  // this server, or ended by the client's own alert (byClient).
  void Note(std::string_view remote, std::string_view reason, bool byClient);

 private:
  Clock now_;
  Logf log_;
  std::mutex mu_;  // guards what follows
  // Host, who ended it and the reason, to when it was last seen.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> seen_;
  bool flooded_ = false;
};

}  // namespace mcphttp
