#include "acme/dnsprovider/credential.h"

#include <cerrno>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/nofollow.h"

namespace dnsprovider {

const base::Error ErrCredential = base::Error::New("dns provider credential");

namespace {

constexpr size_t kMaxRedacted = 300;
constexpr size_t kMinRedacted = 4;

// A read buffer that is wiped when it goes, as it held the secret.
struct wiped {
  std::string s;
  ~wiped() {
    if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  }
};

}  // namespace

base::Result<base::Secret> ReadCredential(const std::string& path) {
  auto fd = fsutil::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    int err = fd.error().Errno();
    if (fsutil::RefusedAsLink(err))
      return base::Fail("{}: {} is a symbolic link; name the file itself", base::Cause(ErrCredential), path);
    return base::Fail("{}: {}: {}", base::Cause(ErrCredential), path, base::Error::FromErrno(err).Text());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return base::Fail("{}: {} cannot be examined", base::Cause(ErrCredential), path);
  if (!S_ISREG(st.st_mode)) return base::Fail("{}: {} is not a regular file", base::Cause(ErrCredential), path);
  if ((st.st_mode & 077) != 0) {
    return base::Fail("{}: {} is mode {}; it holds a secret, so only its owner may read it (chmod 0600)",
                        base::Cause(ErrCredential), path, base::Octal4(st.st_mode & 0777));
  }
  if (st.st_size > static_cast<off_t>(kMaxCredential))
    return base::Fail("{}: {} is over {} bytes", base::Cause(ErrCredential), path, kMaxCredential);
  wiped buf;
  buf.s.resize(kMaxCredential + 1);
  size_t got = 0;
  while (got < buf.s.size()) {
    ssize_t n = ::read(fd->get(), buf.s.data() + got, buf.s.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("{}: {} cannot be read", base::Cause(ErrCredential), path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxCredential) return base::Fail("{}: {} cannot be read", base::Cause(ErrCredential), path);
  auto text = base::TrimSpace(std::string_view(buf.s.data(), got));
  if (text.empty()) return base::Fail("{}: {} is empty", base::Cause(ErrCredential), path);
  return base::Secret(text);
}

base::Error CheckCredential(const Config& c) { return ReadCredential(c.CredentialFile).error(); }

std::string redact(std::string_view text, std::string_view secret) {
  std::string out;
  if (secret.size() >= kMinRedacted) {
    size_t from = 0;
    for (size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, from)) {
      out.append(text.substr(from, at - from));
      out += "[redacted]";
      from = at + secret.size();
    }
    out.append(text.substr(from));
  } else {
    out = text;
  }
  if (out.size() > kMaxRedacted) {
    out.resize(kMaxRedacted);
    out += "...";
  }
  return out;
}

}  // namespace dnsprovider
