// The object every certificate and ACME tool hangs on, the plan of one
// call, the argument record and rule the changing tools share, and how a
// tool with arguments reads them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "acme/renewal/plan.h"
#include "acme/renewal/renew.h"
#include "host/truststore/store.h"
#include "internal/jsonio/describe.h"
#include "mcp/context.h"
#include "pki/certstore/store.h"
#include "pki/judge.h"
#include "pki/material.h"
#include "tools/certcore/deps.h"
#include "tools/certcore/replies.h"
#include "tools/core/args.h"
#include "tools/core/deps.h"
#include "tools/core/reply.h"
#include "tools/core/spec.h"

namespace tools::certcore {

// The most argument bytes a certificate tool with arguments reads: the
// material limit in base64 (4/3 of it, rounded down) and 4096 bytes for the
// rest of the arguments.
inline constexpr size_t kCertArgsLimit = pki::kMaxMaterialBytes * 4 / 3 + 4096;

// How every certificate tool with arguments reads them: at most
// kCertArgsLimit bytes, and only the names of params.
inline ArgRules certRules(const std::vector<Param>& params) {
  return ArgRules{.maxBytes = kCertArgsLimit, .only = &params};
}

// cert.preflight's check of the arguments it hands one tool: one JSON object
// whose names are action and the tool's own parameters.
base::Error preflightNames(std::string_view raw, const std::vector<Param>& params, std::string_view tool);

// The plan of one certificate call, and what it read for the deed.
struct plan : acmerenewal::Plan {
  pki::Material material;                      // cert.import
  pki::Checked checked;                        // cert.import
  certstore::Entry entry;                      // cert.export, cert.delete
  truststore::Certificate cert;                // trust.add, trust.remove
  std::vector<acmerenewal::ACMERenewal> acme;  // cert.renew: the planned ACME rows

  // The first blocker as the call's refusal; absent without one.
  base::Error refusal() const;
};

// The arguments of the renewing, issuing and revoking tools; each takes only
// the names of its own row's parameters. The ACME tools hand theirs over as
// this record for the rule below.
struct p2Args {
  std::string Name{};
  std::string Serial{};
  std::string Reason{};
  std::vector<std::string> Names{};
  std::string Purpose{};
  bool Force = false;
  std::string Format{};
  std::string Password{};
  bool DryRun = false;
  bool Confirm = false;

  static constexpr auto json_fields() {
    using jsonio::F;
    using A = p2Args;
    return std::tuple{F("name", &A::Name),      F("serial", &A::Serial),     F("reason", &A::Reason),
                      F("names", &A::Names),    F("purpose", &A::Purpose),   F("force", &A::Force),
                      F("format", &A::Format),  F("password", &A::Password), F("dry_run", &A::DryRun),
                      F("confirm", &A::Confirm)};
  }
};

// The blocker for sending both or neither of dry_run and confirm.
void dryOrConfirm(plan& p, const p2Args& a);

// The leaf, then the certificates of chain that issued it, one by one up
// to a self-signed one or the last issuer chain holds. Certificates of
// chain off that path are left out; a chain.pem that does not hold the
// leaf's issuer gives the leaf alone, which the check calls incomplete.
std::vector<pki::Cert> issuerPath(const pki::Cert& leaf, const std::vector<pki::Cert>& chain);

// What checking an entry's signatures says: its chain status ("trusted",
// "untrusted-root", "self-signed", "incomplete" or "") and the descriptions
// of its certificates, which say whether each signs itself.
struct judgedEntry {
  std::string ChainStatus;
  pki::Summary Leaf;
  std::vector<pki::Summary> Chain;
};

class Certs {
 public:
  Certs(deps d, certDeps cd) : d_(std::move(d)), cd_(std::move(cd)) {}

  const certDeps& cd() const { return cd_; }
  const deps& d() const { return d_; }
  base::Time now() const { return cd_.now ? cd_.now() : base::Time::Now(); }
  Reporter reporter() const { return reporterOf(d_); }

  // One journal line; extra is empty or "key=value " pairs.
  void journal(const mcp::Context* ctx, std::string_view tool, std::string_view target,
               std::string_view outcome, const base::Error& err, std::string_view extra) const;
  // The journal line of a call whose change was made: outcome "done", and
  // the warnings of what failed after it (base::Made::WarningText) as its
  // detail.
  void journalDone(const mcp::Context* ctx, std::string_view tool, std::string_view target,
                   const base::Made& made, std::string_view extra) const;
  // Journals the plan's first blocker as refused and returns it.
  base::Error refuse(const mcp::Context* ctx, std::string_view tool, std::string_view target,
                     const plan& p) const;
  PreflightReply preflightReply(std::string_view action, const plan& p) const;

  // Why no ACME tool can act here; none when ACME can.
  base::Error acmeAvailable() const { return acmerenewal::acmeAvailable(cd_.acme, cd_.store); }

  // The certificates this machine trusts, and a note when the trust store
  // cannot be read (the pool is then empty).
  std::pair<std::vector<pki::Cert>, std::string> trustedPool() const;
  // The same of a reading of the trust store the caller holds.
  static std::pair<std::vector<pki::Cert>, std::string> trustedPool(const truststore::Reading& reading);
  // The configuration files that name the entry, and a note when that
  // cannot be read (the list is then empty).
  std::pair<std::vector<std::string>, std::string> inUse(const certstore::Entry& e) const;
  // inUse of each of entries, in their order, each file read once for all.
  std::vector<std::pair<std::vector<std::string>, std::string>> inUseEach(
      const std::vector<certstore::Entry>& entries) const;
  // The part of an entry's info that checks signatures, judged at `at`.
  static judgedEntry judge(const std::vector<pki::Cert>& pool, const pki::Cert& installationRoot,
                           const certstore::Entry& e, base::Time at);
  // judged, when given, is the entry judged already, at a time from which
  // no certificate of it has started or stopped being valid; used, its
  // inUse read already.
  CertInfo info(const std::vector<pki::Cert>& pool, const pki::Cert& installationRoot,
                const certstore::Entry& e, const judgedEntry* judged = nullptr,
                const std::pair<std::vector<std::string>, std::string>* used = nullptr) const;
  pki::Cert installationRoot() const;

 private:
  void journalLine(const mcp::Context* ctx, std::string_view tool, std::string_view target,
                   std::string_view outcome, std::string_view extra, std::string_view detail) const;

  deps d_;
  certDeps cd_;
};

}  // namespace tools::certcore
