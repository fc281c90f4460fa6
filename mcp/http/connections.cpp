// Which connections a listener holds open, the room it makes for new ones
// by the policy of room.h (it may hold no more: its own bound, or the
// process's descriptor budget), and the episodes of failed accepts.
#include <chrono>
#include <string>

#include "internal/base/log.h"
#include "mcp/http/net.h"

namespace mcphttp::detail {

bool ListenerImpl::Register(ConnBase* c) {
  std::string episode;
  bool admitted = true;
  {
    std::lock_guard lock(connMu_);
    if (closed_) return false;
    size_t live = conns_.size() - room_.Closing();
    if (live >= bound_) {
      // Another gives way at once, any before the new one; else the new
      // one is closed (room.h).
      if (Occupant* victim = room_.Evict(false)) {
        victim->Abort();
      } else {
        admitted = false;
      }
      if (!atBound_) {
        atBound_ = true;
        episode = fmt::format(
            "mcp: {} connections are open, the most this listener is set to allow; closing connections "
            "without an admitted request first, then the longest idle, to admit new ones",
            live);
      }
    } else if (atBound_ && live < bound_ - bound_ / 10) {
      atBound_ = false;
    }
    // The budget's episode ends once a tenth of this listener's share is
    // free again, beyond the places the episode's own closings give back
    // (kRoomBatch for each network thread at a time): those are taken again
    // at once and end nothing.
    if (budgetSpent_ && budget_->Free(use_) > budget_->Cap(use_) / 10 + kRoomBatch * loops_.size())
      budgetSpent_ = false;
    if (admitted) {
      conns_.insert(c);
      room_.Enter(c);
    }
  }
  if (!episode.empty()) base::Logf("{}", episode);
  return admitted;
}

void ListenerImpl::MakeRoom() {
  std::string episode;
  {
    std::lock_guard lock(connMu_);
    // A few at once for each network thread (room.h).
    if (closed_) return;
    for (size_t i = 0; i < kRoomBatch && room_.Closing() < kRoomBatch * loops_.size(); ++i) {
      Occupant* victim = room_.Evict(true);
      if (!victim) break;
      victim->Abort();
    }
    if (!budgetSpent_) {
      budgetSpent_ = true;
      episode = fmt::format(
          "mcp: {} connections are open and the process's descriptor budget has no more for them ({} "
          "descriptors, {} held otherwise, {} kept in reserve); closing connections without an admitted "
          "request first, then the longest idle, to admit new ones",
          conns_.size() - room_.Closing() + 1, budget_->limit(), budget_->Outside(), budget_->reserve());
    }
  }
  if (!episode.empty()) base::Logf("{}", episode);
}

void ListenerImpl::AcceptFailed(const error_code& ec) {
  bool first = false;
  {
    std::lock_guard lock(connMu_);
    first = !acceptFailing_;
    acceptFailing_ = true;
    acceptFailures_ = first ? 1 : acceptFailures_ + 1;
    lastAcceptFailure_ = std::chrono::steady_clock::now();
  }
  if (!first) return;
  base::Logf("mcp: accept error: {}; retrying with a growing pause, up to a second",
             base::Error::FromErrno(ec.value()).Text());
  // The end is watched from the first loop, whichever loop failed.
  net::post(loops_[0]->ioc, [this] { watchAcceptQuiet(); });
}

void ListenerImpl::watchAcceptQuiet() {
  std::chrono::steady_clock::time_point quietAt;
  uint64_t count = 0;
  {
    std::lock_guard lock(connMu_);
    quietAt = lastAcceptFailure_ + kAcceptQuiet;
    if (std::chrono::steady_clock::now() >= quietAt) {
      acceptFailing_ = false;
      count = acceptFailures_;
    }
  }
  if (count > 0) {
    base::Logf("mcp: accepting again after {} failed accepts", count);
    return;
  }
  // The timer's handler borrows the listener, as the accept chain does.
  acceptQuiet_->expires_at(quietAt);
  acceptQuiet_->async_wait([this](error_code ec) {
    if (!ec) watchAcceptQuiet();
  });
}

bool ListenerImpl::RoomToAccept() {
  std::lock_guard lock(connMu_);
  return conns_.size() < HeldAtMost(bound_, reserve_);
}

void ListenerImpl::Unregister(ConnBase* c) {
  std::lock_guard lock(connMu_);
  if (conns_.erase(c) == 0) return;
  room_.Leave(c);
}

void ListenerImpl::Note(ConnBase* c, Event e) {
  std::lock_guard lock(connMu_);
  if (conns_.count(c)) room_.Hear(c, e);
}

}  // namespace mcphttp::detail
