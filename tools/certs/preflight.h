// cert.preflight: for any changing certificate, trust, fleet-master or ACME
// tool, the plan that tool would make with these arguments, without acting.
// It never journals, never locks and never reaches an ACME provider.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jsonio/raw.h"
#include "tools/certs/internal.h"
#include "tools/core/args.h"

namespace tools::certs {

// The stray-name check every family's preflight branch shares: each given
// name is action or one of tool's parameters.
base::Error checkPreflightNames(const std::map<std::string, jsonio::RawJSON>& given,
                                const std::vector<Param>& params, std::string_view tool);

// A family branch's decoding: the names first, then the record (which
// carries action).
template <class Args>
base::Error decodeNamedWithAction(std::string_view raw, const std::vector<Param>& params,
                                  std::string_view tool, Args& out) {
  std::map<std::string, jsonio::RawJSON> given;
  if (auto err = decodeStrict(raw, given)) return err;
  if (auto err = checkPreflightNames(given, params, tool)) return err;
  return decodeStrict(raw, out);
}

base::Result<PreflightReply> preflight(const Certs& c, std::string_view raw);

Row preflightRow(std::shared_ptr<const Certs> c);

}  // namespace tools::certs
