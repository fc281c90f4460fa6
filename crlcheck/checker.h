// Client certificate revocation checks: a folder of certificate revocation
// lists, read whole into one reading, and the decision for one verified
// certificate chain. Every certificate of the chain but its anchor is
// judged by the newest list its issuer signed, when the folder holds one:
// its serial must not be on it. The client's own certificate, when it names
// a list (has a CRL distribution point), must also find that list, and find
// it current within a grace; an authority above it never needs a list, so
// a fleet without a list of its root is not shut out. A folder that cannot
// be read, or holds more lists than are read, refuses every certificate: a
// list not read may be the newest of any issuer.
//
// A revocation is never undone by what a list file comes to hold: its new
// bytes replace the list it held only when they are a list of the same
// issuer, signed with that issuer's key, numbered no lower. Anything else
// (another key, an older list, another issuer's, a file that cannot be
// read or holds no list) keeps the list it held in force, and the log says
// so once; only removing the file ends its list. The list in force of each
// file is kept on disk (Options::KeptDir) and read at the start before the
// folder, so a restart forgets none of it.
//
// The folder is only read, never written. Checks run on many threads at
// once; each works on one immutable reading, which the next replaces whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <openssl/types.h>
#include <openssl/x509.h>

#include "internal/base/error.h"
#include "internal/base/stopthread.h"
#include "internal/base/timefmt.h"
#include "internal/ossl/ossl.h"

namespace crlcheck {

// The most list files a folder may hold: one that holds more is not read,
// and refuses every certificate until it is pruned.
inline constexpr int kMaxLists = 256;
// The largest list file read.
inline constexpr size_t kMaxListBytes = 8388608;

// The checker's settings; a zero or empty value takes the default.
struct Options {
  std::chrono::nanoseconds Grace{0};    // after a list's next update; default one day
  std::chrono::nanoseconds Refresh{0};  // a reading this old is replaced anyway; default 300 s
  std::chrono::nanoseconds Poll{0};     // how often Run looks at the folder; default 2 s
  std::function<base::Time()> Now;      // default: the system clock
  // Where problems go, one finished line at a time; default: the program's
  // logger.
  std::function<void(const std::string& line)> Logf;
  // The fleet masters' authorities (a store filled once and only read
  // afterwards). A list whose issuer one of them is, is known signed by its
  // key as soon as it is read; that of an authority under them once a
  // handshake's verified chain shows its certificate. A kept list whose
  // issuer is neither is dropped at the start. Null: none.
  std::shared_ptr<X509_STORE> Authorities;
  // Where the list in force of each list file is kept for the next start
  // (kept.h); empty: nowhere, and a restart reads the folder afresh.
  std::string KeptDir;
};

// The refusal of one certificate; errors carry it as their payload
// (err.As<crlcheck::Refusal>()), and read "client certificate refused: " +
// Why.
struct Refusal {
  std::string Code;    // "no-issuer", "no-list", "list-stale" or "revoked"
  std::string Serial;  // the certificate's serial number in decimal
  std::string Why;
};

// What a checker holds now.
struct Status {
  std::string Dir;
  int Lists = 0;  // over all issuers
  base::Time ReadAt;
  std::string Err;  // why the folder could not be listed; empty when it could
  std::vector<std::string> Problems;
  uint64_t Judged = 0;  // chains judged since the checker was made
};

// The judgement of one chain, with what it holds for: the reading it was
// made against, and, where a list's deadline (its next update and the
// grace) takes part, the side of that deadline the clock was on. A
// connection keeps it for its requests while Holds says it stands.
struct Verdict {
  base::Error err;  // the refusal (carrying a Refusal); none: allowed
  uint64_t reading = 0;
  std::optional<base::Time> deadline;
  bool pastDeadline = false;
};

namespace detail {
struct FolderReading;
struct List;
class KeptLists;
enum class Signed;
}  // namespace detail

class Checker {
  struct Key {};

 public:
  Checker(Key, std::string dir, Options opt);
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Looks at the folder every Poll until a stop is requested, which wakes
  // it at once; the first look comes one period after the start.
  void Run(const base::StopFlag& stop);

  // Reads the folder again when its fingerprint changed, the reading is at
  // least Refresh old, or a handshake verified a list the reading holds on
  // trial (or one to keep); whether it did.
  bool Refresh();

  // Reads the folder now, keeps the lists in force (Options::KeptDir), then
  // installs the new reading, logging each problem the last reading did not
  // have. A file whose bytes did not change keeps the list read before, and
  // with it what was checked and logged about it.
  void Reload();

  // Judges a verified chain (the leaf first, then its issuer, up to an
  // anchor): the leaf, then each authority above it but the anchor. No
  // error: allowed; else an error carrying a Refusal, whose Serial is the
  // refused certificate's. A list of a certificate's issuer name that the
  // issuer did not sign is passed over, and logged once for as long as its
  // file holds the same list.
  Verdict Judge(STACK_OF(X509) * chain) const;
  base::Error Check(STACK_OF(X509) * chain) const { return Judge(chain).err; }

  // Whether a verdict Judge gave still stands: the reading it was made
  // against is the one in place, and the clock is on the same side of the
  // deadline that took part. Judging the same chain again would give the
  // same verdict.
  bool Holds(const Verdict& v) const;

  Status GetStatus() const;
  std::chrono::nanoseconds Grace() const { return opt_.Grace; }

 private:
  friend base::Result<std::shared_ptr<Checker>> New(std::string dir, Options opt);
  std::shared_ptr<const detail::FolderReading> current() const;
  // Judge's decision on reading; sets v's deadline where one takes part.
  base::Error judge(const detail::FolderReading& reading, STACK_OF(X509) * chain, Verdict& v) const;
  // Check's judgement of the authorities above the leaf.
  base::Error checkAuthorities(const detail::FolderReading& reading, STACK_OF(X509) * chain) const;
  // The newest list of cert's issuer name in reading that issuer signed; null
  // when there is none. Lists passed over are logged once each.
  const detail::List* listOf(const detail::FolderReading& reading, X509* cert, X509* issuer) const;
  // The line of a list passed over because the issuer did not sign it.
  void logPassedOver(const detail::List& l, X509* issuer, detail::Signed verdict) const;

  std::string dir_;
  Options opt_;
  std::vector<ossl::X509Ptr> authorities_;   // the certificates of opt_.Authorities
  std::mutex reloadMu_;                      // one reading at a time; guards kept_
  std::unique_ptr<detail::KeptLists> kept_;  // null without Options::KeptDir
  mutable std::shared_mutex mu_;             // guards reading_
  std::shared_ptr<const detail::FolderReading> reading_;
  std::atomic<uint64_t> readings_{0};   // the number of the last reading made
  std::atomic<uint64_t> installed_{0};  // the number of reading_, read without the lock
  mutable std::atomic<uint64_t> judged_{0};
};

// A checker on dir, which is read once before this returns. Only a blank
// dir is an error; a folder that cannot be read, or holds bad files, gives a
// checker whose reading says so (and it is logged).
base::Result<std::shared_ptr<Checker>> New(std::string dir, Options opt = {});

// The grace in words: "one day", "N days", "N hours" or "N seconds".
std::string GraceWords(std::chrono::nanoseconds d);

// Removes what a write of the kept lists in dir that a crash cut short left
// (the writer's temporaries whose maker is gone); the kept lists
// themselves are always whole.
base::Error SettleKept(const std::string& dir);

}  // namespace crlcheck
