// Refusals that carry machine-readable members beside their sentence (the
// fence's four and the fleet masters' transport refusal), and the JSON body
// of a failed tool call built from any error.
#pragma once

#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "internal/base/error.h"

namespace mcp {

class FencedRefusal {
 public:
  virtual ~FencedRefusal() = default;
  // The sentence (also the base::Error's text).
  virtual std::string Sentence() const = 0;
  // Members merged into the body of the refused call; `code` names the refusal.
  virtual boost::json::object Fields() const = 0;
};

// Wraps a refusal as an error value; As finds it again through any wrapping.
base::Error Fenced(std::shared_ptr<const FencedRefusal> e);

// The refusal somewhere in err's chain, or none.
const FencedRefusal* AsFenced(const base::Error& err);

// The text of a failed tool call: the refusal's fields (when err carries
// one) and `error`, the whole error's text, encoded with members in name
// order.
std::string ErrorBody(const base::Error& err);

}  // namespace mcp
