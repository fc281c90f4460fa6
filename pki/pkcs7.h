// Certificates-only PKCS#7 (CMS SignedData) bundles: the common way to hand
// a chain to devices and to receive one from them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "pki/cert.h"

namespace pki {

// The DER bundle of a non-empty list of certificates, in the given order.
base::Result<std::string> EncodePKCS7(const std::vector<Cert>& certs);

// The certificates of a bundle in DER or PEM armour, in bundle order. Signed
// bundles are read like certificates-only ones; no signature is checked.
base::Result<std::vector<Cert>> DecodePKCS7(std::string_view data);

// A ContentInfo of the given type whose content is the DER value under [0].
std::string wrapContent(std::string_view oid, std::string_view content);

}  // namespace pki
