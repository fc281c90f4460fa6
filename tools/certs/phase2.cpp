// The rows of cert.authority_ensure and of the tools that share the p2Args
// record, their schema hook, and cert.preflight's branch for those tools.
#include "tools/certs/phase2.h"

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "tools/core/args.h"

namespace tools::certs {

namespace {

// Builds the rows of cert.authority_ensure and cert.issue and answers cert.preflight for the tools
// of the shared argument record. A call is decoded against its tool's own parameter list, stops if
// the installation has recorded an unplaced error, and then runs its operation, whose result or
// error becomes the reply. Because decoding comes first, a malformed call hears about its
// arguments before anything else. Preflight takes a parallel path that checks and decodes the same
// arguments but computes a plan instead of performing the change.
base::Result<mcp::Reply> reply(auto result) {
  if (!result) return result.error();
  return mcp::Reply(std::move(*result));
}

// cert.preflight's arguments for these tools: the shared record and the
// action.
struct p2Preflight : p2Args {
  std::string Action{};

  static constexpr auto json_fields() {
    // Appends the action to the inherited fields, so a strict decode accepts it, while the object
    // can still be passed wherever a p2Args is expected.
    return std::tuple_cat(p2Args::json_fields(), std::tuple{jsonio::F("action", &p2Preflight::Action)});
  }
};

// A changing tool of the shared record: decoded against its own list.
template <class Reply, class Fn>
Row p2Row(std::shared_ptr<const Certs> c, Spec spec, Fn fn) {
  // Looked up before spec is moved away. A name absent from the table makes at() throw while the
  // rows are being built, not at the first call. The same list then serves both the schema and the
  // decoding.
  auto params = phase2Params().at(spec.Name);
  spec.Params = params;
  spec.AdjustSchema = closeP2Input;
  return TypedCtx<Reply>(
      std::move(spec),
      [c, fn, params](const mcp::Context& ctx, std::string_view raw) -> base::Result<mcp::Reply> {
        p2Args a;
        if (auto err = decodeP2(raw, params, a)) return err;
        if (c->cd().unplaced) return c->cd().unplaced;
        return reply(fn(*c, &ctx, a));
      });
}

}  // namespace

// Adds the limits a record has no place for. Tools without names or a serial pass through with
// just the general closing.
void closeP2Input(boost::json::object& schema) {
  closeCertInput(schema);
  if (auto* p = schemaProperty(schema, "names")) {
    (*p)["items"] = boost::json::object{{"type", "string"}, {"maxLength", 253}};
    (*p)["minItems"] = 1;
    (*p)["maxItems"] = kMaxIssueNames;
  }
  if (auto* p = schemaProperty(schema, "serial")) (*p)["maxLength"] = 128;
}

Row ensureRow(std::shared_ptr<const Certs> c) {
  auto params = certParams().at("cert.authority_ensure");
  Spec spec{
      .Name = "cert.authority_ensure",
      .Summary =
          "Make this installation's certificate authority if it has none, and issue or renew the certificate "
          "of "
          "each of its own services (web, agents) so it names every name this machine has now and has more "
          "than "
          "a third of its life left; a renewal keeps the key. Each service that uses a certificate it wrote "
          "then "
          "loads it, as cert.renew does. The same step the boot script runs before any service starts. No "
          "network is used. An authority that is half there is refused, never replaced.",
      .When = "On a machine installed before the authority existed, or after its names or addresses changed.",
      .Params = params,
      .Related = {"cert.authority", "cert.list"}};
  return TypedCtx<CertEnsureReply>(
      std::move(spec),
      [c, params](const mcp::Context& ctx, std::string_view raw) -> base::Result<mcp::Reply> {
        // Decoded only so that unexpected arguments are rejected; ensure() takes none of them.
        certArgs a;
        if (auto err = decodeCert(raw, params, a)) return err;
        if (c->cd().unplaced) return c->cd().unplaced;
        return reply(ensure(*c, &ctx));
      });
}

std::vector<Row> phase2Rows(std::shared_ptr<const Certs> c) {
  // The example asks for a dry run, so a caller who copies it unchanged issues nothing.
  const boost::json::object issueExample{{"name", "wiki"},
                                         {"purpose", "server"},
                                         {"names", boost::json::array{"wiki.example.internal"}},
                                         {"dry_run", true}};
  return {
      p2Row<CertIssueReply>(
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
          [](const Certs& x, const mcp::Context* ctx, const p2Args& a) { return issue(x, ctx, a); }),
  };
}

// A tool outside the shared record is an error, whereas a listed tool that cannot be run yields a
// normal reply whose plan is blocked.
base::Result<PreflightReply> preflightPhase2(const Certs& c, std::string_view tool, std::string_view raw) {
  auto listed = phase2Params().find(tool);
  if (listed == phase2Params().end()) return base::Errorf("{} has no preflight here", tool);
  // Has to check against the tool's own list: p2Preflight admits the fields of the whole shared
  // record, so the strict decode below would accept an argument that belongs to another tool.
  if (auto err = preflightNames(raw, listed->second, tool)) return err;
  p2Preflight a;
  if (auto err = decodeStrict(raw, a)) return err;
  // Only the plan, the first part of the result, is used; nothing is issued here.
  if (tool == "cert.issue") return c.preflightReply(tool, planIssue(c, a).first);
  // The other tools of the record are not part of this version.
  plan p;
  // Sets both the flag and a blocker, so the reply says the tool is not offered and also gives the
  // reason.
  p.offered = false;
  p.block("not-offered", "{} is not built into this version of quorvane-host", tool);
  return c.preflightReply(tool, p);
}

}  // namespace tools::certs
