#include "audit/audit.h"

#include <cerrno>
#include <system_error>
#include <type_traits>
#include <unistd.h>

#include <sys/file.h>
#include <sys/stat.h>

#include "audit/wake.h"
#include "internal/base/hex.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"
#include "internal/fsutil/keyfile.h"
#include "internal/fsutil/named.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"
#include "internal/jsonio/writer.h"
#include "internal/ossl/digest.h"
#include "internal/ossl/ossl.h"

namespace audit {

namespace {

constexpr size_t kKeySize = 32;

// The key file as a sentence names it. An empty one is read, and refused by
// its size as a short one is.
constexpr fsutil::FileKind kKeyFile{
    "the audit trail's key", "the trail's 32-byte key", fsutil::kMaxKeyFile, fsutil::Links::kFollow, true,
    "put the trail's own key file there (32 bytes, mode 0600), or remove what is there so that a new key is "
    "made (the digests already in the trail can then no longer be checked)"};

std::string sha256Hex(std::string_view a, std::string_view b) {
  // SHA-256 of memory cannot fail short of an allocation failure, which
  // gives an empty (never matching) hash.
  ossl::SHA256Stream s;
  s.Update(a);
  s.Update(b);
  return s.Hex();
}

base::Error fsyncFd(int fd, const std::string& path) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return base::Error::FromErrno(errno, "sync " + path);
  }
  return {};
}

base::Result<base::Secret> makeKey(const std::string& keyPath) {
  unsigned char key[kKeySize];
  if (auto err = base::RandomBytes(key, sizeof key)) return err;
  base::Secret secret(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
  ::explicit_bzero(key, sizeof key);

  // Written whole and linked into place, so a crash leaves the key whole or
  // absent: a short one would refuse every later start. Exclusive: a key
  // that another process made in the meantime is never overwritten, since
  // digests already written depend on it.
  auto dir = fsutil::Open(fsutil::Dir(keyPath), O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error();
  if (auto err = fsutil::CreateFileAt(dir->get(), fsutil::Base(keyPath), keyPath, secret.view(), 0600)) {
    return err;
  }
  return secret;
}

}  // namespace

base::Error Entry::ComputeHash(std::string_view prev) {
  // prev may view this entry's own prevEntryHash: copy it before assigning.
  std::string chained(prev);
  prevEntryHash = chained;
  entryHash.clear();
  auto js = jsonio::Encode(*this);
  if (!js) return js.error();
  entryHash = sha256Hex(chained, *js);
  return {};
}

Entry New(std::string action, resource::Ref target, Result result) {
  Entry e;
  e.id = types::NewULIDLike();
  e.tsEpochMs = types::NowEpochMs();
  e.recordedEpochMs = e.tsEpochMs;
  e.action = std::move(action);
  e.target = std::move(target);
  e.result = std::move(result);
  return e;
}

// A batch of lines written and flushed together. Its writers sleep on state,
// without the sink's lock: whoever ends a flush settles its batch and wakes
// all of its writers at once, none of whom then queues for the lock again.
struct Sink::Batch {
  static constexpr uint32_t kGathering = 0;  // lines join; its writers wait
  static constexpr uint32_t kDone = 1;       // written and flushed, or failed with err

  std::string lines;
  size_t count = 0;
  base::Error err;  // set before state becomes kDone, never after
  std::atomic<uint32_t> state{kGathering};
  // Threads asleep on state, so that a batch nobody waits for (one call
  // alone, led by its own writer) is settled without a system call.
  std::atomic<uint32_t> sleepers{0};

  // What to call once the batch is settled, for lines whose writers did not
  // wait (Submit); called by the settling thread, in the lines' order.
  std::vector<Done> done;

  // Sets the outcome, wakes the writers waiting for it and calls the dones.
  void Settle(base::Error e) {
    err = std::move(e);
    state.store(kDone);
    if (sleepers.load() > 0) WakeAll(state);
    for (auto& d : done) d(err);
    done.clear();
  }
  // Sleeps while state holds s; returns what it holds then. The counting
  // and the stores above are sequentially consistent, so either the
  // settling thread sees a sleeper or the sleeper sees the new state.
  uint32_t SleepWhile(uint32_t s) {
    sleepers.fetch_add(1);
    if (state.load() == s) audit::SleepWhile(state, s);
    sleepers.fetch_sub(1);
    return state.load();
  }
};

namespace {

// An entry's line without prevEntryHash and entryHash, which only the chain
// can fill in, and the offset where the two go: the rest is encoded before
// the sink's lock is taken. Member for member the same as jsonio::Encode.
struct Draft {
  std::string json;
  size_t at = 0;
};

base::Result<Draft> draft(const Entry& e) {
  Draft d;
  jsonio::Writer w;
  w.BeginObject();
  jsonio::ForEachField<Entry>([&](const auto& f) {
    static_assert(!std::is_same_v<std::decay_t<decltype(f.get(e))>, base::Time>,
                  "a time member would need the time forms of jsonio::Encode");
    if (f.name == "prevEntryHash") {
      d.at = w.out().size();
      return;
    }
    if (f.name == "entryHash") return;
    const auto& m = f.get(e);
    if (f.skip_empty() && jsonio::IsEmpty(m)) return;
    w.Key(f.name);
    jsonio::Encode(w, m);
  });
  w.EndObject();
  if (w.error()) return w.error();
  d.json = w.Take();
  return d;
}

// `,"name":"value"`: a text member that follows another one.
void appendMember(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return;  // both chain members are left out when empty
  out += ",\"";
  out += name;
  out += "\":\"";
  jsonio::AppendEscaped(out, value);
  out += '"';
}

}  // namespace

Sink::Sink(std::string path, fsutil::Fd f, std::string prev, base::Secret key)
    : path_(std::move(path)), f_(std::move(f)), prev_(std::move(prev)), mac_(key.view()) {}

base::Error Sink::startThreads(const std::weak_ptr<Sink>& self) {
  try {
    flusher_ = std::thread([this, self] { flusherLoop(self); });
    answerer_ = std::thread([this, self] { answererLoop(self); });
  } catch (const std::system_error& e) {
    return base::Fail("audit: cannot start the trail's flushing and answering threads: {}", e.what());
  }
  return {};
}

Sink::~Sink() { stopThreads(); }

namespace {

// What a Submit's done held may have been the last hold on the sink's owner:
// the thread that called it then ends the sink and cannot wait for itself.
void joinUnlessSelf(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) return t.detach();
  t.join();
}

}  // namespace

