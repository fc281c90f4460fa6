#include "mcp/http/room.h"

#include <initializer_list>

namespace mcphttp::detail {

namespace {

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

void Room::Enter(Occupant* c) {
  c->stage_ = Stage::kSilent;
  place(c, Line::kSilent);
}

void Room::Hear(Occupant* c, Event e) {
  const Step step = StepOf(e);
  const Stage was = c->stage_;
  c->stage_ = Advance(was, step.reaches);
  if (!step.progress && c->stage_ == was) return;
  place(c, LineOf(c->stage_, step.does));
}

void Room::Leave(Occupant* c) {
  unlink(c);
  if (c->stage_ == Stage::kAborted) --closing_;
}

// Each move is the connection's progress: it goes to the end of its line,
// unless it stays silent, where it keeps the place it was accepted at.
void Room::place(Occupant* c, Line to) {
  if (to == Line::kSilent && c->line_ == Line::kSilent) return;
  unlink(c);
  if (to == Line::kNone) return;
  c->movedAt_ = Clock::now();
  push(c, to);
}

void Room::push(Occupant* c, Line to) {
  Queue& q = lines_[static_cast<size_t>(to)];
  c->line_ = to;
  c->prev_ = q.tail;
  c->next_ = nullptr;
  if (q.tail) {
    q.tail->next_ = c;
  } else {
    q.head = c;
  }
  q.tail = c;
}

void Room::unlink(Occupant* c) {
  if (c->line_ == Line::kNone) return;
  Queue& q = lines_[static_cast<size_t>(c->line_)];
  if (c->prev_) {
    c->prev_->next_ = c->next_;
  } else {
    q.head = c->next_;
  }
  if (c->next_) {
    c->next_->prev_ = c->prev_;
  } else {
    q.tail = c->prev_;
  }
  c->prev_ = c->next_ = nullptr;
  c->line_ = Line::kNone;
}

// A client whose bytes wait unread has sent something: its network thread,
// busy, has not got to them yet. It goes to its line's end, as after any
// progress, and the next is looked at.
Occupant* Room::overdue(Line l, Clock::time_point now, Clock::time_point before) {
  Clock::duration span = l == Line::kSilent ? Clock::duration(kFresh) : Clock::duration(kHandshakeTurn);
  for (int looked = 0; looked < kLookFurther; ++looked) {
    Occupant* c = head(l);
    if (!c || now - c->movedAt_ < span || c->movedAt_ >= before) return nullptr;
    if (!c->Unread()) return c;
    unlink(c);
    c->movedAt_ = now;
    push(c, l);
  }
  return nullptr;
}

Occupant* Room::Evict(bool spareFresh) {
  auto now = Clock::now();
  Occupant* c = head(Line::kRefused);
  if (!c) {
    // The one longest without progress: an outsider since its last step,
    // a client silent since the accept, a handshake since its client's
    // last message.
    c = head(Line::kOutsiders);
    for (Line l : {Line::kSilent, Line::kHandshakes}) {
      if (Occupant* o = overdue(l, now, c ? c->movedAt_ : Clock::time_point::max())) c = o;
    }
  }
  Occupant* silent = head(Line::kSilent);
  Occupant* shake = head(Line::kHandshakes);
  if (!c && (shake || silent)) {
    // None refused, no outsider, none overdue: a handshake that goes on,
    // then one silent for less than kFresh. While there is any, spared or
    // not, no vouched connection goes.
    if (spareFresh) return nullptr;
    c = shake ? shake : silent;
  }
  if (!c) c = head(Line::kVouchedIdle);
  if (!c) return nullptr;
  unlink(c);
  c->stage_ = Stage::kAborted;
  ++closing_;
  return c;
}

}  // namespace mcphttp::detail
