/*
 * Turns configured token text into a shared Validator, checks presented bearers against it, and
 * derives loggable labels from a header. The factories trim their input and refuse an empty one;
 * the file route ends in the string route, so both sources obey the same rule. TokenID and
 * TokenFingerprint take the scheme off through BearerToken, but Validator::Valid only trims, so
 * its caller passes the token without the scheme.
 */
#include "auth/auth.h"

#include <mutex>

#include "internal/base/text.h"
#include "internal/fsutil/named.h"
#include "internal/ossl/digest.h"

namespace auth {

// The result is a view into header, so it must not outlive the caller's buffer.
std::string_view BearerToken(std::string_view header) {
  // The scheme's name is case-insensitive (RFC 9110), so "bearer T" and
  // "Bearer T" carry the same token, and get the same id and fingerprint.
  constexpr std::string_view kScheme = "bearer ";
  std::string_view v = base::TrimSpace(header);
  if (v.size() < kScheme.size() || !base::EqualFoldASCII(v.substr(0, kScheme.size()), kScheme)) return v;
  return base::TrimSpace(v.substr(kScheme.size()));
}

namespace {

// The first 6 bytes of the token's SHA-256: 12 hex digits.
std::string fingerprintOf(std::string_view token) { return ossl::SHA256Hex(token).substr(0, 12); }

}  // namespace

Validator::Validator(std::string_view token) : expected_(token), fingerprint_(fingerprintOf(token)) {}

bool Validator::Valid(std::string_view presented) const {
  presented = base::TrimSpace(presented);
  if (presented.empty()) return false;
  // Shared, so concurrent checks do not block one another; held to the end because expected is a
  // view of expected_.
  std::shared_lock lock(mu_);
  std::string_view expected = expected_.view();
  if (expected.empty() || presented.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Differing bits pile up in diff and are never cleared: one 'a' against 'c' leaves 2, whatever
    // follows.
    diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return diff == 0;
}

bool Valid(const Validator* v, std::string_view presented) { return v != nullptr && v->Valid(presented); }

base::Result<std::shared_ptr<Validator>> NewValidatorFromString(std::string_view token) {
  token = base::TrimSpace(token);
  if (token.empty()) return base::Error::New("auth: empty token");
  return std::make_shared<Validator>(token);
}

base::Result<std::shared_ptr<Validator>> NewValidatorFromFile(const std::string& path) {
  auto whole = fsutil::ReadNamedSecret(path, kTokenFile);
  if (!whole) return whole.error();
  std::string_view text = base::TrimSpace(whole->view());
  // The first trim has dropped leading blank lines, so this newline ends the first line with text;
  // the second trim removes the "\r" of a CRLF file.
  if (auto nl = text.find('\n'); nl != std::string_view::npos) text = base::TrimSpace(text.substr(0, nl));
  if (text.empty()) {
    return base::Fail(
        "auth: empty token: auth.tokenFile {} holds no token; write the token on its first line", path);
  }
  return NewValidatorFromString(text);
}

base::Result<std::shared_ptr<Validator>> NewValidatorFromConfig(std::string_view token,
                                                                const std::string& tokenFile) {
  // Trimming only decides whether a path is set; the path itself goes on untouched. A file that
  // fails to load is an error, with no fallback to the inline token.
  if (!base::TrimSpace(tokenFile).empty()) return NewValidatorFromFile(tokenFile);
  return NewValidatorFromString(token);
}

std::string TokenID(std::string_view header) {
  std::string_view tok = BearerToken(header);
  for (std::string_view prefix : {std::string_view("quorvane_"), std::string_view("tkv_")}) {
    if (tok.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = tok.substr(prefix.size());
    size_t dot = rest.find('.');
    // Without a dot nothing separates a public id from the rest, so no part of the token is
    // returned.
    if (dot == std::string_view::npos || dot == 0) return "";
    return std::string(prefix) + std::string(rest.substr(0, dot));
  }
  return "";
}

std::string TokenFingerprint(std::string_view header) {
  std::string_view tok = BearerToken(header);
  if (tok.empty()) return "";
  return fingerprintOf(tok);
}

}  // namespace auth
