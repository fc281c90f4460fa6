// The installation authority: a self-signed ECDSA P-384 root and one current
// P-384 intermediate it signed, kept as files in one directory. Open reads
// and checks it, Create makes one atomically, Issue signs service
// certificates with the intermediate. Nothing here locks: callers hold the
// authority lock (Lock) around every change.
#pragma once

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/made.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "pki/cert.h"
#include "pki/files.h"
#include "pki/judge.h"
#include "pki/sign.h"

namespace pki {

// Compared by identity (Is); returned wrapped.
extern const base::Error ErrNoAuthority;  // "this installation has no certificate authority yet"
extern const base::Error
    ErrSetAside;  // "an intermediate rollover was interrupted and the authority is set aside"
extern const base::Error ErrNoRootKey;  // "the root key is not on this machine"

// authority.json.
struct Info {
  base::Time Created;
  std::string Hostname;
  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("created", &Info::Created), jsonio::F("hostname", &Info::Hostname)};
  }
};

// How long a service certificate Issue signs lasts, unless its
// intermediate ends first.
inline constexpr int kServiceLifetimeDays = 365;

// What Issue is given.
// (Every member has an initialiser so designated initialisers may leave any
// of them out.)
struct IssueRequest {
  std::string CommonName{};
  std::vector<std::string> Names{};  // DNS names and IP addresses in text form
  pki::Purpose Purpose{};
  Key PublicKey{};
  std::string CRLBase{};  // base URL of the revocation lists; empty: no distribution point
  pki::Rand Rand{};       // empty: the system's source
  base::Time Now{};       // zero: the current time
};

// An intermediate that signs revocation lists now.
struct Signer {
  std::string ID;
  pki::Cert Cert;
  pki::Key Key;
  bool Current = false;
};

// One opened authority; never changed in place.
class Authority {
 public:
  std::string Dir;
  pki::Info Info;
  pki::Cert Root;
  bool RootKeyPresent = false;  // root.key is here and belongs to the root
  pki::Cert Intermediate;
  std::vector<pki::Retired> Retired;  // newest retirement first

  // A leaf signed by the current intermediate.
  base::Result<Cert> Issue(IssueRequest req) const;
  // The current intermediate alone.
  std::vector<Cert> Chain() const;
  // The current intermediate, then the retired ones in overlap at now.
  std::vector<Cert> ChainAt(base::Time now) const;
  // Whether the current intermediate issued and signed c.
  bool Issued(const Cert& c) const;
  // The current intermediate first, then the retired ones in overlap at now.
  std::vector<Signer> Signers(base::Time now) const;

 private:
  Key interKey;
  friend base::Result<Authority> Open(const std::string& dir);
  friend base::Result<Authority> Create(const std::string& dir, const std::string& hostname, const Rand& rand,
                                        base::Time now, base::Made& made);
  friend base::Result<Authority> Rollover(const Authority& a, const Rand& rand, base::Time now,
                                          base::Made& made);
};

base::Result<Authority> Open(const std::string& dir);

// Makes a new authority in dir (which must not exist) for the host name
// (rand empty: the system's source; now zero: the current time). An error
// means nothing was made. Once the authority is in place it is returned as
// made, and a failed flush of dir's parent after it is an "unflushed"
// warning in made.
base::Result<Authority> Create(const std::string& dir, const std::string& hostname, const Rand& rand,
                               base::Time now, base::Made& made);

// NotAfter - NotBefore.
std::chrono::nanoseconds Lifetime(const Cert& c);

// Whether less than a third of the certificate's lifetime is left at now.
bool NeedsRenewal(const Cert& c, base::Time now);

// A new ECDSA P-256 key for a service. Keys come from OpenSSL's generator;
// rand is not drawn on.
base::Result<Key> NewServiceKey(const Rand& rand = {});

// The hidden sibling the authority is set aside to while a rollover swaps
// it: "." + base + ".previous" in dir's parent.
std::string previousDir(const std::string& dir);

}  // namespace pki
