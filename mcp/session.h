// Per-client sessions of both transports: the record, its id, the table the
// server keeps them in, idle expiry, the reaper task, and a session's event
// stream as the listener serves it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "mcp/http/message.h"

namespace mcp {

using SessionClock = std::chrono::steady_clock;

// Messages waiting for a session's event stream; more are dropped.
inline constexpr size_t kSessionQueueCap = 32;

class Session {
 public:
  Session(std::string id, std::string proto, bool legacy, SessionClock::time_point now)
      : id_(std::move(id)), proto_(std::move(proto)), legacy_(legacy), lastSeen_(now) {}

  const std::string& id() const { return id_; }
  const std::string& proto() const { return proto_; }
  bool legacy() const { return legacy_; }

  // Queues a message for the stream without waiting; false when the queue
  // is full (the message is dropped).
  bool Offer(std::string msg);
  // Takes the oldest queued message; false when there is none.
  bool Take(std::string& msg);

  // Signals the session's end (the first call only); a stream serving the
  // session finishes.
  void End();
  bool Ended() const;

  // The stream reading the queue is told through this of every Offer and of
  // the end. It must not block; it is called without the session's lock.
  void SetWaker(std::function<void()> waker);

  // A streamable event stream is open on the session; claimed by
  // compare-and-set.
  std::atomic<bool> streaming{false};

 private:
  friend class SessionTable;
  void wake();

  const std::string id_;
  const std::string proto_;
  const bool legacy_;
  SessionClock::time_point lastSeen_;  // guarded by the table's lock

  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  std::function<void()> waker_;
  bool done_ = false;
};

// The timing and the cap, derived from the server's settings.
struct SessionTiming {
  std::chrono::nanoseconds ttl;
  std::chrono::nanoseconds keepAlive;
  std::chrono::nanoseconds reapPeriod;
  int64_t cap;  // 0: no cap
};

// ttl: 30 minutes unless set above 0. keep-alive: 15 seconds unless set,
// at most a third of the ttl, never under a second. cap: 256 for 0, none
// for a negative value. Reaper period: a quarter of the ttl, at least a
// second.
SessionTiming DeriveSessionTiming(std::chrono::nanoseconds sessionTTL, std::chrono::nanoseconds keepAlive,
                                  int64_t maxSessions);

// "sess-" and 24 random bytes in unpadded URL-safe base64 (37 characters).
base::Result<std::string> NewSessionID();

class SessionTable {
 public:
  using Clock = std::function<SessionClock::time_point()>;
  // now stamps creation and activity; empty is the steady clock.
  explicit SessionTable(Clock now = {});
  SessionClock::time_point Now() const { return now_(); }

  // Creates a session unless the cap (when above 0) is reached: then none.
  base::Result<std::shared_ptr<Session>> Mint(std::string proto, bool legacy, int64_t cap);
  // Mint; at the cap, one expiry pass and one more try; then the refusal is
  // logged naming `what` and none is returned.
  base::Result<std::shared_ptr<Session>> MintCapped(std::string proto, bool legacy, std::string_view what,
                                                    const SessionTiming& timing);

  void Touch(std::string_view id);
  // Removes the sessions idle longer than ttl, ends them and logs the count.
  // A session whose event stream is open is never removed: its stream ends
  // it when the client goes or stops reading.
  size_t Reap(SessionClock::time_point now, std::chrono::nanoseconds ttl);
  // Removes and ends the session (the end of a legacy stream).
  bool Drop(std::string_view id);
  struct DropResult {
    bool found;
    bool legacy;
  };
  // Removes a streamable session; a legacy one is found but kept.
  DropResult DropStream(std::string_view id);
  // The live session of that transport, its activity refreshed; or none.
  std::shared_ptr<Session> Lookup(std::string_view id, bool legacy);
  // Removes every session and ends each (shutdown).
  void EndAll();
  size_t Size() const;

 private:
  const Clock now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>, base::TextHash, std::equal_to<>> sessions_;
};

// A session's event stream: each queued message framed as a message event
// (numbered from seq on the streamable transport), the session's activity
// refreshed by every write, and the end of the stream either releasing the
// streamable session's one stream or, for a legacy session, which lives
// exactly as long as its stream, dropping the session. The table and seq
// outlive every stream.
class SessionStream final : public mcphttp::EventSource {
 public:
  SessionStream(SessionTable& table, std::shared_ptr<Session> session, std::string first,
                std::atomic<uint64_t>& seq, std::chrono::nanoseconds keepAlive)
      : table_(table),
        session_(std::move(session)),
        first_(std::move(first)),
        seq_(seq),
        keepAlive_(keepAlive) {}

  std::string First() override { return std::move(first_); }
  bool Next(std::string& event) override;
  bool Ended() const override { return session_->Ended(); }
  void SetWaker(std::function<void()> waker) override { session_->SetWaker(std::move(waker)); }
  void Delivered() override { table_.Touch(session_->id()); }
  void Finished() override;
  std::chrono::nanoseconds KeepAlive() const override { return keepAlive_; }

 private:
  SessionTable& table_;
  std::shared_ptr<Session> session_;
  std::string first_;
  std::atomic<uint64_t>& seq_;
  std::chrono::nanoseconds keepAlive_;
};

// The task that runs expiry passes at a fixed period until stopped.
class Reaper {
 public:
  ~Reaper() { Stop(); }
  void Start(SessionTable& table, SessionTiming timing);
  // Stops the task and waits for it; later calls do nothing.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mcp
