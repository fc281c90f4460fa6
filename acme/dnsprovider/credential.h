// The secrets of DNS providers: an API token, or a TSIG secret or BIND key
// file, each in a file of its own that only its owner may read. The file is
// read again by every provider made and every check, so a fixed file takes
// effect on the next order.
#pragma once

#include <string>
#include <string_view>

#include "acme/dnsprovider/config.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/fsutil/named.h"

namespace dnsprovider {

// The identity of every credential file error ("dns provider credential").
extern const base::Error ErrCredential;

// The largest credential file read.
inline constexpr size_t kMaxCredential = 4096;

// A credential file as the one reader of named files takes it: a regular
// file of at most kMaxCredential bytes, never through a symbolic link, that
// neither its group nor others may read or change.
inline constexpr fsutil::FileKind kCredentialFile{
    "acme.dnsProviders[].credentialFile",
    "",
    kMaxCredential,
    fsutil::Links::kRefuse,
    false,
    "point credentialFile at a regular file itself (not a link) of at most 4096 bytes that holds the "
    "provider's secret, that this agent's user can read, and that only its owner may read (chmod 0600)"};

// The file's text without surrounding white space. The file is opened
// without following a symbolic link and without waiting on a named pipe,
// and must be a regular file of at most 4096 bytes that neither its group
// nor others may read or change.
base::Result<base::Secret> ReadCredential(const std::string& path);

// Only whether the config's credential file reads.
base::Error CheckCredential(const Config& c);

// A provider's error text fit for a caller: every copy of the secret (of 4
// characters or more) replaced by "[redacted]", then cut to 300 bytes.
std::string redact(std::string_view text, std::string_view secret);

}  // namespace dnsprovider
