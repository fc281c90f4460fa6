// Revocation: the record of every certificate the installation authority
// revoked (state.json) and one X.509 revocation list per intermediate that
// signs, served by the web server under /pki/crl/. Lists are issued again
// before they run out, when a revocation is added and when an intermediate
// joins or leaves. Nothing is kept in memory between calls and nothing is
// locked here: callers that change the record hold the authority lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/made.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "internal/ossl/ossl.h"
#include "pki/authority.h"

namespace revocation {

// One revocation; never removed from the record.
struct Entry {
  std::string Serial{};  // upper-case hex without leading zeros (NormalSerial)
  std::string Issuer{};  // the issuer id of the intermediate that issued it
  std::string Reason{};  // one of ReasonNames
  base::Time RevokedAt{};
  std::string Name{};  // the store entry it was kept under; may be empty
  // The revoked certificate's key (pki::KeySHA256), when the certificate
  // was kept here: a key once revoked is never certified again. Left out
  // when unknown, as in records written before it was kept.
  std::string KeySHA256{};

  static constexpr auto json_fields() {
    using E = Entry;
    using jsonio::F;
    return std::tuple{F("serial", &E::Serial),         F("issuer", &E::Issuer), F("reason", &E::Reason),
                      F("revoked_at", &E::RevokedAt), F("name", &E::Name),
                      F("key_sha256", &E::KeySHA256, jsonio::kSkipEmpty)};
  }
};

// One certificate a served list names, as cert.crl and cert.revoke show
// it: the serial, revocation time and reason the list carries, its issuer,
// and the store name the record keeps for it (empty when none).
struct Listed {
  std::string Serial{};
  std::string Issuer{};
  std::string Reason{};
  base::Time RevokedAt{};
  std::string Name{};

  static constexpr auto json_fields() {
    using L = Listed;
    using jsonio::F;
    return std::tuple{F("serial", &L::Serial), F("issuer", &L::Issuer), F("reason", &L::Reason),
                      F("revoked_at", &L::RevokedAt), F("name", &L::Name)};
  }
};

// The last list issued for one intermediate.
struct Issued {
  int64_t Number = 0;
  base::Time ThisUpdate;
  base::Time NextUpdate;
  int64_t Count = 0;  // how many of the issuer's entries it carries

  static constexpr auto json_fields() {
    using I = Issued;
    using jsonio::F;
    return std::tuple{F("number", &I::Number), F("this_update", &I::ThisUpdate),
                      F("next_update", &I::NextUpdate), F("count", &I::Count)};
  }
};

// state.json.
struct State {
  // The one list-number counter of every issuer: the number of the last list
  // issued, or set aside for a list about to be issued.
  int64_t Number = 0;
  std::vector<Entry> Entries;
  std::map<std::string, Issued> Lists;  // by issuer id

  // The entry of serial from issuer, or null.
  const Entry* Find(std::string_view serial, std::string_view issuer) const;

  // The entry that revokes a certificate kept in the store under name
  // (made at created), or null. The record, not the store's mark, says
  // what is revoked: an entry of the certificate's serial (serials are
  // 127 random bits, so the serial names it under whichever issuer it was
  // filed), or of its key, since a key once revoked is never certified
  // again. An entry written before keys were kept with it revokes the key
  // of the store entry it names when that entry was made no later than
  // the revocation: an entry keeps its key for life, so a newer
  // certificate there still carries the revoked key.
  const Entry* Revoking(const pki::Cert& leaf, std::string_view name, base::Time created) const;

  static constexpr auto json_fields() {
    using S = State;
    using jsonio::F;
    return std::tuple{F("number", &S::Number), F("entries", &S::Entries), F("lists", &S::Lists)};
  }
};

// One served list as cert.crl and cert.revoke describe it.
struct Info {
  std::string Issuer;        // the intermediate's common name
  std::string IssuerSHA256;  // its fingerprint
  std::string IssuerID;      // not in the JSON form
  bool Current = false;
  int64_t Number = 0;     // read back from the served file; 0 when unreadable
  base::Time ThisUpdate;  // likewise; zero when unreadable
  base::Time NextUpdate;
  std::string URL;  // empty when no base URL was given
  std::string PublicPath;
  // What the served file names, in its order; empty when unreadable. The
  // number, the times and these come from one list: the one relying
  // parties fetch.
  std::vector<Listed> Revoked;
  // Not in the JSON form: the serials the record holds revoked by this
  // issuer that the served list does not name (a publication that failed
  // after the revocation was recorded), in record order.
  std::vector<std::string> Unlisted;

