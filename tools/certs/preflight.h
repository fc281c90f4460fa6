// cert.preflight: for any changing certificate, trust, fleet-master or ACME
// tool, the plan that tool would make with these arguments, without acting.
// It never journals, never locks and never reaches an ACME provider. The
// tools it answers for, and how it reads each one's arguments, are the
// group's rows that carry a plan.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "tools/certs/internal.h"
#include "tools/core/typed.h"

namespace tools::certs {

// The answer for raw among the planned rows of table.
base::Result<PreflightReply> preflight(const std::vector<Row>& table, std::string_view raw);

// cert.preflight's row over the rows of table that carry a plan; joined are
// the parameters of the joined groups' rows (see Joined).
Row preflightRow(std::shared_ptr<const certcore::Certs> c, const std::vector<Row>& table,
                 const std::vector<Param>& joined = {});

}  // namespace tools::certs
