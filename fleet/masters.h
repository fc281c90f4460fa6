// The fleet masters' authority (mcp.fleetMasterCAFile): the one reader of
// its file, whose pool the fence proves claims against and the gate has
// TLS handshakes ask for, and the one verification of a master's chain
// against that pool, for a claim's proof and a connection's certificate
// alike.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/fsutil/named.h"
#include "internal/ossl/ossl.h"

namespace fleet {

// The masters' file as the one reader of named files takes it: a regular
// file (a link to one is followed) of at most 1 MiB.
inline constexpr fsutil::FileKind kMastersFile{"mcp.fleetMasterCAFile",
                                               "the fleet masters' authority certificates in PEM",
                                               1 << 20,
                                               fsutil::Links::kFollow,
                                               false,
                                               ""};

// Every PEM certificate in the file, as a pool: the reader's sentence when
// it cannot be read, "mcp.fleetMasterCAFile <path> holds no PEM
// certificate; ..." when it holds none.
base::Result<ossl::X509StorePtr> ReadMasters(const std::string& path);

// Verifies leaf, with intermediates (may be null), against the masters'
// pool at now, for client authentication. Every certificate of the pool is
// an anchor, an intermediate that the fleet's own root signed included:
// the file names whom to trust. Nothing when the chain holds, else the
// verifier's reason.
base::Error VerifyMasterChain(X509_STORE* masters, X509* leaf, STACK_OF(X509) * intermediates, base::Time now);

}  // namespace fleet
