/*
 * Reads a configured file through ReadKeyFile and turns each fault into one sentence giving the
 * setting, the path, the problem and the remedy. ReadNamed goes through ReadNamedSecret, which
 * passes the KeyFile to Refusal; failed opens are looked at again by path to find better words.
 * ReadBounded skips those sentences and mostly keeps the reader's own error.
 */
#include "internal/fsutil/named.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/fsutil/bounded.h"
#include "internal/fsutil/files.h"

namespace fsutil {

const base::Error kUnfitFile = base::Error::New("the file is not of the kind its reader takes");

// Takes a whole st_mode or the bare type bits, since the mask drops the permissions: 0100640 gives
// "a regular file". A type of 0, never examined, falls to the default.
std::string_view TypeWords(unsigned type) {
  switch (type & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a named pipe";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
    case S_IFBLK:
      return "a device";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "not a regular file";
  }
}

namespace {

std::string remedyOf(const FileKind& kind) {
  if (!kind.remedy.empty()) return std::string(kind.remedy);
  return fmt::format(
      "point {} at a regular file of at most {} bytes that holds {} and that this agent's user can read",
      kind.name, kind.max, kind.holding);
}

base::Error refuse(const std::string& path, const FileKind& kind, std::string_view problem,
                   std::vector<base::Error> causes) {
  // Added to whatever causes the caller gives, so each sentence built here can be recognised as a
  // refusal of the file.
  causes.push_back(kUnfitFile);
  return base::Error::Wrap(fmt::format("{} {} {}; {}", kind.name, path, problem, remedyOf(kind)),
                           std::move(causes));
}

// Why an open(2) failed, in the words of the sentence. A socket or a device
// that the open itself refuses (ENXIO, EOPNOTSUPP) is named by what it is.
// A link that leads to no file is no missing file: it is named as a link,
// and does not pass as missing (ENOENT) where a missing file is allowed.
base::Error openRefusal(const std::string& path, const FileKind& kind, int err) {
  base::Error cause = base::Error::FromErrno(err);
  if (err == ENOENT) {
    struct stat st {};
    // ENOENT may concern the link's target, so lstat asks about the name itself.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(PATH_MAX), '\0');
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      // readlink writes no terminating NUL and returns the length, or -1 on failure; a failure
      // leaves target empty and picks the sentence without it.
      target.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return refuse(path, kind,
                    target.empty() ? std::string("is a symbolic link that leads to no file")
                                   : fmt::format("is a symbolic link to {}, which leads to no file", target),
                    {});
    }
    return refuse(path, kind, "does not exist", {cause});
  }
  struct stat st {};
  // Follows links just as the open did, so a followed link to a socket is called a socket. The
  // name may lead elsewhere by now, so the answer only chooses words.
  const int found = kind.links == Links::kFollow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (found == 0 && !S_ISREG(st.st_mode)) {
    return refuse(path, kind, fmt::format("is {}, not a regular file", TypeWords(st.st_mode)), {cause});
  }
  return refuse(path, kind, fmt::format("cannot be opened: {}", cause.Text()), {cause});
}

}  // namespace

base::Error Refusal(const std::string& path, const FileKind& kind, const KeyFile& k) {
  using F = KeyFile::Fault;
  switch (k.fault) {
    case F::kNone:
      break;
    case F::kOpen:
      return openRefusal(path, kind, k.err.Errno());
    case F::kLink:
      return refuse(path, kind, "is a symbolic link, which is not followed here", {});
    case F::kStat:
      // Rebuilding the error from its errno leaves out the "stat <path>:" prefix, as the sentence
      // already names the path.
      return refuse(path, kind,
                    fmt::format("cannot be examined: {}", base::Error::FromErrno(k.err.Errno()).Text()),
                    {k.err});
    case F::kNotRegular:
      return refuse(path, kind, fmt::format("is {}, not a regular file", TypeWords(k.type)), {});
    case F::kNotOwnersAlone:
      return refuse(
          path, kind,
          fmt::format("is mode {:04o}; it holds a secret, so only its owner may read it (chmod 0600)",
                      static_cast<unsigned>(k.perm)),
          {});
    case F::kTooLarge:
      return refuse(path, kind, fmt::format("is larger than {} bytes", kind.max), {kFileTooLarge});
    case F::kRead:
      // Growth past the bound arrives as kRead too, so it is told apart before the errno is put
      // into words.
      if (k.err.Is(kFileTooLarge)) {
        return refuse(path, kind, fmt::format("grew larger than {} bytes while it was read", kind.max),
                      {kFileTooLarge});
      }
      return refuse(path, kind,
                    fmt::format("cannot be read: {}", base::Error::FromErrno(k.err.Errno()).Text()), {k.err});
  }
  // Only kNone gets here. Empty means zero bytes: a file holding a single newline passes.
  if (k.text.empty() && !kind.emptyOk) return refuse(path, kind, "is empty", {});
  return {};
}

base::Result<base::Secret> ReadNamedSecret(const std::string& path, const FileKind& kind) {
  // With Shared::kRead, a file of mode 0640 is read rather than refused.
  KeyFile k = ReadKeyFile(path, kind.max, kind.links, Shared::kRead);
  if (base::Error err = Refusal(path, kind, k)) return err;
  return std::move(k.text);
}

base::Result<std::string> ReadBounded(const std::string& path, size_t max, Links links) {
  using F = KeyFile::Fault;
  KeyFile k = ReadKeyFile(path, max, links, Shared::kRead);
  switch (k.fault) {
    case F::kNone:
      return std::string(k.text.view());
    case F::kNotRegular:
    case F::kLink:
      // The type is spelled out for kLink because the open itself failed, leaving k.type at 0.
      return base::Error::Wrap(fmt::format("{} is {}, not a regular file", path,
                                           k.fault == F::kLink ? "a symbolic link" : TypeWords(k.type)),
                               {kUnfitFile});
    case F::kTooLarge:
      return base::Error::Wrap(k.err.Text(), {k.err, kUnfitFile});
    default:
      return k.err;
  }
}

base::Result<std::string> ReadNamed(const std::string& path, const FileKind& kind) {
  auto secret = ReadNamedSecret(path, kind);
  if (!secret) return secret.error();
  // This copy is an ordinary string outside base::Secret, so secrets belong with ReadNamedSecret.
  return std::string(secret->view());
}

}  // namespace fsutil
