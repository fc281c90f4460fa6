// The audit trail: one JSON line per tool call, each chained to the line
// before by a SHA-256 hash, so a changed or removed line breaks the chain.
// Beside the trail lives a key file (the trail's path plus ".key", 32 random
// bytes) that keys the HMAC digest of each call's arguments. One process at a
// time holds the trail, through an exclusive flock on the open file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/types.h"
#include "audit/resource/ref.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/fsutil/fd.h"
#include "internal/jsonio/describe.h"
#include "internal/ossl/digest.h"

namespace audit {

// The outcome of a call, as the line writes it.
using Result = std::string;
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kFailure = "failure";
inline constexpr std::string_view kDenied = "denied";

// A JSON object of the trail (before, after): members in ascending byte order.
using Object = std::map<std::string, boost::json::value>;

// Who called. This program fills apiKeyId, serviceName and sourceIp.
struct Actor {
  std::string userId;
  std::string apiKeyId;
  std::string serviceName;
  std::string sourceIp;
  std::string userAgent;

  static constexpr auto json_fields() {
    using jsonio::F;
    using jsonio::kSkipEmpty;
    return std::tuple{F("userId", &Actor::userId, kSkipEmpty), F("apiKeyId", &Actor::apiKeyId, kSkipEmpty),
                      F("serviceName", &Actor::serviceName, kSkipEmpty),
                      F("sourceIp", &Actor::sourceIp, kSkipEmpty),
                      F("userAgent", &Actor::userAgent, kSkipEmpty)};
  }
};

// One line of the trail. The member order below is the line's byte order,
// which the hash chain covers: do not reorder.
struct Entry {
  types::ID id;
  types::EpochMs tsEpochMs = 0;
  types::EpochMs recordedEpochMs = 0;
  Actor actor;
  std::string action;
  resource::Ref target;
  Result result;
  Object before;
  Object after;
  std::string prevEntryHash;
  std::string entryHash;
  std::string signatureKey;
  types::EpochMs retentionUntil = 0;
  bool legalHold = false;
  std::string why;
  std::string where;

  // Chains the entry to prev: sets prevEntryHash to prev and entryHash to the
  // lower-case hex SHA-256 of prev followed by the line's JSON without
  // entryHash.
  base::Error ComputeHash(std::string_view prev);

  static constexpr auto json_fields() {
    using E = Entry;
    using jsonio::F;
    using jsonio::kSkipEmpty;
    return std::tuple{F("id", &E::id),
                      F("tsEpochMs", &E::tsEpochMs),
                      F("recordedEpochMs", &E::recordedEpochMs),
                      F("actor", &E::actor),
                      F("action", &E::action),
                      F("target", &E::target),
                      F("result", &E::result),
                      F("before", &E::before, kSkipEmpty),
                      F("after", &E::after, kSkipEmpty),
                      F("prevEntryHash", &E::prevEntryHash, kSkipEmpty),
                      F("entryHash", &E::entryHash, kSkipEmpty),
                      F("signatureKey", &E::signatureKey, kSkipEmpty),
                      F("retentionUntil", &E::retentionUntil, kSkipEmpty),
                      F("legalHold", &E::legalHold),
                      F("why", &E::why, kSkipEmpty),
                      F("where", &E::where, kSkipEmpty)};
  }
};

// A new entry with a fresh id and the current time, the given action, target
// and result, and everything else empty.
Entry New(std::string action, resource::Ref target, Result result);

// The largest line, newline included.
inline constexpr size_t kMaxLine = 1 << 20;
// The most bytes one batch gathers (a single longer line still goes alone),
// so memory stays bounded however many calls wait on the disk at once.
inline constexpr size_t kMaxBatch = 4 * kMaxLine;

// The open trail. Write, Submit and Close may be called from any thread.
//
// Writes commit in groups: a write that arrives while the trail is being
// flushed chains its line to the last one taken and joins the next batch,
// and one write and one fsync cover the whole batch. A write that finds the
// trail idle flushes its own line; the batches that gather behind a flush
// are flushed by a thread of the sink's own, one after another, and a second
// thread answers each one flushed while the first flushes the next. Lines
// keep the order in which their writes took the lock, and each write returns
// only once its own line is on disk (or with the error that kept it off); a
// Submit does not wait for that, its done is called then instead.
class Sink {
 public:
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink();

  // Lower-case hex HMAC-SHA256 of data under the trail's key. Takes no lock:
  // the key never changes once the trail is open.
  std::string Digest(std::string_view data) const;

  // Chains, appends and flushes one entry (to disk before it returns). An
  // entry that cannot be encoded or is over kMaxLine fails alone; a failed
  // write or flush poisons the sink, and every write of that batch and after
  // returns that error. A failed write is cut back off the file, so the
  // trail never keeps a partial line unless the cut fails too.
  base::Error Write(Entry e);

