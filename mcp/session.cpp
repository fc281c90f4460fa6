/*
 * Keeps the live client sessions in a locked table, passes queued messages to each session's event
 * stream and expires sessions left idle. A message enters through Offer, which wakes the stream;
 * the stream then pulls it with Take inside Next. The table's lock guards the map and the
 * last-seen times, while a session's own lock guards its queue, waker and end flag. Sessions are
 * removed under the table's lock but ended after it is released, so a waker may call back into the
 * table. Reaper::Stop has to join the expiry thread before the table is destroyed.
 */
#include "mcp/session.h"

#include <openssl/rand.h>

#include "internal/base/log.h"
#include "internal/ossl/ossl.h"

namespace mcp {

using namespace std::chrono_literals;

bool Session::Offer(std::string msg) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= kSessionQueueCap) return false;
    queue_.push_back(std::move(msg));
  }
  // The lock is released first: the waker may call Take, which locks the same non-recursive mutex.
  wake();
  return true;
}

bool Session::Take(std::string& msg) {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return false;
  msg = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void Session::End() {
  {
    std::lock_guard lock(mu_);
    // Test and set share one lock, so of two racing callers only one goes on to wake the stream.
    if (done_) return;
    done_ = true;
  }
  wake();
}

bool Session::Ended() const {
  std::lock_guard lock(mu_);
  return done_;
}

// Installing a waker does not fire it. Whatever was queued or ended earlier has to be found
// through Take and Ended.
void Session::SetWaker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

void Session::wake() {
  std::function<void()> w;
  {
    std::lock_guard lock(mu_);
    // The call runs on a copy, so a waker just replaced by SetWaker may still be called once more.
    w = waker_;
  }
  if (w) w();
}

SessionTiming DeriveSessionTiming(std::chrono::nanoseconds sessionTTL, std::chrono::nanoseconds keepAlive,
                                  int64_t maxSessions) {
  SessionTiming t{};
  t.ttl = sessionTTL > 0ns ? sessionTTL : std::chrono::nanoseconds(30min);
  t.keepAlive = keepAlive > 0ns ? keepAlive : std::chrono::nanoseconds(15s);
  // The floor is applied after the cap and so wins: a ttl of 2 s caps the keep-alive at 666 ms,
  // which the next line raises to 1 s.
  if (t.keepAlive > t.ttl / 3) t.keepAlive = t.ttl / 3;
  if (t.keepAlive < 1s) t.keepAlive = 1s;
  t.reapPeriod = t.ttl / 4;
  if (t.reapPeriod < 1s) t.reapPeriod = 1s;
  t.cap = maxSessions > 0 ? maxSessions : (maxSessions == 0 ? 256 : 0);
  return t;
}

base::Result<std::string> NewSessionID() {
  ossl::ClearErrorOnReturn clear;
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // A predictable id would let one client take over another's session:
    // no id at all is the only safe answer.
    return base::Error::New("mcp: the random source failed; no session id can be drawn");
  }
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string id = "sess-";
  id.reserve(37);
  for (size_t i = 0; i < sizeof raw; i += 3) {
    // Three bytes become four characters of six bits each: 0, 0, 1 gives "AAAB". As 24 divides by
    // 3 no padding arises, and the length is 5 + 8 * 4 = 37.
    uint32_t v = (uint32_t(raw[i]) << 16) | (uint32_t(raw[i + 1]) << 8) | raw[i + 2];
    id += alphabet[(v >> 18) & 63];
    id += alphabet[(v >> 12) & 63];
    id += alphabet[(v >> 6) & 63];
    id += alphabet[v & 63];
  }
  return id;
}

SessionTable::SessionTable(Clock now)
    : now_(now ? std::move(now) : Clock([] { return SessionClock::now(); })) {}

base::Result<std::shared_ptr<Session>> SessionTable::Mint(std::string proto, bool legacy, int64_t cap) {
  auto id = NewSessionID();
  if (!id) return id.error();
  auto s = std::make_shared<Session>(std::move(*id), std::move(proto), legacy, now_());
  std::lock_guard lock(mu_);
  // The count and the insertion share one lock, so concurrent calls cannot exceed the cap
  // together. A full table is a successful result holding null; an error means no id could be
  // drawn.
  if (cap > 0 && static_cast<int64_t>(sessions_.size()) >= cap) return std::shared_ptr<Session>();
  sessions_.emplace(s->id(), s);
  return s;
}

