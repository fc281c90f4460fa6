// scrypt (RFC 7914). OpenSSL's own refuses N of 2^(16·r) and more, which
// rules out the r = 1 keys of up to 2^20 that encrypted keys may ask for,
// so the mixing is done here over OpenSSL's PBKDF2-HMAC-SHA256. Lanes run
// one after another: memory stays 128·N·r bytes whatever p is.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace pki {

// Derives keyLen bytes. N must be a power of two above 1; r and p at least
// 1 with r·p below 2^30. The caller bounds the cost before calling.
base::Result<base::Secret> Scrypt(std::string_view password, std::string_view salt, uint64_t N, uint32_t r,
                                  uint32_t p, size_t keyLen);

}  // namespace pki
