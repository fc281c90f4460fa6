// Refusals that carry machine-readable members beside their sentence (the
// fence's four and the fleet masters' transport refusal), and the JSON body
// of a failed tool call built from any error.
#pragma once

#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "internal/base/error.h"

namespace mcp {

class FencedError {
 public:
  virtual ~FencedError() = default;
  // The sentence (also the base::Error's text).
  virtual std::string Error() const = 0;
  // Members merged into the body of the refused call; `code` names the refusal.
  virtual boost::json::object ErrorFields() const = 0;
};

// Wraps a refusal as an error value; As finds it again through any wrapping.
base::Error Fenced(std::shared_ptr<const FencedError> e);

// The refusal somewhere in err's chain, or none.
const FencedError* AsFenced(const base::Error& err);

// The text of a failed tool call: the refusal's fields (when err carries
// one) and `error`, the whole error's text, encoded with members in name
// order.
std::string ErrorBody(const base::Error& err);

}  // namespace mcp
