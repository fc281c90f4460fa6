/*
 * Remembers the highest master term in memory and in a file, and decides whether a call carrying a
 * claim may go on. At start SettleTermFence clears leftovers and OpenTermFence loads the file;
 * from then on Check and Absorb can raise the recorded state. Both write the file before they
 * change seen_, so memory never runs ahead of the disk. The lock mu_ guards the state, the
 * authority and the clock, and is held through the write. The refusal types turn an outcome into a
 * sentence for people and fields for programs.
 */
#include "fleet/fence.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include "fleet/claim.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/hidden.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"

namespace fleet {

namespace {

// The leader reported is the recorded master, not the claimant, so a refused caller learns whom to
// ask.
boost::json::object leaderOf(const FenceState& seen) {
  return boost::json::object{{"name", seen.master}, {"term", seen.term}};
}

// The fence's temporary files: ".fleet-term-", the writer as their maker
// (fsutil/hidden.h), "-" and a token. The folder may hold other services'
// fence files; only names that carry their maker are ever judged left.
fsutil::HiddenForm tempForm() { return fsutil::HiddenForm::Prefixed(".fleet-term-"); }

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

// A conflict means that the claimed and recorded terms are equal, so the term is taken from Seen.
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
    // A missing file is the normal first start. Other failures are errors, since an empty state in
    // their place would let old terms in again.
    if (f.error().Errno() == ENOENT) return FenceFile{};
    return base::Fail("fence: {}", base::Cause(f.error()));
  }
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // below.
  struct stat st {};
  if (::fstat(f->get(), &st) != 0) {
    return base::Fail("fence: {}", base::Cause(base::Error::FromErrno(errno, "stat " + path)));
  }
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFenceFile)) {
    return base::Fail("fence: {} is not a fence file (a regular file of at most {} bytes)", path,
                      kMaxFenceFile);
  }
  // Tests the write bits of group and others: 0644 passes, while 0664 leaves 0020 and is refused.
  if ((st.st_mode & 0022) != 0) {
    return base::Fail("fence: {} can be written by others than its owner; refusing to trust it", path);
  }
  std::string content;
  char buf[kMaxFenceFile];
  // The file may grow after its size was checked, so the loop ends once more than 4096 bytes are
  // held; with reads of up to 4096, content never passes 8192.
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
  // Term 0 means nothing was recorded and needs no master. Above 0 the name matters, because Check
  // compares it with the claimant's when the terms are equal.
  if (out.state.term > 0 && !fleetNameOK(out.state.master)) {
    return base::Fail("fence: {} names no valid master for term {}", path, out.state.term);
  }
  return out;
}

base::Error SettleTermFence(const std::string& path) {
  // A write a crash cut short left its temporary beside the file; the file
  // itself is whole (only a rename replaces it).
  if (auto err = fsutil::Settle(fsutil::Dir(path), {{tempForm()}}))
    return base::Fail("fence: {}", base::Cause(err));
  return {};
}

base::Result<std::shared_ptr<TermFence>> OpenTermFence(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return base::Fail("fence: {} is not an absolute path", base::Quote(path));
  // The folder is made before reading so that the first newer term has a place to be written.
  if (auto err = fsutil::MkdirAll(fsutil::Dir(path), 0700)) return base::Fail("fence: {}", base::Cause(err));
  auto file = readFenceFile(path);
  if (!file) return file.error();
  // The constructor is private and open to this function as a friend, so std::make_shared could
  // not call it.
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

ossl::X509StorePtr TermFence::Masters() const {
  std::lock_guard lock(mu_);
  // Hands out a share of its own, so the caller can go on using the store after mu_ is released.
  return ossl::Share(masters_.get());
}

FenceState TermFence::State() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// With term 7 from a recorded, a claim of 6 is stale, 7 from a passes without a write, 7 from b is
// a conflict, and 8 from either is recorded first and then passes.
base::Error TermFence::Check(const FleetClaim& claim) {
  if (!claim.Present) return {};
  if (!claim.Malformed.empty()) return mcp::Fenced(std::make_shared<MalformedClaimError>(claim.Malformed));

  // Held from the comparison through the write: otherwise calls with terms 8 and 9 could both pass
  // against 7, and 8 could be stored last. The clock is also called under this lock, so it must
  // not call back into the fence.
  std::lock_guard lock(mu_);
  // The proof comes before the terms are compared, so an unproven claim of a high term cannot
  // raise the fence and shut out the real master.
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
  // On failure seen_ stays as it was, so the next call with this term tries the write again
  // instead of passing as already seen.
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
  fsutil::AtomicOptions opts;
  // The temporary must bear the form SettleTermFence looks for, or a leftover would not be
  // recognised at the next start.
  opts.temp = tempForm();
  return fsutil::WriteFileAtomic(path_, data, 0600, opts);
}

TermFence::Absorbed TermFence::Absorb(const std::string& olderPath) {
  if (olderPath.empty() || olderPath.front() != '/') {
    return {false, base::Fail("fence: {} is not an absolute path", base::Quote(olderPath))};
  }
  // If both paths name the same file there is nothing to take over, and going on would end by
  // removing the fence's own file.
  if (base::CleanPath(olderPath) == base::CleanPath(path_)) return {false, {}};
  auto older = readFenceFile(olderPath);
  if (!older) return {false, older.error()};
  if (!older->found) return {false, {}};

  std::lock_guard lock(mu_);
  // An equal or lower term needs no write and the older file is just removed. The record comes
  // before the removal, so a crash between them loses nothing: the next run finds the term no
  // longer higher and only removes the file.
  if (older->state.term > seen_.term) {
    if (auto err = persist(older->state)) {
      return {true, base::Fail("fence: term {} from {}, kept in {}, could not be recorded in {}: {}",
                               older->state.term, older->state.master, olderPath, path_, base::Cause(err))};
    }
    seen_ = older->state;
  }
  // A file that is already gone counts as removed.
  if (auto err = fsutil::Unlink(olderPath); err && err.Errno() != ENOENT) {
    return {true, base::Fail("fence: {} is recorded in {} but could not be removed: {}", olderPath, path_,
                             base::Cause(err))};
  }
  // An unlink can be undone by a crash until the folder is flushed. The error still reports found,
  // as the older file was taken over by then.
  if (auto err = fsutil::FlushDir(fsutil::Dir(olderPath))) {
    return {true,
            base::Fail("fence: removing {} could not be made durable: {}", olderPath, base::Cause(err))};
  }
  return {true, {}};
}

}  // namespace fleet
