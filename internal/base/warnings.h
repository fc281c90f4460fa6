// The warnings of a change: what a call (a tool, a job) could not do once
// its change was made, each by a short kebab-case id a caller can act on,
// beside a sentence that names what failed and what finishes it. This is
// the one table of them: every id the agent gives after a change is a row
// here, with what it means and what finishes it, and the README lists the
// same rows for the authors of clients (tests/warning_ids_test.cpp holds
// the two equal).
//
// A warning is given only through a WarningID, and a WarningID is made only
// from a text this table holds, checked when the program is compiled: an
// id written anywhere else does not build (tests/warning_ids_compile.cmake
// shows it). A plan's warnings (a dry run's, cert.preflight's, and those a
// reply gives ahead of its change's) are the plan's own findings, said
// before anything is done, and are not in this table.
#pragma once

#include <string_view>

namespace base {

// One row of the table.
struct WarningKind {
  std::string_view ID;
  // What happened: the change made, and what could not be done after it.
  std::string_view Meaning;
  // What finishes it, or what the operator does about it.
  std::string_view Finish;
};

inline constexpr WarningKind kWarningTable[] = {
    {"unflushed",
     "the change was made, but a flush to disk after it failed: it stands, and may be lost if the machine "
     "stops before the disk has written it",
     "nothing while the machine runs; check the disk, and after a crash or a power loss see that the change "
     "is there and make it again if it is not"},
    {"left-behind",
     "something the change moved out of the way (a copy it set aside, a deleted entry's files) could not be "
     "removed; nothing reads it",
     "the agent's next start, or the next change of the same store, removes it; or remove the path the "
     "sentence names by hand"},
    {"unsettled",
     "what an earlier change cut short left beside this one (an ACME registration's or an artifact sync's "
     "working files) could not all be removed; this change was made all the same",
     "the agent's next start tries again"},
    {"unfinished",
     "a step after the run's first change failed (the root's installers, the revocation lists, trusting the "
     "root, asking the services to load the renewed certificates); what was made before it stands, and the "
     "reply names it",
     "the next renewal (the daily job, cert.renew or cert.authority_ensure) finishes it; where the "
     "first-boot "
     "job had still to trust the root, running quorvane-host -authority-ensure again"},
    {"left-out",
     "a certificate the run did not renew or issue though it was due, because a step of its own failed (its "
     "previous files could not be kept first, its key read, the certificate issued, or its new files "
     "written); the other certificates were renewed and their services reloaded",
     "the next renewal (the daily job, cert.renew or cert.authority_ensure) tries it again, once what the "
     "sentence names is put right"},
    {"put-back",
     "a certificate was renewed, but a service that uses it could not load it, so its previous certificate "
     "was put back; the renewal's row says put-back, and the service's reload outcome says what failed",
     "make the service load it; the next renewal renews it again while it is due, and cert.renew with its "
     "name and force: true does so at once"},
    {"reload-owed",
     "the record of a reload that a renewal owed a service (kept so that a crash cannot lose the reload) "
     "could not be dropped once the service had loaded the certificate",
     "the next renewal asks those services again and drops it"},
    {"reload-dropped",
     "a reload that an interrupted run owed was dropped: the entry was deleted, or made again with another "
     "key, since, so its previous certificate cannot go back",
     "nothing; reload the services that use the entry yourself if they should take its current certificate"},
    {"lists-unpublished",
     "a revocation or a new intermediate is recorded, but a revocation list could not be issued again: the "
     "list served does not yet name what the record holds (cert.crl, which changes nothing, says the same of "
     "a served list that lags the record)",
     "the next publication issues it: the agent's next start, cert.revoke repeated, cert.authority_ensure, "
     "cert.renew or the daily job"},
    {"lists-unrecorded",
     "revocation lists were issued, but their record could not be written; they count as due",
     "the next publication issues them again: the agent's next start, cert.authority_ensure, cert.renew or "
     "the "
     "daily job"},
    {"lists-unread",
     "cert.revoke: the revocation is made, but the lists served could not be read back for the reply",
     "cert.crl reads them again"},
    {"unmarked",
     "cert.revoke: the revocation is recorded, but the certificate's entry could not be marked revoked in "
     "the store; the record holds it, so no renewal issues it or its key again",
     "the cert.revoke call repeated, the next change of the authority or the agent's next start marks it"},
    {"acme-not-run",
     "cert.renew: the authority's certificates were renewed, but the ACME part of the call could not run",
     "the next cert.renew or daily job asks for the ACME certificates again, once what the sentence names is "
     "put right"},
    {"acme-renewal-failed",
     "an ACME certificate could not be renewed: it keeps the certificate it has, and its record notes the "
     "failure",
     "the next cert.renew or daily job asks the provider again; near its end it falls back to the "
     "installation authority's certificate (acme-fallback)"},
    {"acme-fallback",
     "an ACME renewal failed near the certificate's end, so the entry holds the installation authority's "
     "certificate for the same names, which devices that trust this installation accept and public clients "
     "do not",
     "the first renewal the provider grants (every daily job asks again) puts an ACME certificate back"},
    {"index",
     "an ACME certificate changed, but the acme-live index the admin site reads could not be rewritten",
     "the next order, renewal or delete of an ACME certificate writes it again"},
};

// An id of the table. Made from a literal, which must be a row's id: the
// check runs when the program is compiled, so a warning outside the table
// is a build error, not a surprise for a client.
class WarningID {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): a literal is the way to say one.
  consteval WarningID(const char* id) : kind_(&lookup(id)) {}

  constexpr std::string_view Name() const { return kind_->ID; }
  constexpr const WarningKind& Kind() const { return *kind_; }

  friend constexpr bool operator==(WarningID a, WarningID b) { return a.kind_ == b.kind_; }

 private:
  static consteval const WarningKind& lookup(std::string_view id) {
    for (const WarningKind& k : kWarningTable) {
      if (k.ID == id) return k;
    }
    // Not a constant expression: the compiler stops here. Add the id to
    // kWarningTable above, with its meaning and what finishes it.
    throw "a warning id that is not in the table of internal/base/warnings.h";
  }

  const WarningKind* kind_;
};

// The ids by name, for the sites that give them.
inline constexpr WarningID kUnflushed = "unflushed";
inline constexpr WarningID kLeftBehind = "left-behind";
inline constexpr WarningID kUnsettled = "unsettled";
inline constexpr WarningID kUnfinished = "unfinished";
inline constexpr WarningID kLeftOut = "left-out";
inline constexpr WarningID kPutBack = "put-back";
inline constexpr WarningID kReloadOwed = "reload-owed";
inline constexpr WarningID kReloadDropped = "reload-dropped";
inline constexpr WarningID kListsUnpublished = "lists-unpublished";
inline constexpr WarningID kListsUnrecorded = "lists-unrecorded";
inline constexpr WarningID kListsUnread = "lists-unread";
inline constexpr WarningID kUnmarked = "unmarked";
inline constexpr WarningID kACMENotRun = "acme-not-run";
inline constexpr WarningID kACMERenewalFailed = "acme-renewal-failed";
inline constexpr WarningID kACMEFallback = "acme-fallback";
inline constexpr WarningID kIndex = "index";

}  // namespace base
