// Encrypted PKCS#8 keys built with any parameters, including those openssl
// will not write. For tests and benchmarks; never linked into the program.
#pragma once

#include <cstdint>
#include <string>

namespace pki::testing {

// An EncryptedPrivateKeyInfo of the PKCS#8 key der under PBES2 with the
// given key derivation (its AlgorithmIdentifier's DER, from the helpers
// below) and AES-256-CBC, or 3DES-CBC when des3 is set. The key derivation
// itself runs here, so the parameters may be any that it accepts.
std::string EncryptPKCS8(const std::string& keyDER, const std::string& password, const std::string& kdfDER,
                         bool des3 = false);
std::string PBKDF2Alg(const std::string& salt, int64_t iterations, const std::string& prfOID = "");
std::string ScryptAlg(const std::string& salt, int64_t N, int64_t r, int64_t p);

// A small PKCS#8 P-256 key (DER), made once.
const std::string& SmallKeyDER();

}  // namespace pki::testing
