#include "audit/audit.h"

#include <cerrno>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>

#include "internal/base/hex.h"
#include "internal/base/log.h"
#include "internal/fsutil/files.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"
#include "internal/ossl/digest.h"
#include "internal/ossl/ossl.h"

namespace audit {

namespace {

constexpr size_t kKeySize = 32;

std::string sha256Hex(std::string_view a, std::string_view b) {
  // SHA-256 of memory cannot fail short of an allocation failure, which
  // gives an empty (never matching) hash.
  ossl::SHA256Stream s;
  s.Update(a);
  s.Update(b);
  return s.Hex();
}

// Writes all of data, retrying short writes and interruptions.
base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write " + path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error fsyncFd(int fd, const std::string& path) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return base::Error::FromErrno(errno, "sync " + path);
  }
  return {};
}

base::Error randomBytes(unsigned char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "getrandom");
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

base::Result<base::Secret> makeKey(const std::string& keyPath) {
  unsigned char key[kKeySize];
  if (auto err = randomBytes(key, sizeof key)) return err;
  base::Secret secret(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
  ::explicit_bzero(key, sizeof key);

  // Exclusive: a key that another process made in the meantime is never
  // overwritten, since digests already written depend on it.
  auto f = fsutil::Open(keyPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!f) return f.error();
  base::Error err = writeAll(f->get(), secret.view(), keyPath);
  if (!err && ::fchmod(f->get(), 0600) != 0) err = base::Error::FromErrno(errno, "chmod " + keyPath);
  if (!err) err = fsyncFd(f->get(), keyPath);
  if (err) {
    // A short key file would refuse every later start; leave none.
    ::unlink(keyPath.c_str());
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

Sink::Sink(std::string path, fsutil::Fd f, std::string prev, base::Secret key)
    : path_(std::move(path)), f_(std::move(f)), prev_(std::move(prev)), key_(std::move(key)) {}

std::string Sink::Digest(std::string_view data) const {
  ossl::ClearErrorOnReturn clear;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key_.view().data(), static_cast<int>(key_.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len) == nullptr) {
    return {};
  }
  return base::Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

base::Error Sink::Write(Entry e) {
  std::unique_lock lock(mu_);
  if (poisoned_) return poisoned_;
  if (auto err = e.ComputeHash(prev_)) return err;
  auto js = jsonio::Encode(e);
  if (!js) return js.error();
  if (js->size() + 1 > kMaxLine) {
    return base::Fail("audit: entry {} is {} bytes, over the {} limit", e.id, js->size(), kMaxLine);
  }
  gathering_ += *js;
  gathering_ += '\n';
  gatheredLines_++;
  prev_ = std::move(e.entryHash);
  const uint64_t mine = gatheringNo_;

  while (settledNo_ < mine) {
    if (flushing_) {
      settled_[mine % 2].wait(lock);
      continue;
    }
    // No flush is running: this writer takes everything gathered so far
    // (its own line among it) and leads the batch; writes that come
    // meanwhile gather into the next one.
    const uint64_t n = gatheringNo_++;
    std::string lines = std::move(gathering_);
    gathering_.clear();
    gatheredLines_ = 0;
    base::Error err;
    if (failedFrom_ == 0 || n < failedFrom_) {
      flushing_ = true;
      batches_++;
      lock.unlock();
      err = flush(lines);
      lock.lock();
      flushing_ = false;
      if (err) failFrom(n, err);
    }
    settledNo_ = n;
    // The next batch's leader first: its flush should begin while this
    // batch's writers are still waking.
    if (gatheredLines_ > 0) settled_[(n + 1) % 2].notify_one();
    settled_[n % 2].notify_all();
    idle_.notify_all();
  }
  if (failedFrom_ != 0 && mine >= failedFrom_) return failure_;
  return {};
}

Sink::Stats Sink::GetStats() const {
  std::lock_guard lock(mu_);
  return Stats{batches_, gatheredLines_};
}

void Sink::failFrom(uint64_t n, base::Error err) {
  if (failedFrom_ != 0 && failedFrom_ <= n) return;
  failedFrom_ = n;
  failure_ = err;
  // After Close, later writes keep saying the trail is closed.
  if (!closed_) poisoned_ = std::move(err);
}

base::Error Sink::flush(std::string_view lines) {
  struct stat before {};
  const bool sized = ::fstat(f_.get(), &before) == 0;
  if (auto err = writeAll(f_.get(), lines, path_)) {
    // A partial line at the end would stop the next start ("unreadable"):
    // cut the file back to where this write began.
    struct stat after {};
    if (sized && ::fstat(f_.get(), &after) == 0 && after.st_size > before.st_size) {
      base::Error cut;
      if (::ftruncate(f_.get(), before.st_size) != 0) {
        cut = base::Error::FromErrno(errno, "truncate " + path_);
      } else {
        cut = fsyncFd(f_.get(), path_);
      }
      if (cut) {
        base::Logf(
            "mcp: audit trail {} may end in a partial line: could not cut it back to {} bytes after a "
            "failed write: {}",
            path_, static_cast<long long>(before.st_size), cut.Text());
      } else {
        base::Logf("mcp: audit trail {} cut back to {} bytes after a failed write", path_,
                   static_cast<long long>(before.st_size));
      }
    }
    return base::Fail("audit: trail may be truncated after a failed write: {}", base::Cause(err));
  }
  if (auto err = fsyncFd(f_.get(), path_)) {
    return base::Fail("audit: entry written but not durable: {}", base::Cause(err));
  }
  return {};
}

base::Error Sink::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  auto closedErr = base::Error::New("audit: trail is closed");
  // Lines still gathering never reach the file; their writers fail.
  if (failedFrom_ == 0) {
    failedFrom_ = gatheringNo_;
    failure_ = closedErr;
  }
  poisoned_ = closedErr;
  idle_.wait(lock, [this] { return !flushing_; });
  for (auto& cv : settled_) cv.notify_all();
  int fd = f_.release();
  if (::close(fd) != 0) return base::Error::FromErrno(errno, "close " + path_);
  return {};
}

base::Result<std::shared_ptr<Sink>> Open(const std::string& path) {
  if (auto err = fsutil::MkdirAll(fsutil::Dir(path), 0700)) return err;
  auto f = fsutil::Open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!f) return f.error();
  while (::flock(f->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    auto cause = base::Error::FromErrno(errno);
    return base::Fail("audit: {} is already open by another process: {}", path, base::Cause(cause));
  }
  auto prev = lastHash(path);
  if (!prev) return prev.error();
  auto key = digestKey(path + ".key");
  if (!key) return key.error();
  return std::shared_ptr<Sink>(new Sink(path, std::move(*f), std::move(*prev), std::move(*key)));
}

base::Result<std::string> lastHash(const std::string& path) {
  auto f = fsutil::Open(path, O_RDONLY);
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
    ssize_t n = ::read(f->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    size += static_cast<uint64_t>(n);
    std::string_view chunk(buf, static_cast<size_t>(n));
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

base::Result<base::Secret> digestKey(const std::string& keyPath) {
  auto content = fsutil::ReadFileLimited(keyPath, 4096);
  if (!content) {
    if (content.error().Errno() == ENOENT) return makeKey(keyPath);
    if (content.error().Is(fsutil::kFileTooLarge)) {
      auto st = fsutil::Stat(keyPath);
      return base::Fail("audit: {} is {} bytes, expected {}; refusing to rekey the trail", keyPath,
                          st ? static_cast<long long>(st->st_size) : -1, kKeySize);
    }
    return content.error();
  }
  base::Secret key(*content);
  ::explicit_bzero(content->data(), content->size());
  if (key.size() != kKeySize) {
    return base::Fail("audit: {} is {} bytes, expected {}; refusing to rekey the trail", keyPath,
                        key.size(), kKeySize);
  }
  return key;
}

}  // namespace audit
