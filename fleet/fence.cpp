#include "fleet/fence.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <sys/random.h>
#include <sys/stat.h>

#include "fleet/claim.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"

namespace fleet {

namespace {

boost::json::object leaderOf(const FenceState& seen) {
  return boost::json::object{{"name", seen.master}, {"term", seen.term}};
}

base::Error syncDirectory(const std::string& dir) {
  auto d = fsutil::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!d) return d.error();
  while (::fsync(d->get()) != 0) {
    if (errno == EINTR) continue;
    return base::Error::FromErrno(errno, "sync " + dir);
  }
  return {};
}

}  // namespace

std::string StaleTermError::Sentence() const {
  return fmt::format(
      "refused: term {} (from {}) is older than term {} already seen (from {}); {} is no longer the leader: "
      "ask the current one",
      Term, Master, Seen.term, Seen.master, Master);
}

boost::json::object StaleTermError::Fields() const {
  return boost::json::object{{"code", "stale_term"}, {"term", Term}, {"leader", leaderOf(Seen)}};
}

std::string TermConflictError::Sentence() const {
  return fmt::format("refused: term {} was already used by {}, not {}; one term has one leader", Seen.term,
                     Seen.master, Master);
}

boost::json::object TermConflictError::Fields() const {
  return boost::json::object{{"code", "term_conflict"}, {"term", Seen.term}, {"leader", leaderOf(Seen)}};
}

std::string MalformedClaimError::Sentence() const { return "refused: " + Why; }

boost::json::object MalformedClaimError::Fields() const {
  return boost::json::object{{"code", "bad_fleet_claim"}};
}

std::string UnprovenClaimError::Sentence() const {
  return "refused: the master's term claim is not proven: " + Why;
}

boost::json::object UnprovenClaimError::Fields() const {
  return boost::json::object{{"code", "unproven_term"}};
}

