// Internal to the listener: when a connection is closed to make room for a
// new one (the listener may hold no more: its own bound, or the process's
// descriptor budget spent), how many at a time, and which one. This is the
// one place that policy is written down: the rules and their numbers are
// here and in room.cpp beside it, and the listener (connections.cpp,
// listener.cpp) only applies them. room_test.cpp shows the order at work.
//
// When room is made:
//  - at the listener's own bound (its setting, else the budget's limit), a
//    new connection is let in only if another gives way to it at once; it
//    is the freshest, so any other that may give way goes before it
//    (Evict(false)), and when none may, the new one is closed;
//  - with the budget spent, a connection waiting in the system's queue has
//    others closed for it, up to kRoomBatch at a time and no more than
//    kRoomBatch closing for each network thread (Evict(true)); its network
//    thread looks for a place again after kRoomRetry;
//  - a connection closed to make room holds its descriptor until it is
//    gone: meanwhile the listener holds up to HeldAtMost connections, the
//    closing ones among them, and past that new ones wait in the system's
//    queue, not refused, looked at again after kRoomRetry.
//
// Each connection has a stage, how far its client has come, which only
// ever moves forward:
//   silent       nothing heard since the accept (no request, or over TLS
//                no client hello);
//   handshaking  its TLS handshake read a message of the client's: from
//                then on the client answers in turn, up to its request;
//   outsider     a request begun, read or served without a credential;
//   refused      admission refused a request, and the answer ends the
//                connection;
//   vouched      a request on it was admitted with a credential (a token,
//                or a client certificate that admits by itself);
//   aborted      closed to make room; nothing more happens to it here.
// And it is doing one thing: idle (in its handshake, waiting for a request,
// or reading its header), working (reading a request's body, or writing
// its answer) or held (a handler serves its request on a thread of its
// own, or an event stream is open). What happens on the connection (an
// Event) moves it on (StepOf), and its stage and what it does say in which
// line it waits to give way, if in any (LineOf).
//
// Connections give way in this order:
//  1. the refused ones: their answer ends them anyway;
//  2. of the others without a credential, the one longest without
//     progress, idle or working: an outsider since its first request
//     began, or since a request was read or an answer went out; a silent
//     one since its accept, once that is kFresh old; a handshake since its
//     client's last message (up to its request, once through), once that
//     is kHandshakeTurn old (both in room.cpp). A client whose bytes wait
//     unread is not silent, nor is its handshake standing still;
//  3. a handshake that goes on, then a connection silent for less than
//     kFresh; but never for a connection still waiting to be accepted
//     (each may be a token holder's about to send its request), and while
//     there are any, none of the next;
//  4. the vouched idle ones, the longest idle first.
// A vouched connection that is working, and a held one, never give way: a
// token holder's request in progress is always served.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace mcphttp::detail {

// Connections closed to make room at a time, and at most closing for each
// network thread while they go: each waiting loop accepts as many as come
// free, one after another, and a token holder queued behind a crowd of
// outsiders is reached sooner than one close at a time would reach it.
inline constexpr size_t kRoomBatch = 4;

// How soon a network thread that found no place for a new connection looks
// again while the closing ones give their descriptors back: short, as the
// client waiting in the system's queue waits that much longer.
inline constexpr std::chrono::milliseconds kRoomRetry{2};

// The connections a listener holds at most, those closing to make room
// included: its bound, and beyond it half the budget's reserve, so that
// the closing ones never take more than half of what is kept for the rest
// of the process.
constexpr size_t HeldAtMost(size_t bound, size_t reserve) { return bound + reserve / 2; }

// How far a connection's client has come, in the order of the stages.
enum class Stage : uint8_t { kSilent, kHandshaking, kOutsider, kRefused, kVouched, kAborted };

// What a connection is doing.
enum class Activity : uint8_t { kIdle, kWorking, kHeld };

// What happens on a connection, as the room is told.
enum class Event : uint8_t {
  kWaiting,  // it waits for its next request
  kStepped,  // its handshake read a message of the client's
  kBegun,    // part of a request came, and the rest of its header is awaited
  kWorking,  // a request's header is read: its body is read, or its answer written
  kHeld,     // a handler serves its request on a thread of its own, or an event stream is open
  kRefused,  // admission refused its request; the answer ends the connection
  kVouched,  // a request was admitted with a credential: vouched for, and working
};

