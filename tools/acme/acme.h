// The ACME tools: the argument record the changing ones share, their schema
// hook, acme.account_register (plan and deed), acme.account_list and the
// group's table. The rows are made over the object the certificate tools
// hang on as well (tools/certcore) and join the certificate group's table,
// so cert.capabilities lists them and cert.preflight offers them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "acme/client/accounts.h"
#include "acme/client/providers.h"
#include "tools/certcore/acme_engine.h"
#include "tools/certcore/certs.h"
#include "tools/certcore/deps.h"
#include "tools/certcore/joined.h"
#include "tools/certcore/replies.h"

namespace tools::acme {

// What the rows stand on, from tools/certcore.
using certcore::Certs;
using certcore::p2Args;
using certcore::plan;

// The arguments of acme.account_register and acme.order; each tool takes
// only the names of its own parameters.
struct acmeArgs {
  std::string Name{};
  std::string Provider{};
  std::string Directory{};
  std::string Email{};
  std::string EABKeyID{};
  std::string EABHMAC{};  // the MAC key: used once, wiped with the record
  bool EABHMACGiven = false;
  bool AgreeTOS = false;
  std::vector<std::string> Names{};
  std::string Challenge{};
  std::string DNSProvider{};
  std::string Purpose{};
  bool DryRun = false;
  bool Confirm = false;

  ~acmeArgs();

  // dry_run and confirm alone, for the rule the changing tools share
  // (dryOrConfirm).
  p2Args dryRunAndConfirm() const {
    p2Args a;
    a.DryRun = DryRun;
    a.Confirm = Confirm;
    return a;
  }

  static constexpr auto json_fields() {
    using jsonio::F;
    using A = acmeArgs;
    return std::tuple{F("name", &A::Name),
                      F("provider", &A::Provider),
                      F("directory", &A::Directory),
                      F("email", &A::Email),
                      F("eab_kid", &A::EABKeyID),
                      F("eab_hmac", &A::EABHMAC),
                      F("eab_hmac_given", &A::EABHMACGiven),
                      F("agree_tos", &A::AgreeTOS),
                      F("names", &A::Names),
                      F("challenge", &A::Challenge),
                      F("dns_provider", &A::DNSProvider),
                      F("purpose", &A::Purpose),
                      F("dry_run", &A::DryRun),
                      F("confirm", &A::Confirm)};
  }
};

// The ACME records cert.preflight's union carries, in its order (never the
// MAC key).
std::vector<Param> acmePreflightRecords();
// closeP2Input, then the lengths of the ACME texts.
void closeACMEInput(boost::json::object& schema);

// One registered account as the tools answer it.
struct ACMEAccountInfo {
  std::string Name{};
  std::string Provider{};
  std::string Directory{};
  bool Staging = false;
  std::string Email{};
  std::string URI{};
  std::string Created{};
  bool EAB = false;
  std::string TermsOfService{};
  std::string KeyType{};

  bool operator==(const ACMEAccountInfo&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    using A = ACMEAccountInfo;
    return std::tuple{
        F("name", &A::Name),       F("provider", &A::Provider), F("directory", &A::Directory),
        F("staging", &A::Staging), F("email", &A::Email),       F("uri", &A::URI),
        F("created", &A::Created), F("eab", &A::EAB),           F("terms_of_service", &A::TermsOfService),
        F("key_type", &A::KeyType)};
  }
};
ACMEAccountInfo accountInfo(const acmecert::Account& a);

struct ACMERegisterReply {
  Reporter Agent{};
  bool DryRun = false;
  std::string Would{};
  std::string TermsOfService{};
  ACMEAccountInfo Account{};
  std::vector<Finding> Warnings{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = ACMERegisterReply;
    return std::tuple{F("agent", &R::Agent),     F("dry_run", &R::DryRun),
                      F("would", &R::Would),     F("terms_of_service", &R::TermsOfService),
                      F("account", &R::Account), F("warnings", &R::Warnings)};
  }
};

struct ACMEDNSProviderInfo {
  std::string Name{};
  std::string Type{};
  std::vector<std::string> Zones{};
  std::string CredentialFile{};
  std::string CredentialProblem{};

  bool operator==(const ACMEDNSProviderInfo&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    using I = ACMEDNSProviderInfo;
    return std::tuple{F("name", &I::Name), F("type", &I::Type), F("zones", &I::Zones),
                      F("credential_file", &I::CredentialFile),
                      F("credential_problem", &I::CredentialProblem)};
  }
};

struct ACMEAccountListReply {
  Reporter Agent{};
  std::vector<ACMEAccountInfo> Accounts{};
  std::vector<certcore::Unreadable> Unreadable{};
  std::vector<acmecert::Provider> Providers{};
  std::vector<ACMEDNSProviderInfo> DNSProviders{};
  std::vector<std::string> Challenges{};
  std::string Webroot{};
  std::string WebrootProblem{};
  std::string ConfigProblem{};

  bool operator==(const ACMEAccountListReply&) const = default;

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = ACMEAccountListReply;
    return std::tuple{F("agent", &R::Agent),
                      F("accounts", &R::Accounts),
                      F("unreadable", &R::Unreadable),
                      F("providers", &R::Providers),
                      F("dns_providers", &R::DNSProviders),
                      F("challenges", &R::Challenges),
                      F("webroot", &R::Webroot),
                      F("webroot_problem", &R::WebrootProblem),
                      F("config_problem", &R::ConfigProblem)};
  }
};

// How long a confirmed registration (lock wait included) or a dry run's
// directory read may take.
inline constexpr std::chrono::milliseconds acmeRegisterLimit = std::chrono::seconds(300);

// acme.account_register. check is true for a dry run and cert.preflight:
// the MAC key is then only announced (eab_hmac_given), never sent.
std::pair<plan, acmecert::Account> planRegister(const Certs& c, bool check, const acmeArgs& a);
base::Result<ACMERegisterReply> registerAccount(const Certs& c, const mcp::Context* ctx, const acmeArgs& a);

// What acme.account_list's answer is made from: the accounts as last read,
// held so that no later reading can take their place at their address,
// and the rest of the reply, read at every call (without the accounts, the
// providers and the challenges; the last two are this program's own and
// never change).
struct accountListFrom {
  std::shared_ptr<const acmecert::AccountList> accounts;
  ACMEAccountListReply rest;

  bool operator==(const accountListFrom&) const = default;
};
base::Result<accountListFrom> accountListRead(const Certs& c);
// The whole reply made of what was read.
ACMEAccountListReply accountListWhole(const accountListFrom& read);

// The rows in registration order: acme.account_register, acme.order,
// acme.account_list.
std::vector<Row> acmeRows(std::shared_ptr<const Certs> c);

// The group's table as it joins the certificate group's: the rows, and the
// records cert.preflight takes for them beyond its own.
certcore::Joined Table();

}  // namespace tools::acme
