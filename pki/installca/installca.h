// Ensuring the installation's authority, one idempotent operation shared by
// the first-boot job, the daily renewal and the certificate tools: make the
// authority when there is none (when allowed), put back one an interrupted
// rollover set aside, roll the intermediate over when it nears its end,
// drop retired intermediates past their overlap, issue or renew the
// services' certificates and every other certificate the authority issued,
// publish the root's installers and the revocation lists, and trust the
// root on this machine. PlanEnsure decides every step and changes nothing;
// Ensure plans again and carries the plan out. Neither locks: callers hold
// the authority lock around both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "host/truststore/store.h"
#include "internal/base/error.h"
#include "internal/base/made.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "pki/authority.h"
#include "pki/certstore/store.h"
#include "pki/judge.h"
#include "pki/revocation/lists.h"
#include "pki/rollover.h"
#include "pki/summary.h"

namespace installca {

// The name the root is trusted under in the machine's trust store.
inline constexpr std::string_view kTrustName = "quorvane-installation-root";

// The services that get a certificate when none are named: "web", "agents".
const std::vector<std::string>& DefaultServices();

// The certificate store entry of a service: "quorvane-" + service.
std::string EntryName(std::string_view service);

// The settings of one planning or ensuring run.
struct Config {
  std::string AuthorityDir{};
  certstore::Store Store{};
  std::optional<truststore::Store> Trust{};  // absent: leave the trust store alone
  bool Create = false;                       // a missing authority may be made
  std::string Hostname{};
  std::string FQDN{};  // may be empty
  std::vector<std::string> Addresses{};
  std::vector<std::string> Services{};  // empty: DefaultServices
  pki::Rand Rand{};                     // empty: the system's source
  base::Time Now{};                     // zero: the current time
  std::string PublicDir{};              // empty: publish nothing
  std::string RevocationDir{};          // empty: no revocation lists
  std::string CRLBase{};                // empty: no distribution point, and none checked
  std::string Name{};                   // plan only this entry
  bool Force = false;                   // issue the named entry again even if current
  bool Rollover = false;                // roll the intermediate over now
  // Entries left out of this run, each with why: one that would change is
  // planned "kept", its reason saying so (the renewal engine leaves out an
  // entry whose previous files it could not keep first).
  std::map<std::string, std::string> LeaveOut{};
  // What the caller's settle did under the lock it holds now
  // (certrenew::OpenForChange): Ensure does not settle again, and reports
  // the authority put back and the entries left unsettled as its own.
  std::optional<pki::Settled> Settled{};

  // The revocation lists, or absent when either directory is empty.
  std::optional<revocation::Lists> Lists() const;
};

// One planned certificate step.
struct Step {
  std::string Service;  // for other entries: the service their metadata records
  std::string Entry;
  std::string Action;  // "issued", "renewed", "kept", or empty when blocked
  std::string Reason;
  certstore::Entry entry{};  // as read while planning; not in the JSON form
  bool exists = false;

  // The certificate the entry holds now; empty when there is no entry.
  pki::Cert Current() const { return exists ? entry.Leaf : pki::Cert(); }

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("service", &Step::Service), F("entry", &Step::Entry), F("action", &Step::Action),
                      F("reason", &Step::Reason)};
  }
};

struct Plan {
  bool Create = false;  // the authority will be made
  std::vector<std::string> Names;
  std::vector<Step> Steps;          // services first, then other entries
  std::string Trust = "not-asked";  // or "add", "already"
  std::vector<pki::Finding> Blocks;
  std::vector<pki::Finding> Warnings;
  std::string Would;
  bool PutBack = false;  // put back the set-aside authority first
  std::optional<pki::RolloverPlan> Rollover;
  std::string RolloverReason;
  std::vector<std::string> Prune;           // retired issuer ids past their overlap
  bool Installers = false;                  // the device installers are missing or out of date
  std::vector<std::string> Lists;           // issuer ids to issue again, or "all"
  std::optional<pki::Authority> Authority;  // absent when it is to be made

  // The first block's error (its causes stay reachable), or absent.
  base::Error Refusal() const { return refusal_; }

  template <class... Args>
  void block(std::string code, fmt::format_string<Args...> f, Args&&... args) {
    base::Error err = base::Fail(f, std::forward<Args>(args)...);
    Blocks.push_back({std::move(code), err.Text()});
    if (!refusal_) refusal_ = std::move(err);
  }
  template <class... Args>
  void warn(std::string code, fmt::format_string<Args...> f, Args&&... args) {
    Warnings.push_back({std::move(code), fmt::format(f, std::forward<Args>(args)...)});
  }

 private:
  base::Error refusal_;
};

// One certificate's part of the report.
struct ServiceResult {
  std::string Service;
  std::string Entry;
  std::string Action;
  std::string Reason;
  base::Time NotAfter;
  std::string SHA256;
  std::string PreviousSHA256;  // "" when there was none or it was kept

