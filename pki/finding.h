// One finding of a plan or a judgement: what blocks an action, or what the
// operator should know before it. The tools answer their plans with it, and
// the authority's, the store's and the ACME engine's plans are made of it.
#pragma once

#include <string>
#include <tuple>
#include <utility>

#include "internal/base/warnings.h"
#include "internal/jsonio/describe.h"

namespace pki {

// A short kebab-case id, such as "root-key-absent", and one sentence: what
// is wrong and what to do.
struct Finding {
  std::string ID{};
  std::string Message{};

  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("id", &Finding::ID), jsonio::F("message", &Finding::Message)};
  }
  friend bool operator==(const Finding&, const Finding&) = default;
};

// A warning of a change (base/warnings.h) as a reply carries it, where it
// is not given through a base::Made.
inline Finding Warned(base::WarningID id, std::string message) {
  return Finding{std::string(id.Name()), std::move(message)};
}

}  // namespace pki
