// A DNS provider publishes and withdraws the TXT records that answer dns-01
// challenges, in a zone the agent has been allowed to change.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "acme/dnsprovider/config.h"
#include "internal/base/error.h"
#include "internal/deadline/deadline.h"

namespace dnsprovider {

class Provider {
 public:
  virtual ~Provider() = default;

  // Removes that one TXT value at the record name, leaving any other.
  virtual base::Error CleanUp(const deadline::Context& ctx, const std::string& name,
                              const std::string& value) = 0;

  // Adds that TXT value at the record name.
  virtual base::Error Present(const deadline::Context& ctx, const std::string& name,
                              const std::string& value) = 0;
};

// The provider a config describes: the config is checked and its credential
// file read (each error unchanged) before the provider of its type is made.
// The provider keeps the secret for its own life only.
base::Result<std::shared_ptr<Provider>> New(const Config& c);

// How the agent makes providers; tests put a stand-in in its place.
using NewFunc = std::function<base::Result<std::shared_ptr<Provider>>(const Config&)>;

}  // namespace dnsprovider
