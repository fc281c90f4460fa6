// The fleet term fence. A fleet master names its term and itself in the
// Quorvane-Fleet-* headers; the fence remembers on disk the highest term seen
// and its master, and refuses a call carrying an older term, or the same term
// under another name, so a master that lost its leadership cannot go on
// acting on the host. With the masters' authority installed a claim must also
// be proven: the master's certificate chain and its signature over the claim.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/object.hpp>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "internal/ossl/ossl.h"
#include "mcp/context.h"
#include "mcp/fenced.h"

namespace fleet {

using mcp::FleetClaim;

// The recorded state: the fence file's content and what agent.ping reports.
struct FenceState {
  uint64_t term = 0;   // highest term seen; 0 when none was recorded
  std::string master;  // the master that held it
  base::Time at;       // when this agent first accepted it (UTC); unset for none

  bool operator==(const FenceState&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("term", &FenceState::term), F("master", &FenceState::master, jsonio::kSkipEmpty),
                      F("at", &FenceState::at, jsonio::kSkipEmpty)};
  }
};

// The largest fence file read.
inline constexpr size_t kMaxFenceFile = 4096;

// The four refusals. Each is an mcp::FencedRefusal: wrap it with mcp::Fenced()
// to get the error value; mcp::AsFenced and dynamic_cast get it back.
struct StaleTermError final : mcp::FencedRefusal {
  StaleTermError(std::string master, uint64_t term, FenceState seen)
      : Master(std::move(master)), Term(term), Seen(std::move(seen)) {}
  std::string Sentence() const override;
  boost::json::object Fields() const override;
  std::string Master;  // the claimed master
  uint64_t Term;       // the claimed term
  FenceState Seen;
};

struct TermConflictError final : mcp::FencedRefusal {
  TermConflictError(std::string master, FenceState seen) : Master(std::move(master)), Seen(std::move(seen)) {}
  std::string Sentence() const override;
  boost::json::object Fields() const override;
  std::string Master;  // the claimed master
  FenceState Seen;
};

struct MalformedClaimError final : mcp::FencedRefusal {
  explicit MalformedClaimError(std::string why) : Why(std::move(why)) {}
  std::string Sentence() const override;
  boost::json::object Fields() const override;
  std::string Why;
};

struct UnprovenClaimError final : mcp::FencedRefusal {
  explicit UnprovenClaimError(std::string why) : Why(std::move(why)) {}
  std::string Sentence() const override;
  boost::json::object Fields() const override;
  std::string Why;
};

// Checks a claim's proof against the masters' authority (borrowed) at time
// now: the chain must reach the authority with client-authentication use, the
// leaf must be a master certificate (OU "master") for the claimed master, and
// its key (ECDSA over SHA-256, or Ed25519) must have signed the claim's
// message. Returns nothing or an UnprovenClaimError.
base::Error verifyClaim(X509_STORE* masters, const FleetClaim& claim, base::Time now);

// What readFenceFile found.
struct FenceFile {
  FenceState state;
  bool found = false;
};

// Reads a fence file; a missing one is the empty state, not found. Refuses a
// file that is not regular, is over kMaxFenceFile bytes, can be written by
// group or others, holds members other than term, master and at, or names
// no valid master for a term above 0.
base::Result<FenceFile> readFenceFile(const std::string& path);

class TermFence;

// Removes what a write of the fence file at path that a crash cut short
// left beside it: its temporaries whose writer is gone (fsutil/hidden.h).
// Part of the agent's settling at start; the file itself is always whole.
base::Error SettleTermFence(const std::string& path);

// Opens the fence whose file is path (absolute), creating its folder (0700)
// when missing and loading the recorded state. Claims are taken on their
// word until RequireProof.
base::Result<std::shared_ptr<TermFence>> OpenTermFence(const std::string& path);

class TermFence {
 public:
  using Clock = std::function<base::Time()>;

  TermFence(const TermFence&) = delete;
  TermFence& operator=(const TermFence&) = delete;

  // What Absorb did: whether an older file was found and taken over, and
  // the error that stopped it (possibly after the takeover was recorded).
  struct Absorbed {
    bool found = false;
    base::Error err;
  };

  // Takes over the fence file of earlier versions: a higher term in it is
  // recorded here, then the older file is removed.
  Absorbed Absorb(const std::string& olderPath);

  // From now on every claim must be proven against masters.
  void RequireProof(ossl::X509StorePtr masters);
  bool Authenticated() const;
  // The masters' authority claims are proven against, shared (it is never
  // changed once installed); null while claims are taken on their word.
  ossl::X509StorePtr Masters() const;

  // A copy of the recorded state.
  FenceState State() const;

  // Nothing when the call may go on, else the refusal (a FencedRefusal), or
  // the plain error of a newer term that could not be written. A newer term
  // is on disk before Check allows the call that carries it.
  base::Error Check(const FleetClaim& claim);

  const std::string& path() const { return path_; }

  // Replaces the clock (the system clock by default); for tests.
  void SetClock(Clock now);

 private:
  friend base::Result<std::shared_ptr<TermFence>> OpenTermFence(const std::string& path);
  TermFence(std::string path, FenceState seen);

  // Writes the file; the caller holds mu_.
  base::Error persist(const FenceState& st);

  const std::string path_;
  Clock now_;
  mutable std::mutex mu_;
  ossl::X509StorePtr masters_;
  FenceState seen_;
};

}  // namespace fleet
