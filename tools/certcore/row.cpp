// What withdraws a certificate or ACME tool on this machine.
#include "tools/certcore/row.h"

namespace tools::certcore {

base::Error needsStore(const Certs& c) { return c.cd().store.Available(); }
base::Error needsTrustRead(const Certs& c) { return c.cd().trust.Available(); }
base::Error needsTrustWrite(const Certs& c) { return c.cd().trust.Writable(); }
base::Error needsACME(const Certs& c) { return c.acmeAvailable(); }

}  // namespace tools::certcore
