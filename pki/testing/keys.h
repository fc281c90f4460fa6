// Encrypted PKCS#8 keys built with any parameters, including those openssl
// will not write. For tests and benchmarks; never linked into the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pki::testing {

// An EncryptedPrivateKeyInfo of the PKCS#8 key der under PBES2 with the
// given key derivation (its AlgorithmIdentifier's DER, from the helpers
// below) and AES-256-CBC, or 3DES-CBC when des3 is set. The key derivation
// itself runs here, so the parameters may be any that it accepts.
std::string EncryptPKCS8(const std::string& keyDER, const std::string& password, const std::string& kdfDER,
                         bool des3 = false);
std::string PBKDF2Alg(const std::string& salt, int64_t iterations, const std::string& prfOID = "");
std::string ScryptAlg(const std::string& salt, int64_t N, int64_t r, int64_t p);

// A PKCS#12 file (DER) of encrypted parts, each under a PKCS#12 PBE that
// states the given iteration count, with made-up ciphertext, and a SHA-1 MAC
// of the given count that no password opens (or none). Nothing is derived
// to build it: it is for refusals that come before any derivation.
std::string CostlyPKCS12(const std::vector<int64_t>& parts, std::optional<int64_t> macIterations);

// A small PKCS#8 P-256 key (DER), made once.
const std::string& SmallKeyDER();

}  // namespace pki::testing
