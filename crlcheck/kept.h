// Internal to crlcheck: the list in force of each list file, kept on disk
// in the agent's own data so that a restart knows it. A file that cannot
// be read at start, or holds a list that may not replace the one it held,
// then keeps the revocations it stood for, as it would have while the
// agent ran.
//
// One file per list file of the folder, named after it with ".kept"
// ("root.crl.kept"): the list in PEM, followed by the certificate of the
// issuer that verified it, also in PEM (openssl crl and openssl x509 read
// either). Each is written whole by the one writer, so a crash leaves the
// list kept before or the new one, never a mix, and a hidden leftover
// that the next start settles. Only lists an issuer certificate verified
// are kept, and only one per list file: at most kMaxLists, each of at most
// kMaxListBytes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "crlcheck/folder.h"
#include "internal/base/error.h"
#include "internal/ossl/ossl.h"

namespace crlcheck::detail {

class KeptLists {
 public:
  using Log = std::function<void(const std::string& line)>;

  // The store in dir (created when first written), for the list folder
  // folder; log takes one finished line at a time.
  KeptLists(std::string dir, std::string folder, Log log);

  // What the store holds, by the list file's path in the folder, each as
  // the file's list in force. Settles what a crash left first. A kept list
  // that cannot be read, that the certificate kept with it did not sign,
  // or whose issuer is no longer among the authorities (the fleet masters'
  // authority, or under it) is dropped, with a line saying so.
  std::map<std::string, FileLists> Load(X509_STORE* authorities);

  // Brings the store in line with a reading that read the folder: keeps
  // each file's list in force that an issuer certificate verified, unless
  // it is kept already, and drops the lists of files that are gone. A
  // failure is logged when it differs from the last one, and what failed
  // is tried again at the next reading.
  void Keep(const FolderReading& reading);

 private:
  std::string dir_;
  std::string folder_;
  Log log_;
  // What each kept file on disk holds, by its name ("" for one to drop).
  std::map<std::string, std::string> onDisk_;
  std::string lastErr_;
};

// The kept file's name for a list file's name.
std::string KeptName(const std::string& listFile);

}  // namespace crlcheck::detail