  // Write without the wait: the entry is chained and appended as Write does,
  // and done is called with what Write would return once the line is on
  // disk (or kept off it), by the sink's answering thread; at once, on the
  // caller's thread, when the entry fails alone or the trail is idle (the
  // caller then flushes it itself, as Write does). done must not wait.
  using Done = std::function<void(const base::Error&)>;
  void Submit(Entry e, Done done);

  // Closes the trail (releasing its lock) once a flush in progress is done;
  // later writes fail with "audit: trail is closed". A second Close does
  // nothing.
  base::Error Close();

  // How the writes have been grouped so far: the batches whose write has
  // begun, and the lines gathered for the next one.
  struct Stats {
    uint64_t batches = 0;
    size_t gathered = 0;
  };
  Stats GetStats() const;

 private:
  friend base::Result<std::shared_ptr<Sink>> Open(const std::string& path);
  struct Batch;
  Sink(std::string path, fsutil::Fd f, std::string prev, base::Secret key);

  // Chains e's line into the gathering batch (taking lock), with done to
  // call once it is settled; waits while that batch is full. Returns with
  // lock held: the batch joined, or the error that keeps the line out.
  base::Result<std::shared_ptr<Batch>> join(const Entry& e, std::unique_lock<std::mutex>& lock, Done* done);
  // Takes the gathering batch b (under mu_), writes and flushes it, then
  // settles it; run by a writer that found no flush running, or by the
  // flushing thread. The batch gathered meanwhile goes to the flushing
  // thread, or with cont to the caller, which takes it on next; the
  // flushing thread (cont given) leaves the settling to the answering one.
  base::Error lead(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Batch>& b,
                   std::shared_ptr<Batch>* cont = nullptr);
  // The flushing and answering threads' start, lives and end (once no flush
  // runs and every flushed batch is answered).
  base::Error startThreads(const std::weak_ptr<Sink>& self);
  void flusherLoop(const std::weak_ptr<Sink>& self);
  void answererLoop(const std::weak_ptr<Sink>& self);
  void stopThreads();
  // Writes and flushes one batch of lines; runs without mu_.
  base::Error flush(std::string_view lines);

  const std::string path_;
  mutable std::mutex mu_;
  std::condition_variable idle_;  // Close waits here for the flush in progress, and any batch handed on
  std::condition_variable room_;  // writers wait here while the gathering batch is full
  fsutil::Fd f_;
  std::string prev_;            // the entryHash of the last line taken into a batch
  const ossl::HMACSHA256 mac_;  // under the trail's digest key
  base::Error poisoned_;        // what every later write returns
  bool closed_ = false;
  off_t size_ = -1;  // the trail's length once known; only a flush touches it

  // The batch new lines join (null until the first line), whether a batch
  // is being written or handed to its leader (new lines then gather), and
  // how many batches have begun their write.
  std::shared_ptr<Batch> gathering_;
  bool flushing_ = false;
  uint64_t batches_ = 0;

  // The flushing thread, the batch handed to it, and whether it is to end.
  std::thread flusher_;
  std::condition_variable flusherCv_;
  std::shared_ptr<Batch> handed_;
  bool stopping_ = false;

  // The answering thread, the batches flushed and not yet settled (in the
  // order of their flushes, each with its outcome), and whether it is to
  // end once they are (set only after the flushing thread has ended).
  struct Flushed {
    std::shared_ptr<Batch> batch;
    base::Error err;
  };
  std::thread answerer_;
  std::condition_variable answererCv_;
  std::vector<Flushed> flushed_;
  bool stopAnswering_ = false;
};

// Opens (creating when missing) the trail at path: its folder (mode 0700),
// the file (append only, mode 0600), the process lock, the chain's last hash
// (the last line is checked against its own hash) and the digest key.
base::Result<std::shared_ptr<Sink>> Open(const std::string& path);

// The entryHash of the trail's last non-empty line after checking it against
// its own hash; empty for a missing or empty trail. Earlier lines are not
// decoded. Unterminated bytes at the end that hold no entry (a write cut
// short by a crash) are cut back off the file first.
base::Result<std::string> lastHash(const std::string& path);

// Removes what a crash while the digest key of the trail at trailPath was
// made left beside it: the key's temporaries whose maker is gone (they may
// hold a copy of the key). Part of the agent's settling at start.
base::Error SettleKey(const std::string& trailPath);

// The 32-byte digest key at keyPath, made (mode 0600, whole, by the one
// writer) when the file is missing; a file of any other size is refused,
// never replaced.
base::Result<base::Secret> digestKey(const std::string& keyPath);

}  // namespace audit
