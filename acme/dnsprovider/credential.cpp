#include "acme/dnsprovider/credential.h"

#include "internal/base/text.h"
#include "internal/fsutil/keyfile.h"

namespace dnsprovider {

const base::Error ErrCredential = base::Error::New("dns provider credential");

namespace {

constexpr size_t kMaxRedacted = 300;
constexpr size_t kMinRedacted = 4;

}  // namespace

base::Result<base::Secret> ReadCredential(const std::string& path) {
  using Fault = fsutil::KeyFile::Fault;
  fsutil::KeyFile k = fsutil::ReadKeyFile(path, kMaxCredential);
  switch (k.fault) {
    case Fault::kNone:
      break;
    case Fault::kLink:
      return base::Fail("{}: {} is a symbolic link; name the file itself", base::Cause(ErrCredential), path);
    case Fault::kOpen:
      return base::Fail("{}: {}: {}", base::Cause(ErrCredential), path,
                        base::Error::FromErrno(k.err.Errno()).Text());
    case Fault::kStat:
      return base::Fail("{}: {} cannot be examined", base::Cause(ErrCredential), path);
    case Fault::kNotRegular:
      return base::Fail("{}: {} is not a regular file", base::Cause(ErrCredential), path);
    case Fault::kNotOwnersAlone:
      return base::Fail("{}: {} is mode {}; it holds a secret, so only its owner may read it (chmod 0600)",
                        base::Cause(ErrCredential), path, base::Octal4(k.perm));
    case Fault::kTooLarge:
      return base::Fail("{}: {} is over {} bytes", base::Cause(ErrCredential), path, kMaxCredential);
    case Fault::kRead:
      return base::Fail("{}: {} cannot be read", base::Cause(ErrCredential), path);
  }
  auto text = base::TrimSpace(k.text.view());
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
