// The machine's named service certificates: one directory per entry under
// the store directory, holding the leaf, its chain, the two joined, the key
// when the machine has it, and meta.json. Services name these files in their
// configuration, so the names and forms are fixed. Entries appear and go by
// whole-directory renames, files are replaced by durable atomic writes, and
// the store keeps nothing in memory and takes no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/made.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "pki/cert.h"
#include "pki/judge.h"

namespace certstore {

// Compared by identity (Is); returned wrapped as "<text>: <name>".
extern const base::Error ErrNotFound;  // "no certificate by that name"
extern const base::Error ErrExists;    // "a certificate by that name already exists"
// Delete's one failure after which the entry is gone all the same: it was
// moved aside, but the hidden directory that now holds its files (its key
// among them) could not be removed. Wrapped by the error of the warning
// "left-behind".
extern const base::Error ErrLeftBehind;
// An entry caught between the two renames that replace it: its old
// directory is set aside and the new one is not yet in place, because a
// replacement is under way in some process or was stopped by a crash.
// Reads name it rather than call it missing; settling puts it back. The
// error that wraps it says which (ChangingError).
extern const base::Error ErrChanging;

// Why a copy is not put back: its certificate is for another key than the
// entry keeps now, so putting it back would part the certificate from its
// key (the entry was made again under the same name since the copy was
// taken). Returned wrapped as "<text>: <name>".
extern const base::Error ErrOtherKey;

// The store's journal of reloads owed, a hidden directory in the store
// directory.
inline constexpr const char* kOwedDir = ".reloads-owed";

// The longest entry name.
inline constexpr size_t kMaxName = 63;

// The file names of an entry.
inline constexpr const char* kCertFile = "cert.pem";
inline constexpr const char* kChainFile = "chain.pem";
inline constexpr const char* kFullchainFile = "fullchain.pem";
inline constexpr const char* kKeyFile = "key.pem";
inline constexpr const char* kMetaFile = "meta.json";

// The acme block of meta.json, filled by the ACME client. Unset times are
// written as the zero time, never left out. (Every member has an
// initialiser so designated initialisers may leave any of them out.)
struct ACME {
  std::string Account{};
  std::string Provider{};
  std::string Directory{};
  std::string Challenge{};
  std::string DNSProvider{};
  std::vector<std::string> Names{};
  base::Time LastAttempt{};
  std::string LastError{};
  base::Time FallbackSince{};

  bool operator==(const ACME&) const = default;

  static constexpr auto json_fields() {
    using A = ACME;
    using jsonio::F;
    return std::tuple{F("account", &A::Account),
                      F("provider", &A::Provider),
                      F("directory", &A::Directory),
                      F("challenge", &A::Challenge),
                      F("dns_provider", &A::DNSProvider, jsonio::kSkipEmpty),
                      F("names", &A::Names),
                      F("last_attempt", &A::LastAttempt),
                      F("last_error", &A::LastError, jsonio::kSkipEmpty),
                      F("fallback_since", &A::FallbackSince)};
  }
};

// meta.json: where the certificate came from and what happened to it.
struct Meta {
  pki::Purpose Purpose{};
  std::string Source{};   // "authority", "import" or "acme"
  std::string Service{};  // the service whose own certificate this is, if any
  base::Time Created{};
  base::Time Renewed{};  // zero: never renewed
  base::Time Revoked{};  // zero: not revoked
  std::optional<certstore::ACME> ACME{};

  static constexpr auto json_fields() {
    using M = Meta;
    using jsonio::F;
    return std::tuple{F("purpose", &M::Purpose),
                      F("source", &M::Source),
                      F("service", &M::Service, jsonio::kSkipEmpty),
                      F("created", &M::Created),
                      F("renewed", &M::Renewed),
                      F("revoked", &M::Revoked),
                      F("acme", &M::ACME, jsonio::kSkipEmpty)};
  }
};

// One entry as read from disk.
struct Entry {
  std::string Name;
  std::string Dir;
  certstore::Meta Meta;
  pki::Cert Leaf;
  std::vector<pki::Cert> Chain;  // empty when chain.pem holds none
  bool KeyPresent = false;
};

// The bytes of an entry's cert.pem, chain.pem, fullchain.pem and meta.json,
// keyed by file name, kept to undo a change. The key is never in it: no
// operation that takes snapshots changes the key.
struct Snapshot {
  std::string Name;
  std::map<std::string, std::string> Files;
};

// What List found: readable entries sorted by name, and the names of the
// entries that could not be read with the reason, those caught between the
// two renames of a replacement (ErrChanging) among them.
struct Listing {
  std::vector<Entry> Entries;
  std::map<std::string, base::Error> Errors;
};

// Absent when name can name an entry: 1 to 63 characters of a-z, 0-9, '.',
// '_' and '-', a letter or digit first, no "..". Hidden working directories
// start with '.', so they can never pass.
base::Error CheckName(std::string_view name);

// A plain value naming the store directory.
//
// Each operation that changes the store takes the caller's base::Made last:
// its error means it changed nothing; once its change is in place it
// answers success, adds what it made to Changes, and what failed after
// that (a flush, "unflushed"; a removal, "left-behind") to Warnings.
struct Store {
  std::string Dir;

