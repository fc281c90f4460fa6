/*
 * Carries a refusal inside an ordinary error as its payload, finds it there again, and writes the
 * JSON body of a failed call from both.
 */
#include "mcp/fenced.h"

#include "internal/jsonio/writer.h"

namespace mcp {

namespace {
using Held = std::shared_ptr<const FencedRefusal>;
}

base::Error Fenced(std::shared_ptr<const FencedRefusal> e) {
  // Read before e is moved into the payload.
  std::string text = e->Sentence();
  return base::Error::WithPayload<Held>(std::move(e), std::move(text));
}

const FencedRefusal* AsFenced(const base::Error& err) {
  const Held* held = err.As<Held>();
  return held ? held->get() : nullptr;
}

std::string ErrorBody(const base::Error& err) {
  boost::json::object body;
  if (const FencedRefusal* f = AsFenced(err)) {
    for (const auto& kv : f->Fields()) body[kv.key()] = kv.value();
  }
  // Set after the fields, so it replaces a field of the same name.
  body["error"] = err.Text();
  jsonio::Writer w;
  w.Value(body);
  // Fields that cannot be encoded are dropped, leaving the error text alone.
  if (w.error()) {
    jsonio::Writer plain;
    plain.BeginObject();
    plain.Key("error");
    plain.String(err.Text());
    plain.EndObject();
    return plain.Take();
  }
  return w.Take();
}

}  // namespace mcp