void Sink::stopThreads() {
  // The flushing thread ends first: the last batch it flushes still goes to
  // the answering thread, which ends only once that one is answered too.
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  flusherCv_.notify_all();
  joinUnlessSelf(flusher_);
  {
    std::lock_guard lock(mu_);
    stopAnswering_ = true;
  }
  answererCv_.notify_all();
  joinUnlessSelf(answerer_);
}

// While calls keep coming, this thread flushes batch after batch: the end of
// one flush runs straight into the next, rather than waiting for another
// thread to wake and take it on while the disk idles. Answering a batch's
// calls (their Submit's done, each a send to a client) is left to the
// answering thread, so the disk is not idle while they go out either.
//
// The thread holds the sink while it flushes. Should the sink's last other
// hold go meanwhile, the sink ends on this thread once this hold goes, and
// the thread touches nothing of it after that.
void Sink::flusherLoop(const std::weak_ptr<Sink>& weak) {
  for (;;) {
    std::unique_lock lock(mu_);
    flusherCv_.wait(lock, [this] { return handed_ || stopping_; });
    if (!handed_) return;
    std::shared_ptr<Sink> keep = weak.lock();
    if (!keep) return;  // ending: whoever ends it waits for this thread
    std::shared_ptr<Batch> b = std::move(handed_);
    for (;;) {
      std::shared_ptr<Batch> cont;
      (void)lead(lock, b, &cont);
      if (!cont) break;
      lock.lock();
      b = std::move(cont);
    }
    keep.reset();
    if (weak.expired()) return;
  }
}

// Settles the flushed batches in the order of their flushes. It holds the
// sink while it does: a done may drop what was the last other hold on it,
// and the sink then ends on this thread. Without a hold the sink is ending
// on another thread, which waits for this one, so the batches already
// flushed are still answered.
void Sink::answererLoop(const std::weak_ptr<Sink>& weak) {
  std::vector<Flushed> now;
  for (;;) {
    std::unique_lock lock(mu_);
    answererCv_.wait(lock, [this] { return !flushed_.empty() || stopAnswering_; });
    if (flushed_.empty()) return;
    std::shared_ptr<Sink> keep = weak.lock();
    now.swap(flushed_);
    lock.unlock();
    for (auto& f : now) f.batch->Settle(std::move(f.err));
    now.clear();  // its room goes back to flushed_ at the next swap
    if (!keep) continue;
    keep.reset();
    if (weak.expired()) return;
  }
}

