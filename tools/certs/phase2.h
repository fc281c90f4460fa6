// The rows of cert.authority_ensure and of the tools that share the p2Args
// record.
#pragma once

#include <memory>
#include <vector>

#include "tools/certs/renewal.h"

namespace tools::certs {

// cert.authority_ensure's row.
Row ensureRow(std::shared_ptr<const certcore::Certs> c);
// The rows of the shared record's tools, in registration order.
std::vector<Row> phase2Rows(std::shared_ptr<const certcore::Certs> c);

}  // namespace tools::certs
