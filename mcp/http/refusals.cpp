/*
 * Turns each failed handshake into a key of host, side and reason, and looks it up under the mutex
 * to decide between silence, its own line and the flood line. The line is written after the lock
 * is released, so a slow logger holds up no other handshake's lookup.
 */
#include "mcp/http/refusals.h"

#include "internal/base/log.h"
#include "internal/netaddr/netaddr.h"

namespace mcphttp {

RefusalLog::RefusalLog(Clock now, Logf log) : now_(std::move(now)), log_(std::move(log)) {
  // Calling an empty std::function throws, so both get a default here.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  if (!log_) log_ = [](const std::string& line) { base::Log(line); };
}

void RefusalLog::Note(std::string_view remote, std::string_view reason, bool byClient) {
  // A client's every connection comes from another port: the episode is
  // the host's.
  auto hp = netaddr::SplitHostPort(remote);
  std::string key = hp ? hp->host : std::string(remote);
  key += byClient ? "\nclient\n" : "\nserver\n";
  key += reason;
  auto now = now_();
  std::string line;
  {
    std::lock_guard lock(mu_);
    if (auto it = seen_.find(key); it != seen_.end()) {
      bool quiet = now - it->second >= kRefusalQuiet;
      // Renewed even when nothing is logged: a failure every 50 seconds stays silent however long
      // it lasts.
      it->second = now;
      if (!quiet) return;
    } else {
      if (seen_.size() >= kMaxRefusalKinds) {
        // Expired entries are dropped only when the map is full; until then the age test above
        // handles them.
        std::erase_if(seen_, [&](const auto& e) { return now - e.second >= kRefusalQuiet; });
      }
      if (seen_.size() >= kMaxRefusalKinds) {
        // New failures are not stored while full, so the map stays bounded.
        if (flooded_) return;
        flooded_ = true;
        line = fmt::format(
            "mcp: TLS handshakes failed in more than {} different ways (peer and reason) within {} seconds; "
            "the new ones are not logged until the old ones stop",
            kMaxRefusalKinds, kRefusalQuiet.count());
      } else {
        flooded_ = false;
        seen_.emplace(std::move(key), now);
      }
    }
  }
  if (line.empty()) {
    line = byClient ? fmt::format("mcp: the TLS handshake of {} was ended by the client: {}", remote, reason)
                    : fmt::format("mcp: refused the TLS handshake of {}: {}", remote, reason);
  }
  log_(line);
}

}  // namespace mcphttp