  static constexpr auto json_fields() {
    using S = ServiceResult;
    using jsonio::F;
    return std::tuple{F("service", &S::Service),
                      F("entry", &S::Entry),
                      F("action", &S::Action),
                      F("reason", &S::Reason),
                      F("not_after", &S::NotAfter),
                      F("sha256", &S::SHA256),
                      F("previous_sha256", &S::PreviousSHA256)};
  }
};

struct RolloverResult {
  pki::Summary Previous;
  pki::Summary Intermediate;
  base::Time OverlapUntil;
  std::string Reason;

  static constexpr auto json_fields() {
    using R = RolloverResult;
    using jsonio::F;
    return std::tuple{F("previous", &R::Previous), F("intermediate", &R::Intermediate),
                      F("overlap_until", &R::OverlapUntil), F("reason", &R::Reason)};
  }
};

// What Ensure did.
struct Report {
  bool Created = false;
  pki::Summary Root;
  std::vector<ServiceResult> Services;
  std::string Trust = "not-asked";  // or "added", "already"
  // An authority an interrupted rollover set aside was put back; other
  // leftovers that settling removed are only logged.
  bool Recovered = false;
  std::optional<RolloverResult> Rollover;
  std::vector<std::string> Pruned;
  std::vector<std::string> Published;
  std::vector<std::string> Lists;
  // Store entries left out of this run: those whose leftovers the settle
  // could not put right, with why, and those a running process is
  // changing, with its id. Each is named; the others are done all the same.
  std::map<std::string, std::string> Unsettled;
  std::map<std::string, int64_t> Changing;
  // Store entries left out because a step of their own failed, each with
  // the error that stopped it ("the web certificate: ..."); each is also a
  // "left-out" warning in Made.
  std::map<std::string, base::Error> LeftOut;
  // What the run made, in order, and what could not be done after it (a
  // flush, "unflushed"): the callers give it as the reply's warnings and
  // the jobs' lines. Not part of the report's own form.
  base::Made Made;

  // The entries whose certificate changed, in order: what to reload.
  std::vector<std::string> Changed() const;

  static constexpr auto json_fields() {
    using R = Report;
    using jsonio::F;
    return std::tuple{F("created", &R::Created),     F("root", &R::Root),
                      F("services", &R::Services),   F("trust", &R::Trust),
                      F("recovered", &R::Recovered), F("rollover", &R::Rollover, jsonio::kSkipEmpty),
                      F("pruned", &R::Pruned),       F("published", &R::Published),
                      F("lists", &R::Lists)};
  }
};

// Decides every step; changes nothing and never fails as a call.
Plan PlanEnsure(Config c);

// Plans again and carries the plan out. An error means nothing was
// changed (base::Unchanged, or the plan's refusal); once a step has made
// something, a later step's failure ends the run as an "unfinished" warning
// in the report's Made, beside the changes made, and the report is the
// answer. Certificates stand apart: one whose own step fails (its key, its
// issue, writing its files) is a "left-out" warning naming it, its row
// (when it has a certificate) "kept" with why, and the run goes on with the
// others; a run that left one out and changed nothing else still answers
// its report, for its caller to judge.
std::pair<Report, base::Error> Ensure(Config c);

// Settles what a crash left around the authority (pki::Settle), in the
// certificate store (certstore::Store::Settle) and beside the published
// files, and logs each thing it put back or removed; *settled (when given)
// gets what was done, also when a step fails. Ensure runs it first, and
// every other change of the authority once it holds the authority lock;
// the agent runs it at start.
base::Error Settle(const Config& c, pki::Settled* settled = nullptr);

// Issues the revocation lists that are due (revocation::Lists::Stale): a
// publication that failed part-way, after a revocation or a rollover was
// made, leaves a list older than the record or none at all, and relying
// parties must not wait for the daily job to see it. The agent runs it at
// start, under the authority lock and after Settle; nothing is done when
// there is no authority or no lists are configured. Logs each list issued
// and what failed after one was. Its error says that the lists due could
// not be issued (or checked) at start, and what issues them later.
base::Error PublishDue(const Config& c);

// The names service certificates carry: the configured names, lower-cased
// and without a trailing dot, "localhost", the loopback addresses and the
// machine's addresses, each once.
std::vector<std::string> Names(const Config& c);

// The machine's usable addresses in canonical text form (no loopback,
// link-local, multicast or unspecified ones), in the system's order; empty
// when the interfaces cannot be read.
std::vector<std::string> MachineAddresses();

// The machine's host name, or "" when the system cannot tell it.
std::string Hostname();

// Internal, shared by the planner and the executor.
// A zero Now becomes the current time, empty Services the default list.
Config defaults(Config c);
// Whether entry is the entry of one of the configured services.
bool isService(const Config& c, std::string_view entry);
// The first of names the certificate does not carry (an address compared in
// canonical form), or "" when it carries all.
std::string missing(const pki::Cert& c, const std::vector<std::string>& names);

}  // namespace installca
