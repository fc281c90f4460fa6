#include "mcp/rpc.h"

#include "internal/jsonio/decode.h"
#include "internal/jsonio/reader.h"
#include "internal/jsonio/writer.h"

namespace mcp {

base::Error DecodeRequest(std::string_view body, RPCRequest& out) {
  return jsonio::Decode(body, out, jsonio::Mode::kLenient);
}

base::Result<std::string> EncodeResponse(const RPCResponse& r) {
  const std::string* result = r.keptResult ? r.keptResult.get() : r.result ? &*r.result : nullptr;
  jsonio::Writer w;
  w.out().reserve(64 + (result ? result->size() : 0));
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  if (!r.id.text.empty()) {
    w.Key("id");
    w.Raw(r.id.text);
  }
  if (result) {
    w.Key("result");
    // The result was written by this program's writer already: it is
    // compact and escaped, and goes in as it is.
    w.out() += *result;
  }
  if (r.error) {
    w.Key("error");
    w.BeginObject();
    w.Key("code");
    w.Int(r.error->code);
    w.Key("message");
    w.String(r.error->message);
    w.EndObject();
  }
  w.EndObject();
  if (w.error()) return w.error();
  return w.Take();
}

std::string ErrorObject(std::string_view text) {
  jsonio::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(text);
  w.EndObject();
  return w.Take();
}

void WriteRPC(mcphttp::Response& w, const RPCResponse& r) {
  auto body = EncodeResponse(r);
  if (!body) body = EncodeResponse(RPCResponse::Error(r.id, kInternalError, "response encoding failed"));
  w.Set("Content-Type", "application/json");
  w.body = body ? std::move(*body) : std::string();
  w.body += '\n';
}

void HTTPErr(mcphttp::Response& w, int status, std::string_view message) {
  w.Set("Content-Type", "application/json");
  w.status = status;
  w.body = ErrorObject(message);
  w.body += '\n';
}

}  // namespace mcp
