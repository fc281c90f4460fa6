/*
 * Reads a provider's secret from its file and keeps that secret out of error texts. Each failure
 * of ReadCredential carries ErrCredential, whether the shared file reader refused the file or
 * nothing but white space was in it. CheckCredential does the same full read and keeps only the
 * error.
 */
#include "acme/dnsprovider/credential.h"

#include "internal/base/text.h"
#include "internal/fsutil/named.h"

namespace dnsprovider {

const base::Error ErrCredential = base::Error::New("dns provider credential");

namespace {

constexpr size_t kMaxRedacted = 300;
constexpr size_t kMinRedacted = 4;

}  // namespace

base::Result<base::Secret> ReadCredential(const std::string& path) {
  fsutil::KeyFile k = fsutil::ReadKeyFile(path, kMaxCredential);
  if (base::Error err = fsutil::Refusal(path, kCredentialFile, k)) {
    return base::Fail("{}: {}", base::Cause(ErrCredential), base::Cause(err));
  }
  auto text = base::TrimSpace(k.text.view());
  if (text.empty()) {
    return base::Fail("{}: acme.dnsProviders[].credentialFile {} holds only white space; {}",
                      base::Cause(ErrCredential), path, kCredentialFile.remedy);
  }
  return base::Secret(text);
}

base::Error CheckCredential(const Config& c) { return ReadCredential(c.CredentialFile).error(); }

std::string redact(std::string_view text, std::string_view secret) {
  std::string out;
  if (secret.size() >= kMinRedacted) {
    size_t from = 0;
    // from marks the end of the last copy found, so the search goes on in the original text and
    // never in the inserted marks: "abcdabcd" with secret "abcd" gives two marks.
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
