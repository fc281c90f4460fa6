#include "tools/core/typed.h"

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

Row Literal(std::string name, std::string description, boost::json::object inputSchema,
            mcp::ToolHandler handler) {
  return Row{.spec = Spec{.Name = std::move(name)},
             .literal = TypedDoc{std::move(description), std::move(inputSchema)},
             .handler = std::move(handler)};
}

base::Error registerAll(mcp::Registry& reg, const std::vector<Row>& rows) {
  std::vector<TypedDoc> docs;
  docs.reserve(rows.size());
  for (const auto& r : rows) {
    if (!r.handler && !r.ctxHandler) return base::Error::New(r.spec.Name + ": no handler");
    if (r.literal) {
      docs.push_back(*r.literal);
      continue;
    }
    if (!r.replySchema) return base::Error::New(r.spec.Name + ": no reply type");
    auto doc = describeWith(r.spec, r.replySchema());
    if (!doc) return doc.error();
    docs.push_back(std::move(*doc));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (r.ctxHandler) {
      reg.RegisterCtx(r.spec.Name, docs[i].description, std::move(docs[i].inputSchema), r.ctxHandler);
    } else {
      reg.Register(r.spec.Name, docs[i].description, std::move(docs[i].inputSchema), r.handler);
    }
  }
  return {};
}

}  // namespace tools