std::string Sink::Digest(std::string_view data) const {
  std::string sum = mac_.Sum(data);
  if (sum.empty()) return {};
  return base::Hex(sum);
}

base::Error Sink::Write(Entry e) {
  std::unique_lock lock(mu_, std::defer_lock);
  auto mine = join(e, lock, nullptr);
  if (!mine) return mine.error();
  // No flush is running: this writer flushes its own batch, at once and
  // without waking anyone (a lone call pays only its own flush).
  if (!flushing_) return lead(lock, *mine);

  // A flush is running: the line joins the batch behind it, which the
  // flushing thread takes on next.
  lock.unlock();
  for (uint32_t s = (*mine)->state.load(); s != Batch::kDone;) s = (*mine)->SleepWhile(s);
  return (*mine)->err;
}

void Sink::Submit(Entry e, Done done) {
  std::unique_lock lock(mu_, std::defer_lock);
  auto mine = join(e, lock, &done);
  if (!mine) {
    lock.unlock();
    return done(mine.error());
  }
  if (!flushing_) (void)lead(lock, *mine);
}

base::Result<std::shared_ptr<Sink::Batch>> Sink::join(const Entry& e, std::unique_lock<std::mutex>& lock,
                                                      Done* done) {
  // Only the chain needs the lock: it is held from reading prev to
  // advancing it, and covers no more than the hash and the append.
  auto d = draft(e);
  lock.lock();
  if (poisoned_) return poisoned_;
  if (!d) return d.error();
  const std::string_view head = std::string_view(d->json).substr(0, d->at);
  const std::string_view tail = std::string_view(d->json).substr(d->at);
  std::string prevMember;
  for (;;) {
    prevMember.clear();
    appendMember(prevMember, "prevEntryHash", prev_);
    // The line with its 64-digit entryHash, without the newline.
    const size_t size =
        d->json.size() + prevMember.size() + std::string_view(",\"entryHash\":\"\"").size() + 64;
    if (size + 1 > kMaxLine) {
      return base::Fail("audit: entry {} is {} bytes, over the {} limit", e.id, size, kMaxLine);
    }
    if (!gathering_ || gathering_->count == 0 || gathering_->lines.size() + size + 1 <= kMaxBatch) break;
    room_.wait(lock);
    if (poisoned_) return poisoned_;
  }
  ossl::SHA256Stream h;
  h.Update(prev_);
  h.Update(head);
  h.Update(prevMember);
  h.Update(tail);
  std::string hash = h.Hex();

  if (!gathering_) gathering_ = std::make_shared<Batch>();
  std::string& lines = gathering_->lines;
  lines += head;
  lines += prevMember;
  appendMember(lines, "entryHash", hash);
  lines += tail;
  lines += '\n';
  gathering_->count++;
  if (done != nullptr) gathering_->done.push_back(std::move(*done));
  prev_ = std::move(hash);
  return gathering_;
}

base::Error Sink::lead(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Batch>& b,
                       std::shared_ptr<Batch>* cont) {
  // Lines that come from now on gather behind b.
  flushing_ = true;
  gathering_.reset();
  room_.notify_all();
  base::Error err;
  if (closed_) {
    // Handed on just as the trail closed: never written.
    err = poisoned_;
  } else {
    batches_++;
    lock.unlock();
    err = flush(b->lines);
    lock.lock();
    if (err && !closed_) poisoned_ = err;
  }
  // The lines gathered meanwhile go on to the flushing thread (or stay with
  // it, when it is the one here), or fail with this batch: they chain to
  // lines that may not be on disk.
  std::shared_ptr<Batch> next;
  base::Error nextErr;
  if (gathering_ && gathering_->count > 0) {
    next = gathering_;
    if (err || closed_) {
      nextErr = err ? err : poisoned_;
      gathering_.reset();
      flushing_ = false;
    }
  } else {
    flushing_ = false;
  }
  if (!flushing_) {
    idle_.notify_all();
    room_.notify_all();
  }
  if (cont != nullptr) {
    // The flushing thread goes straight on to the next batch, and the
    // answering thread settles this one meanwhile.
    flushed_.push_back({b, err});
    if (next && nextErr) flushed_.push_back({next, nextErr});
    if (next && !nextErr) *cont = next;
    lock.unlock();
    answererCv_.notify_one();
    return err;
  }
  bool wake = false;
  if (next && !nextErr) {
    handed_ = next;
    wake = true;
  }
  lock.unlock();
  if (wake) flusherCv_.notify_one();
  if (next && nextErr) next->Settle(nextErr);
  b->Settle(err);
  return err;
}

