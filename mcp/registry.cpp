/*
 * Keeps tools, resources and prompts in ordered maps and answers listings, lookups and calls on
 * them. Both ways of registering a tool meet in insert, which takes the mutex exclusively, while
 * the readers take it shared. Lists are returned as copies, and a handler is taken out under the
 * lock but run after its release, so a slow handler holds up no registration and may itself call
 * the registry.
 */
#include "mcp/registry.h"

#include <mutex>

#include <boost/json/parse.hpp>

#include "internal/base/text.h"

namespace mcp {

std::string CallResult(std::string_view text, bool isError) {
  jsonio::Writer w;
  // 48 bytes cover the 39 of the wrapper around a successful text; escapes or the isError member
  // can still make the buffer grow.
  w.out().reserve(text.size() + 48);
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  w.BeginObject();
  w.Key("type");
  w.String("text");
  if (!text.empty()) {
    w.Key("text");
    w.String(text);
  }
  w.EndObject();
  w.EndArray();
  if (isError) {
    w.Key("isError");
    w.Bool(true);
  }
  w.EndObject();
  return w.Take();
}

const base::Error ErrUnknownTool = base::Error::New("unknown tool");

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void Registry::Register(const std::string& name, const std::string& description,
                        boost::json::value inputSchema, ToolHandler handler) {
  insert(name, description, std::move(inputSchema), handlers{std::move(handler), {}});
}

void Registry::RegisterCtx(const std::string& name, const std::string& description,
                           boost::json::value inputSchema, ToolHandlerCtx handler) {
  // The handler is captured by copy because the next line moves the original into withCtx.
  // CallContext prefers withCtx whenever it is set.
  ToolHandler plain = [handler](std::string_view args) { return handler(Context{}, args); };
  insert(name, description, std::move(inputSchema), handlers{std::move(plain), std::move(handler)});
}

void Registry::insert(const std::string& name, const std::string& description, boost::json::value inputSchema,
                      handlers h) {
  if (inputSchema.is_null()) {
    inputSchema = boost::json::object{{"type", "object"}, {"properties", boost::json::object{}}};
  }
  // Allocated before the lock to keep the exclusive section short. When a tool is replaced, a call
  // that already holds the old pointer finishes with the old handlers.
  auto call = std::make_shared<const handlers>(std::move(h));
  std::unique_lock lock(mu_);
  tools_.insert_or_assign(name, registered{Tool{name, description, std::move(inputSchema)}, std::move(call)});
}

std::vector<Tool> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const auto& [_, r] : tools_) out.push_back(r.tool);
  return out;
}

bool Registry::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  // The map's std::less<> compares a string_view with the keys directly, so no temporary string is
  // built.
  return tools_.find(name) != tools_.end();
}

base::Result<Reply> Registry::CallContext(const Context& ctx, std::string_view name,
                                          std::string_view args) const {
  // The handlers are shared, not copied: a call takes them out from under
  // the lock for the price of a reference count, whatever they hold.
  std::shared_ptr<const handlers> call;
  {
    std::shared_lock lock(mu_);
    auto it = tools_.find(name);
    if (it == tools_.end()) return base::Fail("{}: {}", base::Cause(ErrUnknownTool), name);
    call = it->second.call;
  }
  // Only these exact bytes are replaced: " null " with spaces goes through as it is. The literal
  // has static storage, so the view outlives the call.
  if (args.empty() || args == "null") args = "{}";
  if (call->withCtx) return call->withCtx(ctx, args);
  return call->plain(args);
}

std::vector<Resource> Registry::ListResources() const {
  std::shared_lock lock(mu_);
  std::vector<Resource> out;
  for (const auto& [_, r] : resources_) out.push_back(r.res);
  return out;
}

base::Result<Registry::ResourceText> Registry::ReadResource(std::string_view uri) const {
  ResourceHandler handler;
  std::string mimeType;
  {
    std::shared_lock lock(mu_);
    auto it = resources_.find(uri);
    if (it == resources_.end()) return base::Error::New("unknown resource " + base::Quote(uri));
    // Copied, since the iterator must not be used once the lock is released.
    handler = it->second.handler;
    mimeType = it->second.res.mimeType;
  }
  auto text = handler();
  if (!text) return text.error();
  return ResourceText{std::move(*text), mimeType};
}

std::vector<Prompt> Registry::ListPrompts() const {
  std::shared_lock lock(mu_);
  std::vector<Prompt> out;
  for (const auto& [_, p] : prompts_) out.push_back(p.prompt);
  return out;
}

base::Result<Registry::PromptText> Registry::GetPrompt(std::string_view name,
                                                       const std::map<std::string, std::string>& args) const {
  PromptHandler handler;
  Prompt prompt;
  {
    std::shared_lock lock(mu_);
    auto it = prompts_.find(name);
    if (it == prompts_.end()) return base::Error::New("unknown prompt " + base::Quote(name));
    handler = it->second.handler;
    prompt = it->second.prompt;
  }
  // Checked in declared order, so the first missing argument is the one reported. An empty value
  // counts as missing: {"host": ""} is refused when host is required. Optional arguments and
  // undeclared names reach the handler unchecked.
  for (const auto& a : prompt.arguments) {
    if (!a.required) continue;
    auto v = args.find(a.name);
    if (v == args.end() || v->second.empty()) {
      return base::Error::New("prompt " + base::Quote(name) + " requires argument " + base::Quote(a.name));
    }
  }
  auto text = handler(args);
  if (!text) return text.error();
  return PromptText{std::move(*text), prompt.description};
}

bool Registry::HasResources() const {
  std::shared_lock lock(mu_);
  return !resources_.empty();
}

bool Registry::HasPrompts() const {
  std::shared_lock lock(mu_);
  return !prompts_.empty();
}

}  // namespace mcp
