// An ACME provider no request reaches, for the tests that must show a
// renewal never asks it: the client's every request is noted and fails, as
// in an outage.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "acme/client/accounts.h"
#include "acme/client/http.h"

namespace acmerenewal::testing {

class Unreachable : public acmecert::HTTP {
 public:
  base::Result<libcurl::Response> Do(const deadline::Context& ctx, const libcurl::Request& r) override;

  // The requests made so far ("GET <url>").
  std::vector<std::string> Sent() const;
  // Runs at each request before it fails: what happens elsewhere while
  // the provider is asked.
  std::function<void()> onAsk;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

// Files an account under name, with a new key, for a provider at a
// loopback address where nothing answers; the test fails when it cannot.
void fileAccount(const acmecert::Accounts& accounts, const std::string& name);

}  // namespace acmerenewal::testing
