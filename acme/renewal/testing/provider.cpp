/*
 * Stands in for an ACME provider during an outage and files accounts that point at one. Do notes
 * the request, runs the test's hook and fails; Sent returns a copy of the notes, taken under the
 * same mutex.
 */
#include "acme/renewal/testing/provider.h"

#include <gtest/gtest.h>

#include "pki/authority.h"

namespace acmerenewal::testing {

base::Result<libcurl::Response> Unreachable::Do(const deadline::Context&, const libcurl::Request& r) {
  {
    std::lock_guard lock(mu_);
    sent_.push_back(r.method + " " + r.url);
  }
  // The lock is released by now, so the hook may call Sent, or even send another request, without
  // deadlock.
  if (onAsk) onAsk();
  return base::Error::New("the provider cannot be reached");
}

std::vector<std::string> Unreachable::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void fileAccount(const acmecert::Accounts& accounts, const std::string& name) {
  auto key = pki::NewServiceKey();
  ASSERT_TRUE(key.ok()) << key.error().Text();
  acmecert::Account a;
  a.Name = name;
  a.Provider = "custom";
  a.Directory = "https://127.0.0.1:9/dir";
  a.URI = "https://127.0.0.1:9/acct/1";
  a.KeyType = "ECDSA P-256";
  base::Made made;
  base::Error err = accounts.Add(a, *key, made);
  ASSERT_FALSE(err) << err.Text();
}

}  // namespace acmerenewal::testing