base::Result<std::shared_ptr<Session>> SessionTable::MintCapped(std::string proto, bool legacy,
                                                                std::string_view what,
                                                                const SessionTiming& timing) {
  // proto is copied here because the second try still needs it.
  auto s = Mint(proto, legacy, timing.cap);
  if (!s || *s) return s;
  Reap(now_(), timing.ttl);
  s = Mint(std::move(proto), legacy, timing.cap);
  if (!s || *s) return s;
  base::Logf("mcp: refusing {}, session cap {} reached", what, timing.cap);
  return s;
}

void SessionTable::Touch(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // An unknown id is ignored: a stream can still report a delivery after its session was removed.
  if (it != sessions_.end()) it->second->lastSeen_ = now_();
}

size_t SessionTable::Reap(SessionClock::time_point now, std::chrono::nanoseconds ttl) {
  std::vector<std::shared_ptr<Session>> removed;
  size_t live = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const Session& s = *it->second;
      // A legacy session lives exactly as long as its stream, and a
      // streamable one with its stream open is held by that stream: the
      // keep-alive floor of one second can equal a one-second ttl, so the
      // pings alone could not be trusted to keep such a session alive.
      bool streamOpen = s.legacy() || s.streaming.load();
      if (!streamOpen && now - s.lastSeen_ > ttl) {
        removed.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    live = sessions_.size();
  }
  for (auto& s : removed) s->End();
  if (!removed.empty()) base::Logf("mcp: reaped {} idle session(s), {} live", removed.size(), live);
  return removed.size();
}

bool SessionTable::Drop(std::string_view id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    s = std::move(it->second);
    sessions_.erase(it);
  }
  s->End();
  return true;
}

SessionTable::DropResult SessionTable::DropStream(std::string_view id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return {false, false};
    if (it->second->legacy()) return {true, true};
    s = std::move(it->second);
    sessions_.erase(it);
  }
  s->End();
  return {true, false};
}

std::shared_ptr<Session> SessionTable::Lookup(std::string_view id, bool legacy) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // An id of the other transport looks just like an unknown one, and its activity is not
  // refreshed.
  if (it == sessions_.end() || it->second->legacy() != legacy) return nullptr;
  it->second->lastSeen_ = now_();
  return it->second;
}

void SessionTable::EndAll() {
  decltype(sessions_) all;
  {
    std::lock_guard lock(mu_);
    all.swap(sessions_);
  }
  for (auto& [_, s] : all) s->End();
}

size_t SessionTable::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

bool SessionStream::Next(std::string& event) {
  std::string msg;
  if (!session_->Take(msg)) return false;
  if (session_->legacy()) {
    event = "event: message\ndata: " + msg + "\n\n";
  } else {
    // The counter is shared by reference between streams, so one stream's ids rise but may have
    // gaps. fetch_add returns the old value, hence the + 1: a counter at 0 numbers its first event
    // 1.
    uint64_t id = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
    event = "id: " + std::to_string(id) + "\nevent: message\ndata: " + msg + "\n\n";
  }
  return true;
}

void SessionStream::Finished() {
  if (session_->legacy()) {
    table_.Drop(session_->id());
  } else {
    session_->streaming.store(false);
  }
}

void Reaper::Start(SessionTable& table, SessionTiming timing) {
  std::lock_guard lock(mu_);
  if (stop_ || thread_.joinable()) return;
  thread_ = std::thread([this, &table, timing] {
    std::unique_lock lock(mu_);
    auto next = SessionClock::now() + timing.reapPeriod;
    while (!stop_) {
      if (cv_.wait_until(lock, next, [this] { return stop_; })) break;
      // Reaping happens unlocked, so Stop can set its flag during a long pass.
      lock.unlock();
      table.Reap(table.Now(), timing.ttl);
      lock.lock();
      // Counting from the previous deadline keeps the passes from drifting by the time each one
      // takes.
      next += timing.reapPeriod;
    }
  });
}

void Reaper::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // Taking the thread out under the lock leaves one caller to join it. The join itself runs
    // unlocked, because the thread needs the lock to see stop_ and leave.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

}  // namespace mcp
