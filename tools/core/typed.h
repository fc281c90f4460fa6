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
//         TypedCtx<PowerReply>(rebootSpec(), ...),
//     };
//   }
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/error.h"
#include "internal/schema/schema.h"
#include "mcp/registry.h"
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

// Only the example's type matters; its value is never read.
template <class Reply>
base::Result<TypedDoc> describeTyped(const Reply& example, const Spec& spec) {
  return describeWith(spec, schema::JSON<Reply>());
}

// Registers the tool under spec.Name; on a refused reply type nothing is
// registered.
template <class Reply>
base::Error registerTyped(mcp::Registry& reg, const Spec& spec, const Reply& example,
                          mcp::ToolHandler handler) {
  auto doc = describeTyped(example, spec);
  if (!doc) return doc.error();
  reg.Register(spec.Name, doc->description, std::move(doc->inputSchema), std::move(handler));
  return {};
}

// The same for a handler that reads the request's context (the caller).
template <class Reply>
base::Error registerTypedCtx(mcp::Registry& reg, const Spec& spec, const Reply& example,
                             mcp::ToolHandlerCtx handler) {
  auto doc = describeTyped(example, spec);
  if (!doc) return doc.error();
  reg.RegisterCtx(spec.Name, doc->description, std::move(doc->inputSchema), std::move(handler));
  return {};
}

// One row of a tool group's table: a tool documented by its record and reply
// type (Typed, TypedCtx), or one whose description and input schema were
// written by hand and are served exactly as written (Literal). Exactly one of
// the handlers is set.
struct Row {
  Spec spec{};                                               // for a literal row only the Name is read
  std::function<base::Result<std::string>()> replySchema{};  // schema::JSON of the reply type
  std::optional<TypedDoc> literal{};
  mcp::ToolHandler handler{};
  mcp::ToolHandlerCtx ctxHandler{};
};

template <class Reply>
Row Typed(Spec spec, mcp::ToolHandler handler) {
  return Row{.spec = std::move(spec),
             .replySchema = [] { return schema::JSON<Reply>(); },
             .handler = std::move(handler)};
}

template <class Reply>
Row TypedCtx(Spec spec, mcp::ToolHandlerCtx handler) {
  return Row{.spec = std::move(spec),
             .replySchema = [] { return schema::JSON<Reply>(); },
             .ctxHandler = std::move(handler)};
}

// A tool whose description carries no reply schema.
Row Literal(std::string name, std::string description, boost::json::object inputSchema,
            mcp::ToolHandler handler);

// Describes every row, then registers them in order. The first refused row
// (a reply type the schema refuses, no reply type, or no handler) is returned
// and then no row of the table is registered, so a group is served whole or
// not at all.
base::Error registerAll(mcp::Registry& reg, const std::vector<Row>& rows);

}  // namespace tools