base::Result<FenceFile> readFenceFile(const std::string& path) {
  // Non-blocking, so a FIFO planted in the file's place cannot hang start-up;
  // it is refused below as not a regular file.
  auto f = fsutil::Open(path, O_RDONLY | O_NONBLOCK);
  if (!f) {
    if (f.error().Errno() == ENOENT) return FenceFile{};
    return base::Fail("fence: {}", base::Cause(f.error()));
  }
  struct stat st {};
  if (::fstat(f->get(), &st) != 0) {
    return base::Fail("fence: {}", base::Cause(base::Error::FromErrno(errno, "stat " + path)));
  }
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFenceFile)) {
    return base::Fail("fence: {} is not a fence file (a regular file of at most {} bytes)", path,
                        kMaxFenceFile);
  }
  if ((st.st_mode & 0022) != 0) {
    return base::Fail("fence: {} can be written by others than its owner; refusing to trust it", path);
  }
  std::string content;
  char buf[kMaxFenceFile];
  while (content.size() <= kMaxFenceFile) {
    ssize_t n = ::read(f->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("fence: {}", base::Cause(base::Error::FromErrno(errno, "read " + path)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  FenceFile out;
  out.found = true;
  auto rest = jsonio::DecodeFirst(content, out.state, jsonio::Mode::kStrict);
  if (!rest) {
    return base::Fail(
        "fence: {} does not hold a fence: {} (it records the highest master term this agent has seen; remove "
        "it only if no master should ever be refused for an old term)",
        path, base::Cause(rest.error()));
  }
  if (out.state.term > 0 && !fleetNameOK(out.state.master)) {
    return base::Fail("fence: {} names no valid master for term {}", path, out.state.term);
  }
  return out;
}

base::Result<std::shared_ptr<TermFence>> OpenTermFence(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return base::Fail("fence: {} is not an absolute path", base::Quote(path));
  if (auto err = fsutil::MkdirAll(fsutil::Dir(path), 0700)) return base::Fail("fence: {}", base::Cause(err));
  auto file = readFenceFile(path);
  if (!file) return file.error();
  return std::shared_ptr<TermFence>(new TermFence(path, file->state));
}

TermFence::TermFence(std::string path, FenceState seen)
    : path_(std::move(path)), now_([] { return base::Time::Now(); }), seen_(std::move(seen)) {}

void TermFence::SetClock(Clock now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void TermFence::RequireProof(ossl::X509StorePtr masters) {
  std::lock_guard lock(mu_);
  masters_ = std::move(masters);
}

bool TermFence::Authenticated() const {
  std::lock_guard lock(mu_);
  return masters_ != nullptr;
}

FenceState TermFence::State() const {
  std::lock_guard lock(mu_);
  return seen_;
}

base::Error TermFence::Check(const FleetClaim& claim) {
  if (!claim.Present) return {};
  if (!claim.Malformed.empty()) return mcp::Fenced(std::make_shared<MalformedClaimError>(claim.Malformed));

  std::lock_guard lock(mu_);
  if (masters_) {
    if (auto err = verifyClaim(masters_.get(), claim, now_())) return err;
  }
  if (seen_.term > claim.Term)
    return mcp::Fenced(std::make_shared<StaleTermError>(claim.Master, claim.Term, seen_));
  if (seen_.term == claim.Term) {
    if (seen_.master == claim.Master) return {};
    return mcp::Fenced(std::make_shared<TermConflictError>(claim.Master, seen_));
  }
  FenceState next{claim.Term, claim.Master, now_()};
  if (auto err = persist(next)) {
    return base::Fail(
        "refused: term {} from {} could not be recorded, and a term this agent might forget is not acted on: "
        "{}",
        claim.Term, claim.Master, base::Cause(err));
  }
  seen_ = std::move(next);
  return {};
}

base::Error TermFence::persist(const FenceState& st) {
  auto js = jsonio::Encode(st);
  if (!js) return js.error();
  std::string data = std::move(*js);
  data += '\n';

  std::string dir = fsutil::Dir(path_);
  std::string tmp;
  fsutil::Fd f;
  for (int attempt = 0;; attempt++) {
    uint32_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      r ^= static_cast<uint32_t>(::getpid() + attempt);
    tmp = fsutil::Join(dir, ".fleet-term-" + std::to_string(r));
    auto opened = fsutil::Open(tmp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (opened) {
      f = std::move(*opened);
      break;
    }
    if (opened.error().Errno() != EEXIST || attempt >= 100) return opened.error();
  }
  // Whatever happens below, no temporary file is left behind; after the
  // rename the name is gone and the unlink is a no-op.
  struct Cleanup {
    const std::string& name;
    ~Cleanup() { ::unlink(name.c_str()); }
  } cleanup{tmp};

  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(f.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write " + tmp);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(f.get(), 0600) != 0) return base::Error::FromErrno(errno, "chmod " + tmp);
  while (::fsync(f.get()) != 0) {
    if (errno == EINTR) continue;
    return base::Error::FromErrno(errno, "sync " + tmp);
  }
  if (::close(f.release()) != 0) return base::Error::FromErrno(errno, "close " + tmp);
  if (::rename(tmp.c_str(), path_.c_str()) != 0)
    return base::Error::FromErrno(errno, "rename " + tmp + " " + path_);
  return syncDirectory(dir);
}

TermFence::Absorbed TermFence::Absorb(const std::string& olderPath) {
  if (olderPath.empty() || olderPath.front() != '/') {
    return {false, base::Fail("fence: {} is not an absolute path", base::Quote(olderPath))};
  }
  if (base::CleanPath(olderPath) == base::CleanPath(path_)) return {false, {}};
  auto older = readFenceFile(olderPath);
  if (!older) return {false, older.error()};
  if (!older->found) return {false, {}};

  std::lock_guard lock(mu_);
  if (older->state.term > seen_.term) {
    if (auto err = persist(older->state)) {
      return {true, base::Fail("fence: term {} from {}, kept in {}, could not be recorded in {}: {}",
                                 older->state.term, older->state.master, olderPath, path_, base::Cause(err))};
    }
    seen_ = older->state;
  }
  if (::unlink(olderPath.c_str()) != 0 && errno != ENOENT) {
    auto err = base::Error::FromErrno(errno, "remove " + olderPath);
    return {true, base::Fail("fence: {} is recorded in {} but could not be removed: {}", olderPath, path_,
                               base::Cause(err))};
  }
  if (auto err = syncDirectory(fsutil::Dir(olderPath))) {
    return {true, base::Fail("fence: removing {} could not be made durable: {}", olderPath, base::Cause(err))};
  }
  return {true, {}};
}

}  // namespace fleet
