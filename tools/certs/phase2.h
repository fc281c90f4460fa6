// The rows of cert.authority_ensure and of the tools that share the p2Args
// record.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tools/certs/renewal.h"

namespace tools::certs {

// The schema hook of the shared record's tools: closeCertInput, then the
// limits of names and serial.
void closeP2Input(boost::json::object& schema);

// cert.authority_ensure's row.
Row ensureRow(std::shared_ptr<const Certs> c);
// The rows of the shared record's tools, in registration order.
std::vector<Row> phase2Rows(std::shared_ptr<const Certs> c);

}  // namespace tools::certs
