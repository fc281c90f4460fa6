// A certificate or ACME tool is one declaration: its documentation record
// (with its parameters), its reply type, its handler, and what
// cert.capabilities and cert.preflight read of it. Both meta tools are
// derived from the certificate group's table, which the ACME rows join, so
// a tool is offered by preflight and listed in capabilities by being
// declared, never by a second list.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tools/certcore/certs.h"
#include "tools/core/args.h"
#include "tools/core/typed.h"

namespace tools::certcore {

// Why a tool cannot act on this machine now; none when it can.
using Needs = base::Error (*)(const Certs&);
base::Error needsStore(const Certs& c);       // the certificate store
base::Error needsTrustRead(const Certs& c);   // reading the trust store
base::Error needsTrustWrite(const Certs& c);  // changing the trust store
base::Error needsACME(const Certs& c);        // the ACME wiring

// A tool's arguments as cert.preflight receives them: its own, and action.
template <class Args>
struct WithAction : Args {
  std::string Action{};

  static constexpr auto json_fields() {
    return std::tuple_cat(Args::json_fields(), std::tuple{jsonio::F("action", &WithAction::Action)});
  }
};

// One certificate tool. Args is its argument record (NoArgs for none); a
// call is decoded against spec.Params alone.
template <class Args>
struct Decl {
  Spec spec{};
  bool changes = false;   // whether calling it changes the machine
  Needs needs = nullptr;  // what withdraws it; none: always offered
  // The plan cert.preflight answers for it; none: cert.preflight does not
  // offer it.
  std::function<plan(const Certs&, const Args&)> planned{};
  // cert.preflight reads the record before it checks the names (the order
  // the store and trust tools have always answered in); else names first.
  bool recordFirst = false;
  // Whether it refuses while the stores have no place; the ACME tools answer
  // through their own wiring's availability instead.
  bool placed = true;
};

// The row of d, answered by fn(const Certs&, const mcp::Context*, const
// Args&), or fn(const Certs&) for a tool without arguments, giving a Reply or
// a base::Result<Reply>, or the reply already made (base::Result<mcp::Reply>,
// a reply kept encoded).
template <class Reply, class Args, class Fn>
Row certRow(std::shared_ptr<const Certs> c, Decl<Args> d, Fn fn) {
  const std::vector<Param> params = d.spec.Params;
  const bool placed = d.placed;
  Row row = Typed<Reply>(
      std::move(d.spec),
      [c, fn, params, placed](const mcp::Context& ctx, std::string_view raw) -> base::Result<mcp::Reply> {
        Args a;
        if constexpr (std::is_same_v<Args, NoArgs>) {
          if (auto err = decodeArgs(raw, a, controlRules())) return err;
        } else {
          if (auto err = decodeArgs(raw, a, certRules(params))) return err;
        }
        if (placed && c->cd().unplaced) return c->cd().unplaced;
        if constexpr (std::is_invocable_v<const Fn&, const Certs&, const mcp::Context*, const Args&>) {
          return replyOf(base::Result<Reply>(fn(*c, &ctx, a)));
        } else if constexpr (std::is_same_v<std::invoke_result_t<const Fn&, const Certs&>,
                                            base::Result<mcp::Reply>>) {
          return fn(*c);
        } else {
          return replyOf(base::Result<Reply>(fn(*c)));
        }
      });
  row.changes = d.changes;
  if (d.needs != nullptr) row.unavailable = [c, needs = d.needs] { return needs(*c); };
  if (d.planned) {
    row.plan = [c, params, tool = row.spec.Name, planned = std::move(d.planned),
                recordFirst = d.recordFirst](std::string_view raw) -> base::Result<PreflightReply> {
      WithAction<Args> a;
      if (recordFirst) {
        if (auto err = decodeArgs(raw, a)) return err;
        if (auto err = preflightNames(raw, params, tool)) return err;
      } else {
        if (auto err = preflightNames(raw, params, tool)) return err;
        if (auto err = decodeArgs(raw, a)) return err;
      }
      return c->preflightReply(tool, planned(*c, a));
    };
  }
  return row;
}

}  // namespace tools::certcore
