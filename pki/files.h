// The authority's files: the certificate subsystem's names for the one
// durable writer and the one rule for leftovers (internal/fsutil/hidden.h:
// a leftover's maker is known by its process's id and start), the
// readers of one certificate and one private key, the retired intermediates
// kept under "retired", and the issuer id that names an intermediate's
// directory, revocation list and its URL.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/base/made.h"
#include "internal/base/secret.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "pki/cert.h"
#include "pki/sign.h"

namespace pki {

class Authority;

// Replaces path with data durably through the one writer
// (fsutil::WriteFileAtomic): a temporary sibling
// "." + base + ".tmp-" + its maker + "-" + a token (made 0600), set to
// mode, written, flushed and renamed over path; then the directory is
// flushed. The rename is the commit point: an error means the target is
// untouched and the temporary file removed; a failed flush after it is an
// "unflushed" warning in made (the new file is in place, but its name may
// not survive a crash), and the write answers success.
base::Error WriteFileSync(const std::string& path, std::string_view data, mode_t mode, base::Made& made);

// The same for a file in a working directory that nobody sees before it is
// renamed into place: there the flush comes before that commit point, so a
// failed flush is the write's plain failure, and the caller takes the
// working directory back.
base::Error WriteWorkFile(const std::string& path, std::string_view data, mode_t mode);

// Makes a fresh hidden working directory beside dir (mode 0700):
// "." + base + kind + this process as maker + "-" + random hex digits, kind
// being ".new-", ".next-" and the like (fsutil::HiddenForm::Marked(kind)).
// The name carries its maker, so no settle takes it for a leftover while
// this process runs, and every settle after a crash does, by the one rule
// of fsutil/hidden.h.
base::Result<std::string> makeWorkDir(const std::string& dir, const char* kind, const Rand& rand);

// Removes the temporary files of WriteFileSync that a crash left in dir (a
// missing dir holds none), through fsutil::Settle; *removed (when given)
// gets the path of each one removed.
base::Error removeAbandonedTemps(const std::string& dir, std::vector<std::string>* removed = nullptr);

// A working directory that is removed, with all it holds, on every way out
// unless it was published.
class WorkDir {
 public:
  explicit WorkDir(std::string path) : path_(std::move(path)) {}
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }
  // Renamed into place: nothing is left to remove.
  void published();

 private:
  std::string path_;
};

// The one certificate of a PEM file.
base::Result<Cert> readCert(const std::string& path);

// The text of a key file that only its owner may read, judged on the file
// actually opened (fsutil::ReadKeyFile), a symbolic link followed: anything
// but a regular file, one with any group or other permission bit and one
// over 64 KiB are refused. A missing file keeps its errno.
base::Result<base::Secret> readKeyFile(const std::string& path);

// The private key of such a file. A missing file keeps its errno (ENOENT)
// so callers can tell it from other failures.
base::Result<Key> readKey(const std::string& path);

// The first 16 lower-case hex digits of the certificate's SHA-256
// fingerprint: the name of its retired directory and its revocation list.
std::string IssuerID(const Cert& c);

// baseURL, a "/" when it does not end in one, the issuer id and ".crl".
std::string CRLURL(std::string_view baseURL, const Cert& c);

// One retired intermediate.
struct Retired {
  std::string ID;  // its issuer id, the directory's name
  pki::Cert Cert;
  base::Time RetiredAt;
  base::Time Until;  // end of its overlap

  // Whether it still signs and is still served at now: before Until and
  // before the certificate ends.
  bool InOverlap(base::Time now) const;

 private:
  Key key;  // reached through Authority::Signers
  friend class Authority;
  friend base::Result<std::vector<Retired>> readRetired(const std::string& dir, const pki::Cert& root);
  friend base::Error writeRetired(const std::string& dir, const Retired& r);
  friend base::Result<Authority> Rollover(const Authority& a, const Rand& rand, base::Time now,
                                          base::Made& made);
};

// retired.json: exactly these two keys, in this order.
struct retiredJSON {
  base::Time RetiredAt;
  base::Time Until;
  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("retired", &retiredJSON::RetiredAt), jsonio::F("until", &retiredJSON::Until)};
  }
};

// The retired intermediates of the authority in dir, newest retirement
// first; each must belong to root and carry its own key.
base::Result<std::vector<Retired>> readRetired(const std::string& dir, const Cert& root);

}  // namespace pki