  static constexpr auto json_fields() {
    using I = Info;
    using jsonio::F;
    return std::tuple{
        F("issuer", &I::Issuer), F("issuer_sha256", &I::IssuerSHA256), F("current", &I::Current),
        F("number", &I::Number), F("this_update", &I::ThisUpdate),     F("next_update", &I::NextUpdate),
        F("url", &I::URL),       F("public_path", &I::PublicPath),     F("revoked", &I::Revoked)};
  }
};

// The reason names accepted, in code order: unspecified (0), keyCompromise
// (1), affiliationChanged (3), superseded (4), cessationOfOperation (5),
// privilegeWithdrawn (9).
const std::vector<std::string>& ReasonNames();

// The reason code of a name from ReasonNames, or -1.
int reasonCode(std::string_view name);
// The name of a reason code, or "" for a code ReasonNames does not hold.
std::string reasonName(int code);

// A serial number as people copy it (white space around it, colons, either
// case, an optional 0x) in the record's form: upper-case hex without leading
// zeros. Empty when the text is not a positive hex number of at most 64
// digits.
std::string NormalSerial(std::string_view text);

// The certificate's serial in the record's form (NormalSerial).
std::string SerialOf(const pki::Cert& c);

// The base::kListsUnpublished warning of a revocation recorded whose lists
// were not issued again: what stopped them, and what issues them.
base::Error Unpublished(std::string_view serial, const base::Error& cause);

// The base::kListsUnpublished warning of a served list that lags the
// record (Info's Unlisted): the serials it does not name yet, and what
// issues it.
base::Error Lagging(const Info& served);

// A served list that is no whole list signed by the key of its issuer:
// ReadServed's error, wrapped as "<text>: <file>".
extern const base::Error ErrNotSigned;

// One list as served: its bytes and the list they hold.
struct Served {
  std::string DER;
  ossl::X509CRLPtr CRL;
};

// Where the record and the lists live.
//
// Revoke and Publish take the caller's base::Made last: an error means
// nothing was changed (the list-number counter aside, which no reader of
// the lists sees); once the record or a list is written the call answers
// success, with what it made in Changes and what failed after that in
// Warnings ("unflushed", "lists-unpublished", "lists-unrecorded").
struct Lists {
  std::string Dir;     // the record directory: state.json
  std::string Public;  // the served directory: crl.der and crl/<issuer id>.crl

  // The record; a missing file is the empty record.
  base::Result<State> Load() const;

  // Records e (revoked now) and issues every list again; gives the record
  // as it stands afterwards. A serial already recorded for the issuer is
  // refused. Once the record holds e, the lists follow even when the
  // record's flush failed, and lists that cannot be issued are the warning
  // Unpublished: the record stands either way.
  base::Result<State> Revoke(const pki::Authority& a, Entry e, base::Time now, base::Made& made) const;

  // The issuer ids of the signers at now whose lists must be issued again,
  // in signer order.
  base::Result<std::vector<std::string>> Stale(const pki::Authority& a, base::Time now) const;

  // Issues the lists of the stale signers at now (every signer when forced)
  // and drops the lists of intermediates that no longer sign. *written (when
  // given) gets the issuer ids whose lists were written. A list number is
  // never given twice, even when a run fails part-way: the numbers of a run
  // are set aside on disk before any list carries one. A list written whose
  // directory flush failed stands and is recorded, and the others are made
  // all the same; a list that cannot be made stops the run, a warning once
  // another was written.
  base::Error Publish(const pki::Authority& a, base::Time now, bool force, std::vector<std::string>* written,
                      base::Made& made) const;

  // The list the signer serves now (crl/<issuer id>.crl), read as every
  // reader of a served list reads it: opened without waiting, judged on
  // the file opened (a regular file) and bounded (fsutil::ReadBounded,
  // whose errors it gives: a missing file keeps ENOENT), and taken only
  // when it is one whole list the signer's key signed (else ErrNotSigned).
  base::Result<Served> ReadServed(const pki::Signer& signer) const;

  // Whether the list the signer serves now (and crl.der, for the current
  // intermediate) is one it signed that names serial (NormalSerial form):
  // what relying parties fetch, read from the files themselves.
  bool Names(const pki::Signer& signer, std::string_view serial) const;

  // The served lists of the signers at now, read back and checked.
  base::Result<std::vector<Info>> Describe(const pki::Authority& a, std::string_view baseURL,
                                           base::Time now) const;

  base::Error save(const State& s, base::Made& made) const;
  // Writes s to be relied on at once: a failed flush is the write's
  // failure, as before the change it guards.
  base::Error reserve(const State& s) const;
  // Publish over the record s as loaded; s ends as saved.
  base::Error publish(State& s, const pki::Authority& a, base::Time now, bool force,
                      std::vector<std::string>* written, base::Made& made) const;
  std::string listPath(std::string_view id) const;
  std::string currentPath() const;
};

// The entries of one issuer, in record order.
std::vector<Entry> entriesOf(const State& s, std::string_view issuer);

// The DER list of one signer: version 2, one entry per record entry in
// order, the list number, this update an hour before now and next update
// seven days after it.
base::Result<std::string> build(const pki::Signer& signer, const std::vector<Entry>& entries, int64_t number,
                                base::Time now);

}  // namespace revocation