// Where an event takes a connection: the stage it reaches (the one it is
// at when that is further), what it does from then on, and whether the
// event is progress when the stage stays as it was. A request's header
// that comes in pieces is news once, as its client stops being silent.
struct Step {
  Stage reaches;
  Activity does;
  bool progress;
};

constexpr Step StepOf(Event e) {
  switch (e) {
    case Event::kWaiting:  // the stage stays as it is
      return {Stage::kSilent, Activity::kIdle, true};
    case Event::kStepped:
      return {Stage::kHandshaking, Activity::kIdle, true};
    case Event::kBegun:
      return {Stage::kOutsider, Activity::kIdle, false};
    case Event::kWorking:
      return {Stage::kOutsider, Activity::kWorking, true};
    case Event::kHeld:
      return {Stage::kOutsider, Activity::kHeld, true};
    case Event::kRefused:
      return {Stage::kRefused, Activity::kWorking, true};
    case Event::kVouched:
      return {Stage::kVouched, Activity::kWorking, true};
  }
  return {Stage::kSilent, Activity::kIdle, true};
}

// A stage only moves forward: reaching one behind it changes nothing.
constexpr Stage Advance(Stage at, Stage reaches) { return at < reaches ? reaches : at; }

// The lines connections wait in to give way, each in its own order;
// kNone: it does not give way.
enum class Line : uint8_t { kRefused, kSilent, kHandshakes, kOutsiders, kVouchedIdle, kNone };

constexpr Line LineOf(Stage s, Activity a) {
  if (a == Activity::kHeld) return Line::kNone;
  switch (s) {
    case Stage::kSilent:
      return Line::kSilent;
    case Stage::kHandshaking:
      return Line::kHandshakes;
    case Stage::kOutsider:
      return Line::kOutsiders;
    case Stage::kRefused:
      return Line::kRefused;
    case Stage::kVouched:
      return a == Activity::kIdle ? Line::kVouchedIdle : Line::kNone;
    case Stage::kAborted:
      return Line::kNone;
  }
  return Line::kNone;
}

// A connection as the room sees it: its client may have sent bytes not read
// yet, and it can be ended at once. Its place in the room is the room's,
// under the lock that guards the room.
class Occupant {
 public:
  virtual ~Occupant() = default;
  // Shuts the connection's socket down in both directions; its pending
  // operations fail and the connection ends itself. Any thread, while it is
  // in the room.
  virtual void Abort() = 0;
  // Whether its client sent bytes that are not read yet. Like Abort.
  virtual bool Unread() const = 0;

 private:
  friend class Room;
  Occupant* prev_ = nullptr;
  Occupant* next_ = nullptr;
  Line line_ = Line::kNone;
  Stage stage_ = Stage::kSilent;
  // When it last moved in its line: its last progress, or, silent, its
  // accept.
  std::chrono::steady_clock::time_point movedAt_;
};

// The connections of one listener that may give way, in their lines. Not
// locked: its owner guards it.
class Room {
 public:
  // A connection just accepted: silent, and idle.
  void Enter(Occupant* c);
  // What happened on it: it moves on and, on progress, goes to the end of
  // its line (a silent one keeps the place of its accept).
  void Hear(Occupant* c, Event e);
  // It is gone.
  void Leave(Occupant* c);
  // The next connection to close, taken out of its line and aborted, or
  // null when none may go. spareFresh: a connection waits to be accepted,
  // so neither a handshake that goes on nor one silent for less than kFresh
  // goes (at the connection bound, the one being registered is the
  // freshest, and any other goes before it).
  Occupant* Evict(bool spareFresh);
  // Connections closed to make room that have not left yet.
  size_t Closing() const { return closing_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Queue {
    Occupant* head = nullptr;
    Occupant* tail = nullptr;
  };
  void place(Occupant* c, Line to);
  void push(Occupant* c, Line to);
  void unlink(Occupant* c);
  Occupant* head(Line l) const { return lines_[static_cast<size_t>(l)].head; }
  // The head of the silent ones or of the handshakes when it is overdue and
  // moved before `before`, else null.
  Occupant* overdue(Line l, Clock::time_point now, Clock::time_point before);

  Queue lines_[static_cast<size_t>(Line::kNone)];
  size_t closing_ = 0;
};

}  // namespace mcphttp::detail
