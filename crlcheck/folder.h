// Internal to crlcheck: one reading of the list folder, built without any
// lock and never changed afterwards; only each list's cache of signature
// checks changes, behind its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/ossl/ossl.h"

namespace crlcheck::detail {

// Whether a list was signed by an issuer certificate, and when not, why.
enum class Signed { kYes, kBadSignature, kMayNotSign };

// One usable revocation list.
struct List {
  std::string file;                        // the folder joined with the file name
  std::array<unsigned char, 32> sum{};     // SHA-256 of the file's bytes (zero for a kept list)
  std::array<unsigned char, 32> crlSum{};  // SHA-256 of the list's DER, whatever form its file had
  ossl::X509CRLPtr crl;
  std::string issuer;                                   // the issuer's name as names compare (ossl::NameKey)
  std::unordered_map<std::string, base::Time> revoked;  // decimal serial -> revocation time
  ossl::BNPtr number;                                   // the CRL number; null when absent
  base::Time thisUpdate;
  std::optional<base::Time> nextUpdate;

  // Whether issuer signed this list and may sign lists at all. A verdict is
  // kept per issuer certificate (by the SHA-256 of its DER), so a signature
  // is verified once per issuer however many handshakes ask; *first is set
  // for the first call that passes first (the check that tells of the
  // verdict once), whichever call reached the verdict.
  Signed SignedBy(X509* issuer, bool* first = nullptr) const;
  // The first issuer certificate that verified this list (a masters'
  // authority when it was read, or the issuer in a handshake's verified
  // chain); null while none has.
  ossl::X509Ptr Signer() const;

 private:
  mutable std::mutex mu_;
  struct Verdict {
    Signed verdict;
    bool told;  // a call that passed first has had it
  };
  mutable std::map<std::array<unsigned char, 32>, Verdict> signed_;
  mutable ossl::X509Ptr signer_;
};

// The lists one file of the folder stands for.
struct FileLists {
  // The list in force: the first one read from the file, or a later one
  // that could replace it (ReplaceRefusal).
  std::shared_ptr<const List> good;
  // Later bytes of the file while good's issuer certificate is not known
  // (no authority names it and no handshake has verified it yet): judged
  // beside good, so a list another key signed is passed over and good still
  // counts, and taken in once an issuer certificate verifies it.
  std::shared_ptr<const List> trial;
  // The bytes last refused, so that the same bytes are judged again without
  // being parsed.
  std::shared_ptr<const List> refused;
  // Whether good's issuer certificate was known when the reading was made.
  bool goodKnown = false;
};

struct FolderReading {
  // The lists by their issuer's name as names compare (ossl::NameKey),
  // newest first.
  std::map<std::string, std::vector<std::shared_ptr<const List>>> byIssuer;
  uint64_t number = 0;      // which reading of its checker this is, from 1
  std::string fingerprint;  // Fingerprint of the folder as it was read
  base::Error err;          // why the folder could not be listed
  std::vector<std::string> problems;
  base::Time readAt;
  // The folder holds more than kMaxLists list files; none was read.
  bool overflow = false;
  // What each list file stands for, by path. Through a reading that read
  // none (the folder could not be listed, or held too many), those of the
  // reading before, kept so that a file unreadable after it still keeps the
  // list it held; they are then not judged.
  std::map<std::string, FileLists> files;

  int Count() const;
  // Whether an issuer certificate verified, since the reading was made, a
  // list it holds on trial, or (with keeping) a list in force whose issuer
  // certificate was not known: the next reading then takes the trial in,
  // and keeps the list.
  bool Owed(bool keeping) const;
};

// Whether a file name is a list file's: no leading dot, and the extension
// .crl, .der or .pem in any letter case.
bool ListFileName(std::string_view name);

// The folder's fingerprint: name, size, modification time, inode and change
// time of every list file by name (a link's own), in name order;
// "error:<text>" when the folder cannot be listed. Equal fingerprints: no
// list file changed.
std::string Fingerprint(const std::string& dir);

// Reads the folder whole. A file of prev (may be null) whose bytes are the
// same is not parsed again: its list is taken over as it is. A file's new
// bytes replace the list it held in prev only when ReplaceRefusal allows;
// anything else (a list that may not replace it, and a file still there
// that cannot be read: not a regular file, too large, unreadable, not a
// list) keeps that list in force, and the reading's problems say why. A
// list whose issuer one of authorities names is verified with its key as
// it is read.
FolderReading Read(const std::string& dir, base::Time now, const FolderReading* prev = nullptr,
                   const std::vector<ossl::X509Ptr>& authorities = {});

// Reads one list file (DER, or the first PEM block, which must be an X509
// CRL). The file is opened without following a link and without waiting
// for a pipe's writer, and judged on what was opened: anything but a
// regular file is refused in the words the look at the folder uses. The
// error is the reason alone, without the path (whoever reports it names
// the file); a file that is gone keeps its ENOENT. A list of known that
// was read from the same file with the same bytes is returned in place of
// a new one.
base::Result<std::shared_ptr<const List>> ReadList(
    const std::string& path, const std::vector<std::shared_ptr<const List>>& known = {});

// Parses a list's bytes (DER, or the first PEM block, which must be an X509
// CRL) as the list of file. The error is the reason alone.
base::Result<std::shared_ptr<List>> ParseList(const std::string& file, std::string_view data);

// Whether a is newer than b: the higher CRL number when both carry one and
// they differ, else the later this-update time.
bool Newer(const List& a, const List& b);

// Why next may not replace last, the list in force from the same file, or
// "" when it may: it must name the same issuer, carry a CRL number no lower
// (or, where either has none, be issued no earlier), and, once last's
// issuer certificate is known, be signed with that certificate's key.
std::string ReplaceRefusal(const List& next, const List& last);

// How a list is named in the log: its issuer, and its number or when it
// was issued.
std::string Describe(const List& l);

// Verifies l with the authorities its issuer's name names, unless an issuer
// certificate verified it already; whether one has.
bool Confirm(const List& l, const std::vector<ossl::X509Ptr>& authorities);

}  // namespace crlcheck::detail
