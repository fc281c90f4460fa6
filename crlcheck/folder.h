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
  std::string file;                     // the folder joined with the file name
  std::array<unsigned char, 32> sum{};  // SHA-256 of the file's bytes
  ossl::X509CRLPtr crl;
  std::unordered_map<std::string, base::Time> revoked;  // decimal serial -> revocation time
  ossl::BNPtr number;                                   // the CRL number; null when absent
  base::Time thisUpdate;
  std::optional<base::Time> nextUpdate;

  // Whether issuer signed this list and may sign lists at all. A verdict is
  // kept per issuer certificate (by the SHA-256 of its DER), so a signature
  // is verified once per issuer however many handshakes ask; *first is set
  // for the one call that reached it.
  Signed SignedBy(X509* issuer, bool* first = nullptr) const;

 private:
  mutable std::mutex mu_;
  mutable std::map<std::array<unsigned char, 32>, Signed> signed_;
};

struct FolderReading {
  // The lists by their issuer's name as names compare (ossl::NameKey),
  // newest first.
  std::map<std::string, std::vector<std::shared_ptr<const List>>> byIssuer;
  uint64_t number = 0;      // which reading of its checker this is, from 1
  std::string fingerprint;  // Fingerprint of the folder as it was read
  base::Error err;  // why the folder could not be listed
  std::vector<std::string> problems;
  base::Time readAt;
  // The folder holds more than kMaxLists list files; none was read.
  bool overflow = false;
  // The lists of the reading before, by file, kept through a reading that
  // read none (the folder could not be listed, or held too many), so that a
  // file unreadable after it still keeps the list it held. Never judged.
  std::map<std::string, std::shared_ptr<const List>> carried;

  int Count() const;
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
// same is not parsed again: its list is taken over as it is; one that is
// still there but cannot be read (not a regular file, too large,
// unreadable, not a list) keeps the list it held in prev.
FolderReading Read(const std::string& dir, base::Time now, const FolderReading* prev = nullptr);

// Reads one list file (DER, or the first PEM block, which must be an X509
// CRL). The file is opened without following a link and without waiting
// for a pipe's writer, and judged on what was opened: anything but a
// regular file is refused in the words the look at the folder uses. The
// error is the reason alone, without the path (whoever reports it names
// the file); a file that is gone keeps its ENOENT. When before (may be
// null) was read from the same file with the same bytes, it is returned in
// place of a new list.
base::Result<std::shared_ptr<const List>> ReadList(const std::string& path,
                                                   std::shared_ptr<const List> before = nullptr);

// Whether a is newer than b: the higher CRL number when both carry one and
// they differ, else the later this-update time.
bool Newer(const List& a, const List& b);

}  // namespace crlcheck::detail
