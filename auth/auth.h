// Admission by one shared bearer token. The token lives only in memory; its
// public id (for structured tokens) and a short fingerprint are the only forms
// of it that leave this package, and they are what callers are recorded by.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/fsutil/named.h"

namespace auth {

class Validator {
 public:
  explicit Validator(std::string_view token);

  // Whether the presented bearer (white space around it ignored) equals the
  // configured token. Equal-length tokens are compared in full, so the time
  // taken does not tell where a guess first went wrong.
  bool Valid(std::string_view presented) const;

  // The configured token's fingerprint (as TokenFingerprint gives it for a
  // header that carries the token), made once: every call it admits is
  // recorded by it, and hashing the token again for each would change
  // nothing.
  const std::string& Fingerprint() const { return fingerprint_; }

 private:
  mutable std::shared_mutex mu_;
  base::Secret expected_;
  std::string fingerprint_;
};

// A missing validator accepts nothing.
bool Valid(const Validator* v, std::string_view presented);

base::Result<std::shared_ptr<Validator>> NewValidatorFromString(std::string_view token);

// The token file as the one reader of named files takes it: a regular file
// (a link to one is followed) of at most 64 KiB, far beyond any token. An
// empty or blank one is refused as holding no token.
inline constexpr fsutil::FileKind kTokenFile{
    "auth.tokenFile", "the bearer token on its first line", 65536, fsutil::Links::kFollow, true, ""};

// The first non-blank line of the file.
base::Result<std::shared_ptr<Validator>> NewValidatorFromFile(const std::string& path);
// A token file (when not blank) wins over the inline token.
base::Result<std::shared_ptr<Validator>> NewValidatorFromConfig(std::string_view token,
                                                                const std::string& tokenFile);

// The token an Authorization header value carries: white space trimmed,
// then a "Bearer " scheme in any letter case taken off and the rest trimmed
// again; a bare token stands for itself.
std::string_view BearerToken(std::string_view header);

// The public id of a structured token ("quorvane_<id>.<rest>" or
// "tkv_<id>.<rest>" gives the prefix and id) in the raw Authorization header
// value (BearerToken); empty when there is none.
std::string TokenID(std::string_view header);

// The first 12 hex digits of the SHA-256 of the token in the raw
// Authorization header value (BearerToken); empty when it carries none.
std::string TokenFingerprint(std::string_view header);

}  // namespace auth
