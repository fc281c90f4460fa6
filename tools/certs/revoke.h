// cert.revoke: a certificate this installation's authority issued goes on
// its intermediate's revocation list, the list is issued again and served,
// and a stored copy is marked revoked so it is never renewed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "pki/authority.h"
#include "pki/certstore/store.h"
#include "pki/revocation/lists.h"
#include "tools/certs/renewal.h"

namespace tools::certs {

// What the revocation plan found.
struct revokeTarget {
  revocation::Entry entry{};               // serial, issuer id, reason, name
  std::optional<pki::Authority> auth{};    // as the plan opened it
  pki::Signer issuer{};                    // the intermediate the revocation goes to
  std::optional<certstore::Entry> stored;  // the stored certificate, when there is one
  // The record holds the revocation already (an earlier call stopped after
  // recording it): a confirmed call only finishes what that one left.
  bool recorded = false;
  // Recorded, but the list the issuer serves does not name it.
  bool unlisted = false;
  // The stored certificate is not marked revoked.
  bool unmarked = false;
};

struct CertRevokeReply {
  Reporter Agent{};
  bool DryRun = false;
  std::string Would{};
  std::string Name{};
  std::string Serial{};
  std::string Issuer{};
  std::string Reason{};
  std::string RevokedAt{};
  revocation::Info CRL{};
  // The plan's warnings, then what failed after the revocation was
  // recorded: the lists ("lists-unpublished"), the store's mark
  // ("unmarked"), a flush ("unflushed"), reading the lists back
  // ("lists-unread"). Absent when there are none.
  std::vector<Finding> Warnings{};

  static constexpr auto json_fields() {
    using jsonio::F;
    using R = CertRevokeReply;
    return std::tuple{F("agent", &R::Agent),   F("dry_run", &R::DryRun),       F("would", &R::Would),
                      F("name", &R::Name),     F("serial", &R::Serial),        F("issuer", &R::Issuer),
                      F("reason", &R::Reason), F("revoked_at", &R::RevokedAt), F("crl", &R::CRL),
                      F("warnings", &R::Warnings, jsonio::kSkipEmpty)};
  }
};

// How the reply's list description is read.
using describeFn = std::function<base::Result<std::vector<revocation::Info>>(
    const revocation::Lists&, const pki::Authority&, std::string_view baseURL, base::Time now)>;
// The revocation service's Describe.
base::Result<std::vector<revocation::Info>> describeLists(const revocation::Lists& l, const pki::Authority& a,
                                                          std::string_view baseURL, base::Time now);

std::pair<certcore::plan, revokeTarget> planRevoke(const certcore::Certs& c, const certcore::p2Args& a);
// describe reads the lists for the reply; a test passes one that fails.
base::Result<CertRevokeReply> revoke(const certcore::Certs& c, const mcp::Context* ctx,
                                     const certcore::p2Args& a, const describeFn& describe = describeLists);

}  // namespace tools::certs
