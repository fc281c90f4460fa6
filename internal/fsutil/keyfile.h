// A file that holds a secret (a private key, a TSIG secret, an API token),
// read from the file itself: opened without waiting on a named pipe, then
// judged on the open file (a regular file that neither its group nor others
// may use, of a bounded size), so that what was judged is what is read.
// Whether a symbolic link in its last name is followed is the caller's:
// the authority's keys may be links to where an operator keeps them, an
// account's key and a provider's credential never. So is whether a file its
// group or others may use is refused or read all the same (the serving TLS
// key and the audit trail's key, which deployments may have shared with a
// group, are read and warned about). Each caller words the refusals and
// warnings in its own sentences; the reader only says which one.
#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace fsutil {

struct KeyFile {
  enum class Fault {
    kNone,
    kOpen,            // err: "open <path>: <reason>", errno kept (a missing file is ENOENT)
    kLink,            // the last name is a symbolic link (Links::kRefuse); err: the open's refusal
    kStat,            // err: "stat <path>: <reason>"
    kNotRegular,      // a directory, a named pipe, a device...
    kNotOwnersAlone,  // perm has a group or other bit
    kTooLarge,        // larger than the bound; err: "read <path>: file is larger than <max> bytes"
    kRead,            // err: "read <path>: <reason>", or the file grew past the bound while read
  };
  Fault fault = Fault::kNone;
  base::Error err;
  mode_t perm = 0;    // the file's permission bits (0777), once examined
  mode_t type = 0;    // the file's type bits (S_IFMT), once examined
  base::Secret text;  // with kNone: every byte of the file

  bool ok() const { return fault == Fault::kNone; }
};

// The bound on a private key's file: far beyond any key of ours (an RSA key
// of 16384 bits is some 13 KiB of PEM), so only a damaged file or another
// kind of file is refused.
inline constexpr size_t kMaxKeyFile = 65536;

enum class Links { kRefuse, kFollow };
// Whether a file with a group or other bit is refused (kNotOwnersAlone) or
// read, its perm telling the caller.
enum class Shared { kRefuse, kRead };

// The file at path, of at most max bytes. A file larger than max by its
// size is refused before any byte is read; one that grows past max while
// it is read, after max+1 bytes. Every byte read is wiped once dropped.
KeyFile ReadKeyFile(const std::string& path, size_t max, Links links = Links::kRefuse,
                    Shared shared = Shared::kRefuse);

}  // namespace fsutil
