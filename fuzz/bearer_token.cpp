// The bearer token's forms: the Authorization header as admission reads it
// (the token itself, its public id and fingerprint), and the token file's
// first line. The input is the header value, then after a line "--" the
// token file.
#include <cstdint>
#include <string>

#include "auth/auth.h"
#include "fuzz/support.h"

namespace {
constexpr std::string_view kToken = "quorvane_fuzz.0123456789abcdef0123456789abcdef";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto validator = *auth::NewValidatorFromString(kToken);
  fuzz::Pieces pieces(fuzz::Text(data, size), "\n--\n");
  std::string_view header, file;
  pieces.Next(header);
  pieces.Next(file);
  (void)validator->Valid(header);
  (void)auth::TokenID(header);
  std::string print = auth::TokenFingerprint(header);
  fuzz::Check(print.empty() || print.size() == 12, "a fingerprint is 12 digits");
  std::string path = fuzz::WriteScratch("token", file);
  if (auto v = auth::NewValidatorFromFile(path)) (void)(*v)->Valid(header);
  return 0;
}