  // A missing store directory is available: the first Add makes it.
  base::Error Available() const;
  base::Result<Listing> List() const;
  // List as last read, read again only when a file it comes from changed
  // since (the store directory, each entry's directory and its files, by
  // their identities, taken before they are read). Kept per process for
  // each store directory; errors and readings too close in time to a
  // change are never kept. Safe from any thread.
  base::Result<std::shared_ptr<const Listing>> Current() const;
  base::Result<Entry> Get(std::string_view name) const;
  // The entry's private key; a key file others may read is refused.
  base::Result<pki::Key> Key(std::string_view name) const;
  // Builds the entry whole in a hidden sibling and renames it into place;
  // gives the entry as written. key may be empty: the entry is then kept
  // without one.
  base::Result<Entry> Add(std::string_view name, const pki::Cert& leaf, const std::vector<pki::Cert>& chain,
                          const certstore::Meta& meta, const pki::Key& key, base::Made& made) const;
  // New certificates for the entry's own key (any leaf when it has none),
  // built whole in a hidden sibling and swapped in with renames; key.pem
  // and whatever else the entry holds go along themselves, and the entry
  // keeps its owners and modes. Gives the entry as written.
  base::Result<Entry> Replace(std::string_view name, const pki::Cert& leaf,
                              const std::vector<pki::Cert>& chain, const certstore::Meta& meta,
                              base::Made& made) const;
  base::Result<certstore::Snapshot> Snapshot(std::string_view name) const;
  // Puts the four files back, all at once as Replace does, only over the
  // key they were taken with (SameKey).
  base::Error Restore(const certstore::Snapshot& snap, base::Made& made) const;
  // Absent when snap's certificate is for the key the entry keeps now (for
  // an entry kept without a key: the key its certificate is for);
  // ErrOtherKey when it is for another; the reading's error when the entry
  // or the copy cannot be read.
  base::Error SameKey(const certstore::Snapshot& snap) const;
  base::Error SetMeta(std::string_view name, const certstore::Meta& meta, base::Made& made) const;
  // Renames the entry to a hidden sibling, then removes it. When only that
  // removal fails, the entry is gone all the same: the warning "left-behind"
  // (wrapping ErrLeftBehind) names the directory.
  base::Error Delete(std::string_view name, base::Made& made) const;

  // Settles every state a crash can leave in the store: an entry replaced
  // half-way gets its old directory back, the hidden working directories
  // of an add, a replacement, a delete or a journal record whose maker is
  // gone are removed, and so are abandoned temporary files in the entries,
  // by the one rule of fsutil/hidden.h (a maker is its process's id and
  // start). Hidden names of a maker that still runs are left to it. Each thing
  // put back or removed is added to *done (when given) as a sentence for
  // the log. With unsettled given, an entry whose leftover cannot be put
  // right is added to it with why and the others are settled all the same;
  // without, the first such failure is the result.
  base::Error Settle(std::vector<std::string>* done = nullptr,
                     std::map<std::string, base::Error>* unsettled = nullptr) const;

  // The reloads a change of the store owes the services that use an
  // entry. Before an entry is replaced, OweReload keeps its previous files
  // (a snapshot) durably in the journal, where they stay until what its
  // services made of the new files is known; ReloadDone then drops them. A
  // crash in between leaves the record, from which the next renewal
  // finishes the reload, or puts the previous files back. A record already
  // there is kept: it holds what the services were last known to load. A
  // record whose flush fails is taken back, and the error says the change
  // it guards must not be made.
  base::Error OweReload(const certstore::Snapshot& previous, base::Made& made) const;
  // Every record, by entry name.
  base::Result<std::vector<certstore::Snapshot>> OwedReloads() const;
  // Drops the record of name; none is no error.
  base::Error ReloadDone(std::string_view name, base::Made& made) const;

  // The entry's directory.
  std::string path(std::string_view name) const;

 private:
  // Builds the entry's new directory with files (cert.pem, chain.pem,
  // fullchain.pem, meta.json), and key.pem and whatever else an operator
  // keeps there themselves (linked), in a hidden sibling that has the entry
  // directory's owner and mode, each file the owner and mode of the one it
  // replaces, then swaps it in with two renames. Once swapped, a failed
  // flush is a warning in made.
  base::Error swapIn(std::string_view name, const std::map<std::string, std::string>& files,
                     base::Made& made) const;
  // The journal's directory.
  std::string owedDir() const;
};

// Absent when the entry's files agree: fullchain.pem is cert.pem followed
// by chain.pem, and cert.pem leads through chain.pem, issuer by issuer, to a
// certificate root signed. Otherwise says what disagrees. A crash of an
// older, file-by-file renewal could leave an entry so.
base::Error CheckFiles(const Entry& e, const pki::Cert& root);

// The names of the entries under dir, sorted: directories (not links) with
// a name CheckName admits; none when dir is missing.
base::Result<std::vector<std::string>> entryNames(const std::string& dir);

// An entry caught between the two renames that replace it, and the
// process making that change when it still runs (0: the change was
// interrupted, and a settle puts the entry back).
struct Changing {
  std::string Name;
  int64_t Pid = 0;
};

// What reads answer for such an entry, wrapping ErrChanging: "being changed
// by process N" while its maker runs (only that process can finish it), or
// "interrupted: run cert.authority_ensure to settle it".
base::Error ChangingError(const Changing& c);

// The entries under dir caught between the two renames that replace them,
// sorted by name; none when dir is missing.
base::Result<std::vector<Changing>> changingEntries(const std::string& dir);

// How many times Store::Current has read a store from its files in this
// process: how a test tells a listing served from memory.
uint64_t CurrentReads();

// Every CERTIFICATE block of the file; none gives an empty list.
base::Result<std::vector<pki::Cert>> readCerts(const std::string& path);

// Writes cert.pem, chain.pem, fullchain.pem and meta.json into dir, in that
// order; the meta is encoded before anything is written.
base::Error writeCerts(const std::string& dir, const pki::Cert& leaf, const std::vector<pki::Cert>& chain,
                       const certstore::Meta& meta);

}  // namespace certstore
