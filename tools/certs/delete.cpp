// cert.delete: removes a kept certificate and its key, named twice, and
// only while no configuration names it and it is not one of the
// installation's own service certificates. A certificate cert.issue made
// for an operator is the authority's too, and goes like any other. The
// deed plans again under the authority lock, as every change of the store
// does.
#include <fmt/format.h>

#include "internal/base/made.h"
#include "internal/base/text.h"
#include "pki/certrenew/certrenew.h"
#include "pki/checks.h"
#include "tools/certs/acme_run.h"
#include "tools/certs/internal.h"

namespace tools::certs {

certcore::plan planDelete(const certcore::Certs& c, const certArgs& a) {
  certcore::plan p;
  auto entry = storedEntry(p, c.cd().store, a.Name);
  if (!entry) return p;
  p.entry = std::move(*entry);
  if (a.Confirm != a.Name) {
    p.block("confirm-mismatch",
            "confirm is {}; send the name, {}, again to say this is the certificate you mean",
            base::QuoteN(a.Confirm, 80), a.Name);
  }
  // The installation's own service certificates are the reserved names,
  // which no other tool may take, and whatever the ensure step recorded a
  // service for.
  if (a.Name.starts_with(kReservedPrefix) || !p.entry.Meta.Service.empty()) {
    p.block("kept-by-authority",
            "{} is the certificate this installation keeps for its {} service; it is renewed here and is not "
            "deleted",
            a.Name, p.entry.Meta.Service.empty() ? "own" : p.entry.Meta.Service);
  }
  auto [files, note] = c.inUse(p.entry);
  if (!note.empty()) {
    p.block("usage-unknown", "{}; nothing is deleted while that is not known", note);
  } else if (!files.empty()) {
    p.block("in-use", "{} is named by {}; point that at another certificate first", a.Name,
            fmt::join(files, ", "));
  }
  p.would = fmt::format("remove {} ({}) and its private key from {}; it cannot be recovered", a.Name,
                        pki::Fingerprint(p.entry.Leaf), c.cd().store.Dir);
  return p;
}

base::Result<CertDeleteReply> deleteCert(const certcore::Certs& c, const mcp::Context* ctx,
                                         const certArgs& a) {
  constexpr std::string_view kTool = "cert.delete";
  certcore::plan first = planDelete(c, a);
  if (!first.blockers.empty()) return c.refuse(ctx, kTool, a.Name, first);
  certcore::plan p;
  // Once the entry is out of the store it is deleted: a flush that failed
  // after, or the directory left behind with its key, is a warning for the
  // operator in the reply and the journal.
  base::Made made;
  {
    // Opened as every change of the store is: locked, and what a crash
    // left settled, before the entry is read again, so a renewal meets the
    // entry whole or not at all. Let go before the index sync below takes
    // the ACME lock, which is always taken first.
    auto held = certrenew::OpenForChange(ensureConfig(c), c.cd().authorityLockWait);
    if (!held) {
      c.journal(ctx, kTool, a.Name, "failed", held.error(), "");
      return held.error();
    }
    p = planDelete(c, a);
    if (!p.blockers.empty()) return c.refuse(ctx, kTool, a.Name, p);
    if (auto err = c.cd().store.Delete(a.Name, made)) {
      err = base::Unchanged(err);
      c.journal(ctx, kTool, a.Name, "failed", err, "");
      return err;
    }
  }
  const std::string fingerprint = pki::Fingerprint(p.entry.Leaf);
  c.journalDone(ctx, kTool, a.Name, made, fmt::format("sha256={} ", fingerprint));
  CertDeleteReply reply{c.reporter(), a.Name, true, fingerprint};
  reply.Warnings = WarningsOf(made);
  // Under the ACME lock like every other sync: a renewal or an order that
  // worked out its links before this delete would otherwise write a link to
  // the removed entry after it.
  if (p.entry.Meta.Source == "acme") {
    if (auto err = syncACMEIndexLocked(c); err && c.d().logf) {
      c.d().logf(fmt::format("host: certificates: the ACME index after deleting {}: {}", a.Name, err.Text()));
    }
  }
  return reply;
}

}  // namespace tools::certs
