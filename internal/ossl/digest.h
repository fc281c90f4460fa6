// SHA-256 as the program uses it: fingerprints, key identifiers, the audit
// chain, artifact checksums. One place computes it, so every hex form of a
// digest comes from the same bytes.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/hex.h"
#include "internal/ossl/ossl.h"

namespace ossl {

// The 32 bytes of SHA-256 over data; empty only when OpenSSL cannot
// allocate, which callers treat as a digest that matches nothing.
std::string SHA256Sum(std::string_view data);

// SHA256Sum of data in hex (see base::Hex); empty where SHA256Sum is.
std::string SHA256Hex(std::string_view data, base::HexCase letters = base::HexCase::kLower, char sep = '\0');

// SHA-256 over data given in pieces, for input that is read or built in
// parts (a file, a chained record) without joining it first.
class SHA256Stream {
 public:
  SHA256Stream();
  void Update(std::string_view data);
  // The digest in lower-case hex; empty when any step failed. Call once.
  std::string Hex();

 private:
  EVPMDCtxPtr ctx_;
  bool ok_ = false;
};

// HMAC-SHA256 under one key, set up once: each Sum starts from a copy of
// the keyed state, so neither the algorithm's lookup (the provider store's
// lock) nor the key's setup is paid per message. Sum may be called from
// any number of threads at once.
class HMACSHA256 {
 public:
  explicit HMACSHA256(std::string_view key);
  // The 32 bytes of the MAC of data; empty only when OpenSSL cannot
  // allocate, as with SHA256Sum.
  std::string Sum(std::string_view data) const;

 private:
  EVPMACCtxPtr keyed_;
};

}  // namespace ossl
