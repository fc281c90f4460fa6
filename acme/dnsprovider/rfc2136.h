// The rfc2136 provider type: TXT records published and withdrawn by dynamic
// updates (RFC 2136) signed with a TSIG key (RFC 8945), sent over TCP to an
// authoritative server the operator names.
#pragma once

#include <memory>
#include <string_view>

#include "acme/dnsprovider/config.h"
#include "acme/dnsprovider/provider.h"
#include "internal/base/error.h"

namespace dnsprovider {

// The BIND key-file clause whose secret an rfc2136 credential file may hold
// instead of the bare base64 secret.
inline constexpr std::string_view kKeyFilePattern = R"re(secret\s+"([A-Za-z0-9+/=]+)")re";

// The provider for a checked rfc2136 config and its credential file's text:
// fails when the text holds neither a base64 secret nor a key file with one,
// or the server is not host:port with a port from 1 to 65535 in decimal
// digits.
base::Result<std::shared_ptr<Provider>> newRFC2136(std::string_view text, const Config& c);

// The mnemonic and hint of an update's refusal: "REFUSED; the server did
// not accept the TSIG key: ...". tsigVerified: the answer carried a TSIG of
// this key that verifies and reports no error (only a NOTAUTH's hint
// depends on it).
std::string refusalText(uint16_t rcode, bool tsigVerified);

}  // namespace dnsprovider
