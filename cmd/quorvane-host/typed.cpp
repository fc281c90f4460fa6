/*
 * Turns typed tools into registry entries in two passes: registerAll first builds each tool's
 * schema and description through describeWith, then registers them in order. A missing handler or
 * a failed reply schema therefore returns before the registry is touched.
 */
#include "cmd/quorvane-host/typed.h"

namespace cmd {

base::Result<TypedDoc> describeWith(const agentsvc::Spec& spec, const base::Result<std::string>& replySchema) {
  if (!replySchema) return base::Errorf("{}: {}", spec.Name, base::W(replySchema.error()));
  TypedDoc doc;
  doc.inputSchema = spec.RenderSchema();
  // Edits the rendered schema in place, so it has to follow RenderSchema.
  if (spec.AdjustSchema) spec.AdjustSchema(doc.inputSchema);
  doc.description = spec.RenderDescription();
  doc.description += kReturnsHeading;
  doc.description += *replySchema;
  return doc;
}

base::Error registerAll(mcp::Registry& reg, const std::vector<TypedTool>& tools) {
  std::vector<TypedDoc> docs;
  docs.reserve(tools.size());
  for (const auto& t : tools) {
    if (!t.handler && !t.ctxHandler) return base::Error::New(t.spec.Name + ": no handler");
    auto doc = describeWith(t.spec, t.replySchema());
    if (!doc) return doc.error();
    docs.push_back(std::move(*doc));
  }
  for (size_t i = 0; i < tools.size(); ++i) {
    const auto& t = tools[i];
    // A tool that has both handlers is registered with ctxHandler alone.
    if (t.ctxHandler) {
      reg.RegisterCtx(t.spec.Name, docs[i].description, std::move(docs[i].inputSchema), t.ctxHandler);
    } else {
      reg.Register(t.spec.Name, docs[i].description, std::move(docs[i].inputSchema), t.handler);
    }
  }
  return {};
}

}  // namespace cmd
