// Writing PKCS#12 files: a key with its certificate and chain, for a file
// that leaves the machine (an exported certificate, the root taken off it).
// Reading them is part of Decode (material.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "pki/cert.h"

namespace pki {

// The protection every file written here gets: the key and the
// certificates each encrypted with PBES2 (PBKDF2 with HMAC-SHA-256,
// kPKCS12Iterations, a kPKCS12SaltBytes random salt, AES-256-CBC), and an
// HMAC-SHA-256 integrity MAC with the same count and salt length.
inline constexpr int kPKCS12Iterations = 2048;
inline constexpr int kPKCS12SaltBytes = 16;

// The DER of a PKCS#12 file holding key (paired with leaf by a local key
// id), leaf, then chain in order as further certificates, all under
// password. The password must not be empty.
base::Result<std::string> EncodePKCS12(const Key& key, const Cert& leaf, const std::vector<Cert>& chain,
                                       std::string_view password);

}  // namespace pki
