// Encrypted PKCS#8 private keys: PBES2 with PBKDF2 or scrypt and AES-CBC or
// 3DES-CBC, with the cost of the key derivation bounded before it runs (the
// file chooses that cost, so an upload could otherwise ask for hours).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "pki/cert.h"

namespace pki {

// Cost limits of the key derivation.
inline constexpr int64_t kMaxPBKDF2Iterations = 2000000;
inline constexpr int64_t kMaxScryptN = 1048576;
inline constexpr int64_t kMaxScryptR = 16;
inline constexpr int64_t kMaxScryptP = 4;
inline constexpr int64_t kMaxScryptMiB = 128;
// The sum of every derivation one PKCS#12 file asks for (its MAC and all
// its encrypted parts): a MAC and two parts at the bound for one, the most
// a file written by openssl pkcs12 -export holds.
inline constexpr int64_t kMaxPKCS12Iterations = 3 * kMaxPBKDF2Iterations;

// Opens the DER of an EncryptedPrivateKeyInfo with the password; gives a
// signing key. A wrong password is only ever "the password does not open
// this key".
base::Result<Key> DecryptPKCS8(std::string_view der, std::string_view password);

// The records read, with the parameters kept in their full encoding.
struct algorithmIdentifier {
  std::string Algorithm;        // dotted decimal
  std::string_view Parameters;  // the whole encoding of the one value, or empty
};

struct pbkdf2Params {
  std::string_view Salt;
  int64_t IterationCount = 0;
  int64_t KeyLength = 0;    // 0 when absent
  algorithmIdentifier PRF;  // empty Algorithm when absent
};

struct scryptParams {
  std::string_view Salt;
  int64_t CostParameter = 0;
  int64_t BlockSize = 0;
  int64_t ParallelizationParameter = 0;
  int64_t KeyLength = 0;
};

// Reading the records from the front of in (in is advanced past them).
base::Result<algorithmIdentifier> readAlgorithm(std::string_view& in);
base::Result<pbkdf2Params> readPBKDF2Params(std::string_view full);
base::Result<scryptParams> readScryptParams(std::string_view full);

// The refusal of a key derivation whose stated cost passes the limits, or
// the absent error. PKCS#12 files are held to the same bounds.
base::Error checkPBKDF2Cost(int64_t iterations);
base::Error checkScryptCost(int64_t N, int64_t r, int64_t p);

// Whether the last n bytes of data are n copies of n, 1 <= n <= blockSize,
// compared over the whole last block without an early exit; *n gets n.
bool unpad(std::string_view data, size_t blockSize, size_t* n);

}  // namespace pki