Sink::Stats Sink::GetStats() const {
  std::lock_guard lock(mu_);
  return Stats{batches_, gathering_ ? gathering_->count : 0};
}

base::Error Sink::flush(std::string_view lines) {
  // Where this write begins: asked of the file once, then counted, since
  // only this sink appends to it (it holds the trail's lock) and only one
  // flush runs at a time.
  if (size_ < 0) {
    struct stat st {};
    if (::fstat(f_.get(), &st) == 0) size_ = st.st_size;
  }
  const off_t before = size_;
  if (auto err = fsutil::WriteAll(f_.get(), lines, path_)) {
    // A partial line at the end would stop the next start ("unreadable"):
    // cut the file back to where this write began.
    size_ = -1;
    struct stat after {};
    if (before >= 0 && ::fstat(f_.get(), &after) == 0 && after.st_size > before) {
      base::Error cut;
      if (::ftruncate(f_.get(), before) != 0) {
        cut = base::Error::FromErrno(errno, "truncate " + path_);
      } else {
        cut = fsyncFd(f_.get(), path_);
      }
      if (cut) {
        base::Logf(
            "mcp: audit trail {} may end in a partial line: could not cut it back to {} bytes after a "
            "failed write: {}",
            path_, static_cast<long long>(before), cut.Text());
      } else {
        base::Logf("mcp: audit trail {} cut back to {} bytes after a failed write", path_,
                   static_cast<long long>(before));
      }
    }
    return base::Fail("audit: trail may be truncated after a failed write: {}", base::Cause(err));
  }
  if (before >= 0) size_ = before + static_cast<off_t>(lines.size());
  if (auto err = fsyncFd(f_.get(), path_)) {
    return base::Fail("audit: entry written but not durable: {}", base::Cause(err));
  }
  return {};
}

base::Error Sink::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // Lines still gathering never reach the file; their writers fail.
  poisoned_ = base::Error::New("audit: trail is closed");
  room_.notify_all();
  idle_.wait(lock, [this] { return !flushing_; });
  lock.unlock();
  stopThreads();
  lock.lock();
  int fd = f_.release();
  if (::close(fd) != 0) return base::Error::FromErrno(errno, "close " + path_);
  return {};
}

base::Result<std::shared_ptr<Sink>> Open(const std::string& path) {
  if (auto err = fsutil::MkdirAll(fsutil::Dir(path), 0700)) return err;
  // Opened without waiting: a named pipe put where the trail is would hold
  // the open until something read it. Whatever is there must be a regular
  // file, judged on what was opened.
  auto f = fsutil::Open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0600);
  struct stat st {};
  if (!f) {
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return f.error();
  } else if (::fstat(f->get(), &st) != 0) {
    return base::Error::FromErrno(errno, "stat " + path);
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(
        "{} is {}, not a regular file; point mcp.auditTrail at a regular file (or a path where "
        "one can be made) that this agent's user can write",
        path, fsutil::TypeWords(st.st_mode));
  }
  while (::flock(f->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    auto cause = base::Error::FromErrno(errno);
    return base::Fail("audit: {} is already open by another process: {}", path, base::Cause(cause));
  }
  auto prev = lastHash(path);
  if (!prev) return prev.error();
  auto key = digestKey(path + ".key");
  if (!key) return key.error();
  std::shared_ptr<Sink> sink(new Sink(path, std::move(*f), std::move(*prev), std::move(*key)));
  if (auto err = sink->startThreads(sink)) return err;
  return sink;
}

