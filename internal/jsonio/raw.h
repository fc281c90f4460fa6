#pragma once

#include <string>

namespace jsonio {

// The exact bytes of one JSON value as it was received (white space around it
// excluded). Kept where the bytes themselves matter: a JSON-RPC id is echoed
// unchanged and a tool call's arguments are digested as they arrived.
struct Verbatim {
  std::string text;
  bool operator==(const Verbatim&) const = default;
};

}  // namespace jsonio
