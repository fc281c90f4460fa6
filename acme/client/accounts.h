// The ACME accounts this machine has registered: one directory per account
// under Dir holding account.json and key.pem. An account is never changed
// or removed once written, and appears whole or not at all: it is built in
// a hidden directory and appears with one rename, so there is no moment in
// which an account that exists cannot be listed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/made.h"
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
  // not stop the others. The hidden directory of an Add is never listed.
  // A missing Dir is an empty list.
  base::Result<AccountList> List() const;
  // List as last read, read again only when a file it comes from changed
  // since (the directory, each account's directory and its two files, by
  // their identities, taken before they are read). Kept per process for
  // each directory; a list with an unreadable account, an error and a
  // reading too close in time to a change are never kept. Safe from any
  // thread.
  base::Result<std::shared_ptr<const AccountList>> Current() const;

  // Whether anything at all (file, directory, link) is at Dir/name.
  bool Exists(std::string_view name) const;

  // Files a new account under its Name: built whole in a hidden directory
  // ("." + name + ".new-" + its maker + "-" + hex digits) and renamed
  // into place. An error means no account was filed, and the working
  // directory is gone. What an earlier Add cut short left is settled
  // first; what cannot be removed is an "unsettled" warning in made. Once
  // the account is in place it stands: made records it, and a failed flush
  // of Dir after that is an "unflushed" warning.
  base::Error Add(const Account& account, const pki::Key& key, base::Made& made) const;

  // Removes the hidden directories of Adds whose process is gone (a crash's
  // leftovers, each holding an account's key), by the one rule of
  // fsutil/hidden.h. Run at start and by Add; a missing Dir holds none.
  // Every leftover is tried; the first failure is returned.
  base::Error Settle() const;
};

// How many times Accounts::Current has read accounts from their files in
// this process: how a test tells a list served from memory.
uint64_t CurrentReads();

}  // namespace acmecert
