/*
 * Turns rows of a tool table into registry entries, and reads from the same rows what a group's
 * meta tools report. registerAll takes a literal row's document as it is and builds a typed row's
 * through describeWith, and it touches the registry only after the last row has passed. readsOnly
 * wraps a row's handler; capabilityOf and plannedActions just read the row.
 */
#include "tools/core/typed.h"

#include "internal/fsutil/watch.h"

namespace tools {

base::Result<TypedDoc> describeWith(const Spec& spec, const base::Result<std::string>& replySchema) {
  if (!replySchema) return base::Fail("{}: {}", spec.Name, base::Cause(replySchema.error()));
  TypedDoc doc;
  doc.inputSchema = spec.RenderSchema();
  if (spec.AdjustSchema) spec.AdjustSchema(doc.inputSchema);
  doc.description = spec.RenderDescription();
  doc.description += kReturnsHeading;
  doc.description += *replySchema;
  return doc;
}

Row LiteralRow(std::string name, std::string description, boost::json::object inputSchema, Handler handler) {
  return Row{.spec = Spec{.Name = std::move(name)},
             .literal = TypedDoc{std::move(description), std::move(inputSchema)},
             .handler = std::move(handler)};
}

Row readsOnly(Row r) {
  // The old handler is moved into the closure before the member is overwritten. since lives until
  // h has returned, so it covers the whole call.
  r.handler = [h = std::move(r.handler)](const mcp::Context& ctx, std::string_view args) {
    fsutil::AnswerSince since(ctx.arrived);
    return h(ctx, args);
  };
  return r;
}

Capability capabilityOf(const Row& r) {
  Capability c{.Tool = r.spec.Name, .Changes = r.changes, .Offered = true, .Preflight = bool(r.plan)};
  if (r.unavailable) {
    // Asked anew at each call, so a tool's availability can change while the agent runs.
    if (base::Error err = r.unavailable()) {
      c.Offered = false;
      c.Reason = err.Text();
    }
  }
  return c;
}

std::vector<std::string> plannedActions(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (r.plan) out.push_back(r.spec.Name);
  }
  return out;
}

base::Error registerAll(mcp::Registry& reg, const std::vector<Row>& rows) {
  std::vector<TypedDoc> docs;
  docs.reserve(rows.size());
  for (const auto& r : rows) {
    if (!r.handler) return base::Error::New(r.spec.Name + ": no handler");
    if (r.literal) {
      docs.push_back(*r.literal);
      continue;
    }
    if (!r.replySchema) return base::Error::New(r.spec.Name + ": no reply type");
    auto doc = describeWith(r.spec, r.replySchema());
    if (!doc) return doc.error();
    docs.push_back(std::move(*doc));
  }
  // docs[i] belongs to rows[i]: the loop above adds one document per row or returns.
  for (size_t i = 0; i < rows.size(); ++i) {
    reg.RegisterCtx(rows[i].spec.Name, docs[i].description, std::move(docs[i].inputSchema), rows[i].handler);
  }
  return {};
}

}  // namespace tools
