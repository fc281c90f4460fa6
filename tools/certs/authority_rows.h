// The rows of the tools that change the installation authority or what it
// issued: cert.authority_ensure, and the renewing, issuing, revoking and
// root-exporting tools that read the one argument record p2Args.
#pragma once

#include <memory>
#include <vector>

#include "tools/certs/renewal.h"

namespace tools::certs {

// cert.authority_ensure's row.
Row ensureRow(std::shared_ptr<const certcore::Certs> c);
// cert.renew, cert.authority_rollover, cert.issue, cert.revoke and
// cert.root_export_offline, in registration order.
std::vector<Row> authorityRows(std::shared_ptr<const certcore::Certs> c);

}  // namespace tools::certs
