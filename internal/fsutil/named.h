// A file that a setting names (the configuration, the serving certificate
// and key, the token, the masters' authorities, ...) or that the agent keeps
// for itself (a store entry, the authority's files, the revocation record),
// read the one way such a file is read: opened without waiting (a named pipe
// in its place does not hold the reader), judged on the file opened (a
// regular file, not what the name showed a moment before), bounded by a
// size that fits its kind, and read within that bound. Anything else is
// refused with one sentence that names the file, says what it is, and says
// what to do.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/fsutil/keyfile.h"

namespace fsutil {

// What a named file is to its reader.
struct FileKind {
  // How the sentence names the file: the setting that names it
  // ("auth.tokenFile") or its role ("the certificate store's meta.json").
  std::string_view name;
  // What it must hold: "the bearer token on its first line".
  std::string_view holding;
  // The most bytes it may have.
  size_t max = 0;
  // Whether a symbolic link in its last name is followed (the file it
  // leads to is the one judged) or refused.
  Links links = Links::kFollow;
  // Whether an empty file is read (as "") or refused.
  bool emptyOk = false;
  // What to do when it is refused. Empty: "point <name> at a regular file
  // of at most <max> bytes that holds <holding> and that this agent's user
  // can read", the remedy of a file a setting names.
  std::string_view remedy;
};

// Identity of a refusal of a file's kind, whatever the path: not a regular
// file, a link where none is followed, too large, or empty. A missing file
// keeps ENOENT as its Errno (a caller that allows one asks so), but a link
// that leads to no file is refused as such, without it; a file too large
// Is(kFileTooLarge) as well.
extern const base::Error kUnfitFile;

// The file at path as its kind allows, or the sentence that refuses it:
// "<name> <path> is a named pipe, not a regular file; point <name> at ...".
base::Result<std::string> ReadNamed(const std::string& path, const FileKind& kind);
// The same for a file that holds a secret: every byte read is wiped once
// dropped.
base::Result<base::Secret> ReadNamedSecret(const std::string& path, const FileKind& kind);

// The sentence that refuses k, read by ReadKeyFile with the kind's bound and
// links (a caller that wants the key file's mode as well, or refuses a
// secret its group or others may read); none when k is a file the kind
// takes.
base::Error Refusal(const std::string& path, const FileKind& kind, const KeyFile& k);

// What a file of this type (st_mode's S_IFMT bits) is, as a sentence says
// it: "a directory", "a named pipe", "a socket", "a device", "a regular
// file", "a symbolic link".
std::string_view TypeWords(unsigned type);

}  // namespace fsutil
