// Which connections a listener holds open, which it closes to make room for
// new ones when it may hold no more (its own bound, or the process's
// descriptor budget), and the episodes of failed accepts.
#include <chrono>
#include <string>

#include "internal/base/log.h"
#include "mcp/http/net.h"

namespace mcphttp::detail {

namespace {

// Connections MakeRoom closes at a time, and at most for each network
// thread while they go.
constexpr size_t kRoomBatch = 4;
// A connection just accepted is not closed to make room for one waiting to
// be accepted until this long after, unless its client sent something (its
// request, or over TLS its client hello): long enough for a client to send
// what it connected for, and short: while every outsider is this fresh
// none is closed, so a crowd that sends nothing moves through the system's
// queue (a token holder behind it) only a pool's worth per span.
constexpr std::chrono::milliseconds kFresh{20};
// A handshake whose client sent its client hello is not closed to make
// room for one waiting to be accepted while the client keeps answering
// within this of its last message: the next message of the handshake, or,
// through it, its request. A round trip, the client's own work (a client
// busy with others as well), and the server's loop getting to its answer
// when busy. Closed, it would have cost its work for nothing, and a new
// connection in its place costs the same again.
constexpr std::chrono::milliseconds kHandshakeTurn{250};
// How many overdue connections are looked at, at most, for bytes their
// client sent that a busy network thread has not read yet.
constexpr int kLookFurther = 8;

}  // namespace

bool ListenerImpl::Register(ConnBase* c) {
  std::string episode;
  bool admitted = true;
  {
    std::lock_guard lock(connMu_);
    if (closed_) return false;
    size_t live = conns_.size() - aborting_;
    if (live >= bound_) {
      // Room is made by closing another connection; when none may be
      // closed, the new connection is the one closed.
      // The new connection is the freshest: any other goes before it.
      if (ConnBase* victim = takeVictim(false)) {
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
      place(c, State::kIdle);
    }
  }
  if (!episode.empty()) base::Logf("{}", episode);
  return admitted;
}

void ListenerImpl::MakeRoom() {
  std::string episode;
  {
    std::lock_guard lock(connMu_);
    // A few connections closed at once for each network thread: each loop
    // that waits accepts as many as come free, one after another, and a
    // token holder queued behind a crowd of outsiders is reached sooner.
    if (closed_) return;
    for (size_t i = 0; i < kRoomBatch && aborting_ < kRoomBatch * loops_.size(); ++i) {
      ConnBase* victim = takeVictim(true);
      if (!victim) break;
      victim->Abort();
    }
    if (!budgetSpent_) {
      budgetSpent_ = true;
      episode = fmt::format(
          "mcp: {} connections are open and the process's descriptor budget has no more for them ({} "
          "descriptors, {} held otherwise, {} kept in reserve); closing connections without an admitted "
          "request first, then the longest idle, to admit new ones",
          conns_.size() - aborting_ + 1, budget_->limit(), budget_->Outside(), budget_->reserve());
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
  return conns_.size() < bound_ + reserve_ / 2;
}

void ListenerImpl::Unregister(ConnBase* c) {
  std::lock_guard lock(connMu_);
  if (conns_.erase(c) == 0) return;
  unlink(c);
  if (c->aborted_) --aborting_;
}

void ListenerImpl::SetIdle(ConnBase* c) {
  std::lock_guard lock(connMu_);
  if (conns_.count(c)) place(c, State::kIdle);
}

void ListenerImpl::SetWorking(ConnBase* c) {
  std::lock_guard lock(connMu_);
  if (conns_.count(c)) place(c, State::kWorking);
}

void ListenerImpl::SetHeld(ConnBase* c) {
  std::lock_guard lock(connMu_);
  if (conns_.count(c)) place(c, State::kHeld);
}

// Vouched for as its request was admitted: it is working on that request.
void ListenerImpl::Vouch(ConnBase* c) { mark(c, &ConnBase::vouched_, State::kWorking); }

void ListenerImpl::Stepped(ConnBase* c) { mark(c, &ConnBase::stepped_, State::kIdle); }

void ListenerImpl::Spoke(ConnBase* c) { mark(c, &ConnBase::spoke_, State::kIdle); }

void ListenerImpl::Refused(ConnBase* c) { mark(c, &ConnBase::refused_, State::kWorking); }

void ListenerImpl::mark(ConnBase* c, bool ConnBase::*what, State s) {
  std::lock_guard lock(connMu_);
  if (!conns_.count(c)) return;
  c->*what = true;
  place(c, s);
}

// Each call is the connection's progress: it goes to the end of its list,
// unless it stays silent, where it keeps the place it was accepted at.
void ListenerImpl::place(ConnBase* c, State s) {
  if (s != State::kIdle) c->spoke_ = true;
  ListId to = listFor(*c, s);
  if (to == kSilent && c->list_ == kSilent) return;
  unlink(c);
  if (to == kLists) return;
  // Only outsiders are chosen among by how long they stood still.
  if (to != kRefused && to != kVouchedIdle) c->movedAt_ = Clock::now();
  push(c, to);
}

// kLists: none, it may not be closed to make room.
ListenerImpl::ListId ListenerImpl::listFor(const ConnBase& c, State s) {
  if (c.aborted_ || s == State::kHeld) return kLists;
  if (c.vouched_) return s == State::kIdle ? kVouchedIdle : kLists;
  if (c.refused_) return kRefused;
  if (c.spoke_) return kOutsiders;
  return c.stepped_ ? kHandshakes : kSilent;
}

void ListenerImpl::push(ConnBase* c, ListId id) {
  List& l = lists_[id];
  c->list_ = id;
  c->prev_ = l.tail;
  c->next_ = nullptr;
  if (l.tail) {
    l.tail->next_ = c;
  } else {
    l.head = c;
  }
  l.tail = c;
}

void ListenerImpl::unlink(ConnBase* c) {
  if (c->list_ < 0) return;
  List& l = lists_[c->list_];
  if (c->prev_) {
    c->prev_->next_ = c->next_;
  } else {
    l.head = c->next_;
  }
  if (c->next_) {
    c->next_->prev_ = c->prev_;
  } else {
    l.tail = c->prev_;
  }
  c->prev_ = c->next_ = nullptr;
  c->list_ = -1;
}

// A client whose bytes wait unread has sent something: its network thread,
// busy, has not got to them yet. It goes to its list's end, as after any
// progress, and the next is looked at.
ConnBase* ListenerImpl::overdue(ListId id, Clock::time_point now, Clock::time_point before) {
  Clock::duration span = id == kSilent ? Clock::duration(kFresh) : Clock::duration(kHandshakeTurn);
  for (int looked = 0; looked < kLookFurther; ++looked) {
    ConnBase* c = lists_[id].head;
    if (!c || now - c->movedAt_ < span || c->movedAt_ >= before) return nullptr;
    if (!c->Unread()) return c;
    unlink(c);
    c->movedAt_ = now;
    push(c, id);
  }
  return nullptr;
}

ConnBase* ListenerImpl::takeVictim(bool spareFresh) {
  auto now = Clock::now();
  ConnBase* c = lists_[kRefused].head;
  if (!c) {
    // The one longest without progress: an outsider since its last step,
    // a client silent since the accept, a handshake since its client's
    // last message.
    c = lists_[kOutsiders].head;
    for (ListId id : {kSilent, kHandshakes}) {
      if (ConnBase* o = overdue(id, now, c ? c->movedAt_ : Clock::time_point::max())) c = o;
    }
  }
  ConnBase* silent = lists_[kSilent].head;
  ConnBase* shake = lists_[kHandshakes].head;
  if (!c && (shake || silent)) {
    // While there are outsiders, spared or not, none of the rest goes.
    if (spareFresh) return nullptr;
    c = shake ? shake : silent;
  }
  if (!c) c = lists_[kVouchedIdle].head;
  if (!c) return nullptr;
  unlink(c);
  c->aborted_ = true;
  ++aborting_;
  return c;
}

}  // namespace mcphttp::detail
