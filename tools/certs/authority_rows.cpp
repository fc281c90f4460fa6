// The rows of the tools that change the installation authority or what it
// issued: cert.authority_ensure, and the renewing, issuing, revoking and
// root-exporting tools that read the one argument record p2Args.
#include "tools/certs/authority_rows.h"

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "tools/certs/internal.h"
#include "tools/certs/params.h"
#include "tools/certs/renew.h"
#include "tools/certs/revoke.h"
#include "tools/certs/rootoffline.h"

namespace tools::certs {

namespace {

// One of the authority's changing tools, which read p2Args: the authority's
// store must be there, and cert.preflight offers its plan.
template <class Reply, class Fn, class Plan>
Row authorityRow(std::shared_ptr<const certcore::Certs> c, Spec spec, std::vector<Param> params, Fn fn,
                 Plan planned) {
  // The Spec literals below leave Params out and each list arrives separately, so it must be put
  // in before spec is moved into the declaration.
  spec.Params = std::move(params);
  // p2Args is one record for several tools, so it has room for arguments that a given tool does
  // not list. cert.authority_rollover, for example, lists only dry_run and confirm. The schema
  // hook is therefore set here, for each tool built through this function, rather than left to the
  // single rows.
  spec.AdjustSchema = certcore::closeP2Input;
  // The plan functions return a pair and only its first half goes into the declaration, hence the
  // wrapping lambda. It captures planned by value because the row outlives this call. recordFirst
  // keeps its default here, whereas ensureRow sets it.
  return certcore::certRow<Reply>(
      c,
      certcore::Decl<certcore::p2Args>{
          .spec = std::move(spec),
          .changes = true,
          .needs = certcore::needsStore,
          .planned = [planned](const certcore::Certs& x,
                               const certcore::p2Args& a) { return planned(x, a).first; }},
      fn);
}

}  // namespace

// Declared apart from authorityRow because it differs in three ways: it reads certArgs instead of
// p2Args, planEnsure's result is used whole rather than as the first of a pair, and recordFirst is
// set. Neither ensure nor planEnsure is given the arguments, so nothing a caller sends can steer
// them.
Row ensureRow(std::shared_ptr<const certcore::Certs> c) {
  // There is no dry_run or confirm here, so a call with empty arguments acts at once; planEnsure
  // is the way to see the outcome beforehand. The summary states the renewal rule in words, so it
  // has to follow any change to the rule itself: as worded, a certificate made for 90 days is kept
  // with 31 left and renewed with 30.
  Spec spec{
      .Name = "cert.authority_ensure",
      .Summary =
          "Make this installation's certificate authority if it has none, and issue or renew the certificate "
          "of each of its own services (web, agents) so it names every name this machine has now and has "
          "more than a third of its life left; a renewal keeps the key. Each service that uses a certificate "
          "it wrote then loads it, as cert.renew does. The same step the boot script runs before any service "
          "starts. No network is used. An authority that is half there is refused, never replaced.",
      .When = "On a machine installed before the authority existed, or after its names or addresses changed.",
      .Related = {"cert.authority", "cert.list"}};
  // No parameters, yet read as the store tools read theirs: any name is
  // refused as not one of this tool's.
  return certcore::certRow<CertEnsureReply>(
      c,
      certcore::Decl<certArgs>{
          .spec = std::move(spec),
          .changes = true,
          .needs = certcore::needsStore,
          .planned = [](const certcore::Certs& x, const certArgs&) { return planEnsure(x); },
          .recordFirst = true},
      [](const certcore::Certs& x, const mcp::Context* ctx, const certArgs&) { return ensure(x, ctx); });
}

// Each entry joins a spec, its parameters, the function that does the work and the one that plans
// it. All of these functions take the same p2Args, so the compiler would accept a plan paired with
// the wrong tool; keep the two lambdas of an entry on the same operation. cert.authority_ensure is
// not in this list and has to be added from ensureRow.
std::vector<Row> authorityRows(std::shared_ptr<const certcore::Certs> c) {
  // The parameter records are shared, so editing dryRun or confirm changes every tool below. The
  // name argument has three records because its meaning differs: an optional choice in cert.renew,
  // the new entry in cert.issue, and the alternative to serial in cert.revoke.
  const CertRecords& r = certRecords();
  // The keys must match the parameters cert.issue lists. confirm is left out because it excludes
  // dry_run, so the example can be sent as it stands without issuing anything. names is written as
  // an explicit array, so that a single name is still a list.
  const boost::json::object issueExample{{"name", "wiki"},
                                         {"purpose", "server"},
                                         {"names", boost::json::array{"wiki.example.internal"}},
                                         {"dry_run", true}};
  // c is copied into each call, not moved: the entries are evaluated from first to last, and a
  // move in one would leave the later ones with a null pointer.
  return {
      authorityRow<CertRenewReply>(
          c,
          Spec{
              .Name = "cert.renew",
              .Summary =
                  "Renew the certificates this installation's authority keeps -- quorvane-web, "
                  "quorvane-agents and any cert.issue made -- that need it: a third of their life left, a "
                  "name the machine has gained, another intermediate, or no revocation list named; with name "
                  "and force, that one whatever its age. A renewal keeps the key. Then each service that "
                  "uses a renewed certificate loads it: nginx by oneconfigtest then onereload, an agent by "
                  "onerestart; when that fails the old certificate is put back. A service that is not "
                  "running is left to read it when it starts. The boot step and the daily job do the same "
                  "without being asked.",
              .When =
                  "To renew now rather than wait for the daily job, or after a certificate's names should "
                  "change. Ask with dry_run first.",
              .HowToFill = "Send exactly one of dry_run and confirm. Leave name empty for everything that "
                           "needs it.",
              .Examples = {Example{"What would be renewed", boost::json::object{{"dry_run", true}}}},
              .Related = {"cert.list"}},
          {r.nameRenew, r.force, r.dryRun, r.confirm},
          [](const certcore::Certs& x, const mcp::Context* ctx, const certcore::p2Args& a) {
            // This also completes a rollover that stopped partway: when cert.authority_rollover
            // answers with an "unfinished" warning, calling cert.renew with confirm does what was
            // left.
            return renew(x, ctx, a);
          },
          [](const certcore::Certs& x, const certcore::p2Args& a) { return planRenew(x, a); }),
      authorityRow<CertRolloverReply>(
          c,
          Spec{.Name = "cert.authority_rollover",
               .Summary =
                   "Roll the installation's intermediate over: the root signs a new intermediate, every "
                   "certificate the authority keeps is issued again under it (keeping its key) and reloaded "
                   "as cert.renew does, and the old intermediate is kept -- served in the chain beside the "
                   "new one and signing its own revocation list -- until every certificate it could have "
                   "issued has ended. The root does not change, so no device needs telling. Refused without "
                   "the root key on this machine.",
               .When =
                   "Before the intermediate's end (the boot step does it by itself a year before, when the "
                   "root key is here), or when it may be compromised.",
               .HowToFill = "Send exactly one of dry_run and confirm.",
               .Related = {"cert.authority", "cert.crl"}},
          {r.dryRun, r.confirm},
          [](const certcore::Certs& x, const mcp::Context* ctx, const certcore::p2Args& a) {
            // An error from here means nothing was changed. Once the new intermediate exists, a
            // step that fails becomes a warning in the normal reply. If the quorvane-agents key
            // cannot be read, for instance, quorvane-web and app are still renewed and the reply
            // carries a "left-out" warning.
            return rollover(x, ctx, a);
          },
          [](const certcore::Certs& x, const certcore::p2Args& a) { return planRollover(x, a); }),
      authorityRow<CertIssueReply>(
          c,
          Spec{.Name = "cert.issue",
               .Summary =
                   "Issue a certificate from this installation's authority for the given names, with a new "
                   "key made here, and keep it in the store (source authority) with its key 0600. It names "
                   "its revocation list, is renewed like the authority's own, and can be revoked.",
               .When =
                   "When a service on this machine, or one it fronts, needs a certificate the installation's "
                   "root vouches for.",
               .HowToFill = "Send exactly one of dry_run and confirm.",
               .Examples = {Example{"A certificate for a jail's site", issueExample}},
               .Related = {"cert.list", "cert.export"}},
          {r.nameNew, r.purpose, r.namesIssue, r.dryRun, r.confirm},
          [](const certcore::Certs& x, const mcp::Context* ctx, const certcore::p2Args& a) {
            // A dry run and a confirmed call both come through here and differ only in the flag
            // inside a, while a preflight goes to planIssue. A change to what is accepted
            // therefore has to hold in both functions.
            return issue(x, ctx, a);
          },
          [](const certcore::Certs& x, const certcore::p2Args& a) { return planIssue(x, a); }),
      authorityRow<CertRevokeReply>(
          c,
          Spec{
              .Name = "cert.revoke",
              .Summary =
                  "Revoke a certificate this installation's authority issued, by its name in the store or by "
                  "serial number, with an RFC 5280 reason: it is added to its intermediate's revocation "
                  "list, which is made again, signed, and served by this appliance at /pki/crl/<issuer>.crl "
                  "-- the address the certificate names -- and, for the current intermediate, /pki/crl.der. "
                  "No internet is used. A certificate kept here stays, marked revoked, and is never renewed. "
                  "The installation's own service certificates are renewed, not revoked here.",
              .When = "When a certificate's key may be known to someone else, or what it was for is gone.",
              .HowToFill = "Send exactly one of name and serial, a reason, and exactly one of dry_run and "
                           "confirm.",
              .Related = {"cert.crl"}},
          {r.nameRevoke, r.serial, r.reason, r.dryRun, r.confirm},
          [](const certcore::Certs& x, const mcp::Context* ctx, const certcore::p2Args& a) {
            // The two choices are independent of each other: name, reason and dry_run make one
            // complete call, and serial, reason and confirm another. Both name and serial are
            // therefore listed as parameters, though a call sends just one of them.
            return revoke(x, ctx, a);
          },
          [](const certcore::Certs& x, const certcore::p2Args& a) { return planRevoke(x, a); }),
      authorityRow<CertRootOfflineReply>(
          c,
          Spec{.Name = "cert.root_export_offline",
               .Summary =
                   "Take the root key off this machine: the root certificate and its key are returned in a "
                   "PKCS#12 file encrypted with AES-256 and PBKDF2 under the password, the file is read back "
                   "with it and checked to hold the root's key, and then root.key is removed. The "
                   "intermediate goes on signing everything day to day; a new intermediate needs the key put "
                   "back from the file. The password is not kept; the file is in the reply and nowhere else. "
                   "A ZFS snapshot taken before still holds the key, and the reply says so.",
               .When = "Once the installation is set up, to keep the root key in a safe rather than on the "
                       "appliance.",
               .HowToFill =
                   "Send the password and exactly one of dry_run and confirm. Store the file and the "
                   "password apart.",
               .Related = {"cert.authority"}},
          {r.passwordRoot, r.dryRun, r.confirm},
          [](const certcore::Certs& x, const mcp::Context* ctx, const certcore::p2Args& a) {
            // As the summary has it, the encrypted file exists only in the reply, so whatever
            // carries a confirmed reply must deliver it whole. The root key is then gone from the
            // machine, and cert.authority_rollover is refused until it is put back.
            return rootOffline(x, ctx, a);
          },
          [](const certcore::Certs& x, const certcore::p2Args& a) { return planRootOffline(x, a); }),
  };
}

}  // namespace tools::certs