base::Result<std::string> lastHash(const std::string& path) {
  auto f = fsutil::Open(path, O_RDONLY | O_NONBLOCK);
  if (!f) {
    if (f.error().Errno() == ENOENT) return std::string();
    return f.error();
  }
  // A line is at most kMaxLine bytes with its newline. Only the last
  // non-empty line is kept, so memory stays bounded by one line.
  std::string cur, last;
  uint64_t size = 0;
  char buf[64 * 1024];
  for (;;) {
    auto n = fsutil::ReadSome(f->get(), buf, sizeof buf, path);
    if (!n) return n.error();
    if (*n == 0) break;
    size += *n;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (cur.size() + piece.size() >= kMaxLine) {
        return base::Fail("read {}: a line is longer than {} bytes", path, kMaxLine - 1);
      }
      cur.append(piece);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      if (!cur.empty()) last.swap(cur);
      cur.clear();
    }
  }
  // Bytes after the last newline that are no entry are what a write cut
  // short by the process's death leaves (the kernel may stop a large write
  // part way for a fatal signal). Their call was never answered, since an
  // answer waits for its line and newline to be written, so they are cut back
  // off and the chain resumes from the last whole line; without this one
  // killed process would stop every later start.
  if (!cur.empty()) {
    const uint64_t whole = size - cur.size();
    Entry tail;
    if (jsonio::Decode(cur, tail, jsonio::Mode::kLenient)) {
      auto w = fsutil::Open(path, O_WRONLY);
      if (!w) return w.error();
      if (::ftruncate(w->get(), static_cast<off_t>(whole)) != 0 || ::fsync(w->get()) != 0) {
        return base::Error::FromErrno(errno, "cut back " + path);
      }
      base::Logf("audit: trail {} cut back to {} bytes: its last line was cut short ({} bytes)", path, whole,
                 cur.size());
      cur.clear();
    }
  }
  if (!cur.empty() && cur.back() == '\r') cur.pop_back();
  if (!cur.empty()) last.swap(cur);
  if (last.empty()) return std::string();

  Entry e;
  if (auto err = jsonio::Decode(last, e, jsonio::Mode::kLenient)) {
    return base::Fail("audit: last entry in {} is unreadable: {}", path, base::Cause(err));
  }
  std::string kept = e.entryHash;
  if (auto err = e.ComputeHash(e.prevEntryHash)) return err;
  if (e.entryHash != kept) {
    return base::Fail("audit: last entry in {} ({}) does not match its own hash; the trail was modified",
                      path, e.id);
  }
  return kept;
}

base::Error SettleKey(const std::string& trailPath) {
  // A crash while the key was made can leave its temporary, a copy of the
  // key among them; only the key's own temporaries of gone makers go.
  const std::string keyPath = trailPath + ".key";
  const std::string keyName = fsutil::Base(keyPath);
  return fsutil::Settle(fsutil::Dir(keyPath),
                        {{fsutil::TempForm(), [&](std::string_view target) { return target == keyName; }}});
}

base::Result<base::Secret> digestKey(const std::string& keyPath) {
  using Fault = fsutil::KeyFile::Fault;
  // Read through the one key reader, judged on the file opened. A key its
  // group or others may read still keys the trail, since digests already
  // written depend on it; it is warned about.
  fsutil::KeyFile k = fsutil::ReadKeyFile(keyPath, fsutil::kMaxKeyFile, fsutil::Links::kFollow, fsutil::Shared::kRead);
  if (k.fault == Fault::kTooLarge) {
    auto st = fsutil::Stat(keyPath);
    return base::Fail("audit: {} is {} bytes, expected {}; refusing to rekey the trail", keyPath,
                      st ? static_cast<long long>(st->st_size) : -1, kKeySize);
  }
  // Anything else that is no key file (a socket, a named pipe, a link that
  // leads nowhere) is named as every named file is; only a missing key is
  // made.
  if (base::Error err = fsutil::Refusal(keyPath, kKeyFile, k)) {
    if (err.Errno() == ENOENT) return makeKey(keyPath);
    return err;
  }
  if ((k.perm & 077) != 0) {
    base::Logf("audit: WARNING the trail's key {} may be read by its group or others (mode {}); it should be 0600",
               keyPath, base::Octal4(static_cast<uint32_t>(k.perm)));
  }
  if (k.text.size() != kKeySize) {
    return base::Fail("audit: {} is {} bytes, expected {}; refusing to rekey the trail", keyPath, k.text.size(),
                      kKeySize);
  }
  return std::move(k.text);
}

}  // namespace audit
