// A reference to one thing the agent acts on, as the audit trail names the
// target of an entry: what kind it is and its id.
#pragma once

#include <string>
#include <tuple>

#include "internal/jsonio/describe.h"

namespace resource {

using Kind = std::string;
using ID = std::string;

struct Ref {
  Kind kind;
  ID id;

  // "kind:id".
  std::string String() const { return kind + ":" + id; }

  bool operator==(const Ref&) const = default;

  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("kind", &Ref::kind), jsonio::F("id", &Ref::id)};
  }
};

}  // namespace resource
