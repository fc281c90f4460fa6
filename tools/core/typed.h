// Typed registration: a tool is its documentation record, its reply type and
// its handler. The description a caller reads ends with the JSON Schema of
// the reply type, derived from the type itself, so the advertised shape and
// the written replies cannot drift apart. A reply type the schema cannot
// describe stops start-up with the tool's name in front of the refusal.
//
// A tool group is a table of rows, registered whole by registerAll:
//
//   std::vector<Row> Rows(const deps& d) {
//     return {
//         Typed<InfoReply>(infoSpec(), [d](std::string_view args) -> base::Result<mcp::Reply> { ... }),
//         Typed<PowerReply>(rebootSpec(), [d](const mcp::Context& ctx, std::string_view args) { ... }),
//     };
//   }
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/error.h"
#include "internal/schema/schema.h"
#include "mcp/registry.h"
#include "tools/core/reply.h"
#include "tools/core/spec.h"

namespace tools {

// What the registry is given for one tool.
struct TypedDoc {
  std::string description{};          // the rendered description, then the reply schema
  boost::json::object inputSchema{};  // rendered, then changed by AdjustSchema
};

// The text that separates the description from the reply schema.
inline constexpr std::string_view kReturnsHeading = "\n\nReturns (JSON Schema):\n";

// The description and input schema of a tool whose reply schema derivation
// gave replySchema; a failed derivation is returned as "<tool name>: <refusal>".
base::Result<TypedDoc> describeWith(const Spec& spec, const base::Result<std::string>& replySchema);

// What every handler is given: the request's context (the caller) and the
// raw JSON arguments. Tools that do not name their caller simply ignore it.
using Handler = mcp::ToolHandlerCtx;

// A tool's plan for its group's preflight tool: the plan the tool would make
// with these arguments (which also carry action), without acting.
using Planner = std::function<base::Result<PreflightReply>(std::string_view args)>;

// The answer of a handler that computed a typed result.
template <class T>
base::Result<mcp::Reply> replyOf(base::Result<T> result) {
  if (!result) return result.error();
  return mcp::Reply(std::move(*result));
}

// One tool: its documentation record, its reply type, its handler, and what
// its group's meta tools read of it: whether calling it changes the machine,
// its plan for the group's preflight tool (none: preflight does not offer
// it), and why it is not offered here (none: always offered). A literal row
// carries a description and input schema written by hand, served exactly as
// written, with no reply schema.
struct Row {
  Spec spec{};                                               // for a literal row only the Name is read
  std::function<base::Result<std::string>()> replySchema{};  // schema::JSON of the reply type
  std::optional<TypedDoc> literal{};
  Handler handler{};
  bool changes = false;
  Planner plan{};
  std::function<base::Error()> unavailable{};
};

// fn as a Handler: fn is one already, or a handler of the raw arguments
// alone, for a tool that does not name its caller.
template <class Fn>
Handler handlerOf(Fn fn) {
  if constexpr (std::is_invocable_v<Fn&, const mcp::Context&, std::string_view>) {
    return Handler(std::move(fn));
  } else {
    return [fn = std::move(fn)](const mcp::Context&, std::string_view args) { return fn(args); };
  }
}

// r, for a tool that writes nothing: the kept readings its handler asks
// answer as of the moment its request arrived, so that the calls asking at
// once share one look at their files instead of each asking the kernel. A
// change made before the request still shows.
Row readsOnly(Row r);

// The row of a tool with reply type Reply; fn as handlerOf takes it.
template <class Reply, class Fn>
Row Typed(Spec spec, Fn fn) {
  return Row{.spec = std::move(spec),
             .replySchema = [] { return schema::JSON<Reply>(); },
             .handler = handlerOf(std::move(fn))};
}

// A tool whose description carries no reply schema.
Row LiteralRow(std::string name, std::string description, boost::json::object inputSchema, Handler handler);
template <class Fn>
Row Literal(std::string name, std::string description, boost::json::object inputSchema, Fn fn) {
  return LiteralRow(std::move(name), std::move(description), std::move(inputSchema),
                    handlerOf(std::move(fn)));
}

// The capabilities row of r now: offered unless its unavailable check gives
// an error, whose text is then the reason; preflight exactly when it has a
// plan.
Capability capabilityOf(const Row& r);

// The names of the rows with a plan, in table order: the actions a group's
// preflight tool answers for.
std::vector<std::string> plannedActions(const std::vector<Row>& rows);

// Describes every row, then registers them in order. The first refused row
// (a reply type the schema refuses, no reply type, or no handler) is returned
// and then no row of the table is registered, so a group is served whole or
// not at all.
base::Error registerAll(mcp::Registry& reg, const std::vector<Row>& rows);

}  // namespace tools
