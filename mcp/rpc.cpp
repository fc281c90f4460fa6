#include "mcp/rpc.h"

#include "internal/jsonio/decode.h"
#include "internal/jsonio/reader.h"
#include "internal/jsonio/writer.h"

namespace mcp {

base::Error DecodeRequest(std::string_view body, RPCRequest& out) {
  return jsonio::Decode(body, out, jsonio::Mode::kLenient);
}

bool RPCRequest::IDAllowed() const {
  // The id's exact bytes: its first one tells the kind of value.
  if (id.text.empty() || id.text == "null") return true;
  const char first = id.text.front();
  return first == '"' || first == '-' || (first >= '0' && first <= '9');
}

RPCResponse InvalidIDResponse() {
  return RPCResponse::Error(jsonio::Verbatim{"null"}, kInvalidRequest,
                            "the id must be a string, a number or null; send the request again with one");
}

namespace {

// The response's members before its result.
void beginResponse(jsonio::Writer& w, const RPCResponse& r) {
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  if (!r.id.text.empty()) {
    w.Key("id");
    w.Raw(r.id.text);
  }
}

}  // namespace

base::Result<std::string> EncodeResponse(const RPCResponse& r) {
  const std::string* result = r.keptResult ? r.keptResult.get() : r.result ? &*r.result : nullptr;
  jsonio::Writer w;
  w.out().reserve(64 + (result ? result->size() : 0));
  beginResponse(w, r);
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
  if (r.keptResult && !r.error) {
    // The kept result is sent from where it is kept, between the members
    // before it and the response's end: the bytes EncodeResponse writes.
    jsonio::Writer head;
    beginResponse(head, r);
    head.Key("result");
    if (!head.error()) {
      w.Set("Content-Type", "application/json");
      w.body = head.Take();
      w.kept = r.keptResult;
      w.after = "}\n";
      return;
    }
  }
  auto body = EncodeResponse(r);
  if (!body) body = EncodeResponse(RPCResponse::Error(r.id, kInternalError, "response encoding failed"));
  w.Set("Content-Type", "application/json");
  w.body = body ? std::move(*body) : std::string();
  w.body += '\n';
  w.kept.reset();
  w.after.clear();
}

void HTTPErr(mcphttp::Response& w, int status, std::string_view message) {
  w.Set("Content-Type", "application/json");
  w.status = status;
  w.body = ErrorObject(message);
  w.body += '\n';
}

void OpenEventStream(mcphttp::Response& w, std::shared_ptr<mcphttp::EventSource> stream) {
  w.Set("Content-Type", "text/event-stream");
  w.Set("Cache-Control", "no-cache");
  w.Set("Connection", "keep-alive");
  w.Set("X-Accel-Buffering", "no");
  w.status = 200;
  w.stream = std::move(stream);
}

}  // namespace mcp
