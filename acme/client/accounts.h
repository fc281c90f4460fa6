// The ACME accounts this machine has registered: one directory per account
// under Dir holding account.json and key.pem. Nothing is cached; an account
// is never changed or removed once written, and appears whole or not at all.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "pki/cert.h"

namespace acmecert {

// The error a missing account wraps.
extern const base::Error ErrNoAccount;

// account.json.
struct Account {
  std::string Name;
  std::string Provider;  // a provider row's id, "custom" for another server
  std::string Directory;
  bool Staging = false;
  std::string Email;  // "" when none
  std::string URI;    // the account URL the authority gave
  base::Time Created;
  bool EAB = false;
  std::string TermsOfService;  // "" when none
  std::string KeyType;         // as pki::KeyDescription gives it

  static constexpr auto json_fields() {
    using jsonio::F;
    using A = Account;
    return std::tuple{
        F("name", &A::Name),       F("provider", &A::Provider), F("directory", &A::Directory),
        F("staging", &A::Staging), F("email", &A::Email),       F("uri", &A::URI),
        F("created", &A::Created), F("eab", &A::EAB),           F("terms_of_service", &A::TermsOfService),
        F("key_type", &A::KeyType)};
  }
};

// 1 to 32 of a-z, 0-9, "_" and "-", starting with a letter or digit. The
// same rule names DNS providers.
base::Error CheckAccountName(std::string_view name);

struct AccountList {
  std::vector<Account> Accounts;           // sorted by their name member
  std::map<std::string, base::Error> Bad;  // directory name -> why it cannot be read
};

struct Accounts {
  std::string Dir;

  // The account and its signing key.
  base::Result<std::pair<Account, pki::Key>> Get(std::string_view name) const;

  // Every readable account; an unreadable one is reported in Bad and does
  // not stop the others. A missing Dir is an empty list.
  base::Result<AccountList> List() const;

  // Whether anything at all (file, directory, link) is at Dir/name.
  bool Exists(std::string_view name) const;

  // Files a new account under its Name: built whole in a hidden directory
  // and renamed into place.
  base::Error Add(const Account& account, const pki::Key& key) const;
};

}  // namespace acmecert
