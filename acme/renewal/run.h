// The ACME renewal run: every due ACME entry is asked for again from its
// provider with the same account, challenge and key; when the provider
// keeps failing close to the certificate's end the installation authority's
// certificate for the same names takes its place until ACME works again.
// The run holds the ACME lock throughout and takes the authority lock
// inside it, never the other way round: for each replacement, which is
// guarded as every replacement of a certificate a service uses is
// (certrenew::Replace: the reload owed recorded first), and for the
// reloads, which finish what the store's journal owes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "acme/client/accounts.h"
#include "acme/client/client.h"
#include "acme/renewal/renew.h"
#include "acme/renewal/solver.h"
#include "internal/base/error.h"
#include "internal/base/made.h"
#include "internal/base/timefmt.h"
#include "internal/deadline/deadline.h"
#include "pki/certreload/certreload.h"
#include "pki/certstore/store.h"
#include "pki/certstore/usage.h"
#include "pki/finding.h"

namespace acmerenewal {

// What a renewal run stands on.
struct renewDeps {
  certstore::Store store;
  std::string acmeDir;  // "": ACME is not set up, and a run does nothing
  acmecert::Accounts accounts;
  std::string liveDir;  // the acme-live index
  std::string authorityDir;
  // Beside the authority, settled when a fallback opens it; may be empty.
  std::string publicDir;
  // The revocation record's: what is revoked is read from it ("": the
  // marks alone).
  std::string revocationDir;
  std::string crlBase;  // of the fallback certificates; may be empty
  acmecert::Client client;
  solverDeps solvers;
  std::function<base::Time()> now;
  std::function<void(const std::string&)> logf;  // may be empty
  // The reload step (certrenew::FinishOwedReloads): where the entries are
  // named, and the runner that reloads what names a changed one (it must
  // outlive the run); without a runner nothing is reloaded, and the
  // reloads stay owed.
  std::shared_ptr<const certstore::Usage> usage;
  const certreload::Runner* runner = nullptr;
  bool fromTool = false;
};

struct acmeRun {
  std::vector<ACMERenewal> rows;
  std::vector<certreload::Outcome> reloads;
  // The rows' own: a renewal that failed or fell back.
  std::vector<pki::Finding> notices;
  // What the run made beside the rows (certificates put back) and what
  // could not be done once something was made, each by its id: an entry's
  // flush, a reload not asked for, the index.
  base::Made made;
  // Reloads owed whose record the run dropped, one sentence each, as the
  // operator must hear of them.
  std::vector<std::string> notes;
};

// Renews the ACME entries (only the one named, when name is given) that
// are due, or all of them with force; one the revocation record revokes is
// never due (acmeDue), and one revoked while its provider was asked keeps
// what it had. One entry's failure is its row and notice; only the ACME
// lock, the store listing and a revocation record that cannot be read
// fail the run.
base::Result<acmeRun> runACMERenewals(const deadline::Context& ctx, const renewDeps& d,
                                      const std::string& name, bool force);

// The certificate again from the entry's provider, for its own key.
base::Result<acmecert::Issued> obtainAgain(const deadline::Context& ctx, const renewDeps& d,
                                           const pki::Key& key, const certstore::ACME& block);

// Puts the installation authority's certificate for the entry's names in
// place of its ACME one. meta is what renewing prepared (the failure
// recorded); row carries the ACME failure. Gives the row and whether the
// entry changed; what it made, and what failed after it, goes to made.
std::pair<ACMERenewal, bool> fallBack(const deadline::Context& ctx, const renewDeps& d, const pki::Key& key,
                                      const certstore::Entry& e, certstore::Meta meta, ACMERenewal row,
                                      base::Made& made);

}  // namespace acmerenewal
