// The parameter records and schema hooks the certificate and ACME tools
// share, so a record both groups take reads the same in every schema.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tools/core/spec.h"

namespace tools::certcore {

// The longest password a tool takes, and the most names a certificate is
// asked for; the schema hooks below bound them.
inline constexpr size_t kMaxPasswordBytes = 1024;
inline constexpr size_t kMaxIssueNames = 32;

// A parameter record of type string, and one of type boolean.
Param textParam(std::string name, std::string title, bool required, std::string help);
Param flagParam(std::string name, std::string title, std::string help,
                std::optional<bool> def = std::nullopt);
// The schema's property of that name when it is an object, else null.
boost::json::object* schemaProperty(boost::json::object& schema, std::string_view name);

// The dry_run and confirm records the authority's changing tools (p2Args),
// the distrust tools and the ACME tools share.
const Param& dryRunRecord();
const Param& confirmRecord();
// name as a certificate in this machine's store, which the store tools and
// acme.order take.
const Param& storeNameRecord();

// The schema hooks: closeCertInput closes the schema and bounds name,
// password and confirm; closeP2Input adds the limits of names and serial.
void closeCertInput(boost::json::object& schema);
void closeP2Input(boost::json::object& schema);

}  // namespace tools::certcore
