// The JSON-RPC dispatcher: the lifecycle and discovery methods are answered
// here; tools/call runs behind the fleet gate (the master's transport and
// the term fence) and the audit trail. A tool that was found but refused or failed is
// always a result marked as an error, never a JSON-RPC error.
#include <map>

#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"
#include "internal/jsonio/writer.h"
#include "mcp/audit_call.h"
#include "mcp/fenced.h"
#include "mcp/fleetgate.h"
#include "mcp/server.h"

namespace mcp {

namespace {

// Already encoded JSON: a response's result takes JSON text as it stands, so this is not quoted
// again.
constexpr std::string_view kOK = R"({"ok":true})";
constexpr std::string_view kDefaultInstructions =
    "Quorvane host agent. Call tools/list, then agent.ping. Use *.list tools to discover resource names/ids "
    "before "
    "get/start/stop/delete. Each tool description explains arguments, enums, and the recommended workflow.";

// The arguments stay JSON text because their shape differs from tool to tool; toolCall hands the
// same text to the tool and to the audit.
struct CallParams {
  std::string name;
  jsonio::Verbatim arguments;
  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("name", &CallParams::name), jsonio::F("arguments", &CallParams::arguments)};
  }
};

struct ReadParams {
  std::string uri;
  static constexpr auto json_fields() { return std::tuple{jsonio::F("uri", &ReadParams::uri)}; }
};

struct PromptParams {
  std::string name;
  std::map<std::string, std::string> arguments;
  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("name", &PromptParams::name),
                      jsonio::F("arguments", &PromptParams::arguments)};
  }
};

// {"<key>": <list>} for the list methods.
template <class T>
std::string listResult(std::string_view key, const std::vector<T>& items) {
  // The key is written even for an empty list: no resources gives {"resources":[]}.
  jsonio::Writer w;
  w.BeginObject();
  w.Key(key);
  jsonio::Encode(w, items);
  w.EndObject();
  return w.Take();
}

// The body carries a refusal's own members, such as its code, beside the error text; true marks
// the result as an error.
std::string errorResult(const base::Error& err) { return CallResult(ErrorBody(err), true); }

}  // namespace

// Method names are matched exactly, so "Ping" falls through to the unknown method error. Most
// branches fill resp.result or resp.error here; tools/call hands the response on to toolCall, the
// one place where record is used.
RPCResponse Server::Dispatch(const Context& ctx, std::string_view version, const RPCRequest& req,
                             CallRecord* record) {
  // An id that cannot be echoed is refused before anything is run.
  if (!req.IDAllowed()) return InvalidIDResponse();
  RPCResponse resp;
  resp.id = req.id;
  const std::string& m = req.method;
  if (m == "ping") {
    resp.result = std::string(kOK);
  } else if (m == "initialize") {
    resp.result = initializeResult(version);
  } else if (m == "initialized" || m == "notifications/initialized") {
    // A notification gets neither result nor error. A null id counts as none here: the answer is
    // then {"jsonrpc":"2.0","id":null}.
    if (req.HasID()) resp.result = std::string(kOK);
  } else if (m == "tools/list") {
    resp.result = listResult("tools", tools_->List());
  } else if (m == "tools/call") {
    // The response already holds the id, so each return in toolCall echoes it.
    return toolCall(ctx, std::move(resp), req.params.text, record);
  } else if (m == "resources/list") {
    resp.result = listResult("resources", tools_->ListResources());
  } else if (m == "resources/read") {
    ReadParams p;
    // Decode's value is true on failure, so unreadable params and a missing or empty uri share one
    // answer.
    if (jsonio::Decode(req.params.text, p) || p.uri.empty()) {
      resp.error = RPCError{kInvalidParams, "uri required"};
      return resp;
    }
    auto res = tools_->ReadResource(p.uri);
    if (!res) {
      resp.error = RPCError{kInvalidParams, res.error().Text()};
      return resp;
    }
    jsonio::Writer w;
    w.BeginObject();
    w.Key("contents");
    w.BeginArray();
    w.BeginObject();
    w.Key("mimeType");
    w.String(res->mimeType);
    w.Key("text");
    w.String(res->text);
    w.Key("uri");
    w.String(p.uri);
    w.EndObject();
    w.EndArray();
    w.EndObject();
    resp.result = w.Take();
  } else if (m == "prompts/list") {
    resp.result = listResult("prompts", tools_->ListPrompts());
  } else if (m == "prompts/get") {
    PromptParams p;
    if (jsonio::Decode(req.params.text, p) || p.name.empty()) {
      resp.error = RPCError{kInvalidParams, "name required"};
      return resp;
    }
    auto got = tools_->GetPrompt(p.name, p.arguments);
    if (!got) {
      resp.error = RPCError{kInvalidParams, got.error().Text()};
      return resp;
    }
    // The prompt's text becomes one message from the user with a single text block; the nested
    // keys are written by hand in name order.
    jsonio::Writer w;
    w.BeginObject();
    w.Key("description");
    w.String(got->description);
    w.Key("messages");
    w.BeginArray();
    w.BeginObject();
    w.Key("content");
    w.BeginObject();
    w.Key("text");
    w.String(got->text);
    w.Key("type");
    w.String("text");
    w.EndObject();
    w.Key("role");
    w.String("user");
    w.EndObject();
    w.EndArray();
    w.EndObject();
    resp.result = w.Take();
  } else {
    resp.error = RPCError{kMethodNotFound, "unknown method: " + m};
  }
  return resp;
}

std::string Server::initializeResult(std::string_view version) const {
  const auto& info = settings_.serverInfo;
  auto found = info.find("instructions");
  // An empty entry counts as missing and falls back to the default. Either view points at text
  // that outlives the writer: the settings or a constant.
  std::string_view instructions =
      found != info.end() && !found->second.empty() ? std::string_view(found->second) : kDefaultInstructions;
  jsonio::Writer w;
  // Members in name order, as every object built from a map is written.
  w.BeginObject();
  w.Key("capabilities");
  w.BeginObject();
  // Prompts and resources are announced only when the registry has some, while tools is announced
  // in every case, as an empty object.
  if (tools_->HasPrompts()) {
    w.Key("prompts");
    w.BeginObject();
    w.EndObject();
  }
  if (tools_->HasResources()) {
    w.Key("resources");
    w.BeginObject();
    w.EndObject();
  }
  w.Key("tools");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  w.Key("instructions");
  w.String(instructions);
  w.Key("protocolVersion");
  w.String(version);
  w.Key("serverInfo");
  // Written as configured, so the default instructions show only in the member above and not in
  // here.
  jsonio::Encode(w, info);
  w.EndObject();
  return w.Take();
}

// The order is decode, look up, ask the gate, run, audit, encode. Once a name was given, each path
// makes exactly one auditCall; params without a name leave no entry.
RPCResponse Server::toolCall(const Context& ctx, RPCResponse resp, std::string_view params,
                              CallRecord* record) {
  CallParams p;
  if (jsonio::Decode(params, p) || p.name.empty()) {
    resp.error = RPCError{kInvalidParams, "name required"};
    return resp;
  }
  const std::string& args = p.arguments.text;
  // An unknown name is a JSON-RPC error rather than a marked result, and it is settled before the
  // gate, which is not asked about it.
  if (!tools_->Has(p.name)) {
    auditCall(ctx, p.name, args, audit::kDenied, "unknown tool", record);
    resp.error = RPCError{kInvalidParams, "Unknown tool: " + p.name};
    return resp;
  }
  // Without a gate calls go straight on. The check has to come before CallContext, or a refused
  // call would already have had its effect.
  if (fleet_) {
    if (auto err = fleet_->Check(ctx)) {
      auditCall(ctx, p.name, args, audit::kDenied, err.Text(), record);
      resp.result = errorResult(err);
      return resp;
    }
  }
  auto reply = tools_->CallContext(ctx, p.name, args);
  if (!reply) {
    auditCall(ctx, p.name, args, audit::kFailure, reply.error().Text(), record);
    resp.result = errorResult(reply.error());
    return resp;
  }
  // The trail holds the call before its reply is encoded.
  auditCall(ctx, p.name, args, audit::kSuccess, "", record);
  // A kept reply already holds the whole tools/call result, so the shared pointer is passed on and
  // resp.result stays unset.
  if (auto kept = reply->KeptCallResult()) {
    resp.keptResult = std::move(kept);
    return resp;
  }
  // NaN, for one, has no JSON form: such a call is in the trail as a success, since the tool did
  // run, yet its caller gets a result marked as an error.
  auto encoded = reply->Encode();
  if (!encoded) {
    resp.result = CallResult(
        ErrorObject("tool " + p.name + " returned a value that cannot be encoded: " + encoded.error().Text()),
        true);
    return resp;
  }
  resp.result = CallResult(*encoded, false);
  return resp;
}

// Without a record the call goes to RecordCall at once; with one, the entry from NoteCall is left
// in it for whoever called Dispatch.
void Server::auditCall(const Context& ctx, std::string_view name, std::string_view args,
                       std::string_view result, std::string_view reason, CallRecord* record) const {
  if (record == nullptr) {
    return RecordCall(audit_.get(), ctx, ClientIdentity(ctx), settings_.http.addr, settings_.auditArgumentsFor,
                      name, args, audit::Result(result), reason);
  }
  record->entry = NoteCall(audit_.get(), ctx, ClientIdentity(ctx), settings_.http.addr,
                           settings_.auditArgumentsFor, name, args, audit::Result(result), reason);
  // The name is set only beside an entry, so a record without one keeps the name it came with.
  if (record->entry) record->name = name;
}

}  // namespace mcp
