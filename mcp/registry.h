// The tools the agent serves, by name, with their descriptions, input
// schemas and handlers. Filled once at start-up; read by every request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/error.h"
#include "internal/jsonio/describe.h"
#include "internal/jsonio/encode.h"
#include "internal/jsonio/writer.h"
#include "mcp/context.h"

namespace mcp {

// The result of a tools/call: one text item, marked as an error when
// isError.
std::string CallResult(std::string_view text, bool isError);

// A tool's reply: any value the JSON writer can encode, held until the
// dispatcher writes it (after the audit trail has recorded the call).
class Reply {
 public:
  Reply() = default;  // null
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Reply>) Reply(T value)
      : impl_(std::make_shared<Model<std::decay_t<T>>>(std::move(value))) {}  // NOLINT: any value

  // A reply encoded once and served to many calls as it is: bytes holds
  // exactly one JSON value as jsonio::Encode wrote it, written unchanged.
  // The tools/call result that carries it is written here too, once: keep
  // the Reply itself, and its calls cost no escaping.
  static Reply Encoded(std::shared_ptr<const std::string> bytes) {
    Reply r;
    r.impl_ = std::make_shared<EncodedModel>(std::move(bytes));
    return r;
  }

  // The tools/call result of an encoded reply, as CallResult writes it,
  // shared with the reply rather than copied; null for any other.
  std::shared_ptr<const std::string> KeptCallResult() const {
    const std::string* result = impl_ ? impl_->CallResult() : nullptr;
    if (!result) return nullptr;
    return std::shared_ptr<const std::string>(impl_, result);
  }

  void Encode(jsonio::Writer& w) const {
    if (impl_) {
      impl_->Encode(w);
    } else {
      w.Null();
    }
  }
  base::Result<std::string> Encode() const {
    jsonio::Writer w;
    Encode(w);
    if (w.error()) return w.error();
    return w.Take();
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void Encode(jsonio::Writer& w) const = 0;
    virtual const std::string* CallResult() const { return nullptr; }
  };
  template <class T>
  struct Model final : Concept {
    explicit Model(T v) : value(std::move(v)) {}
    void Encode(jsonio::Writer& w) const override { jsonio::Encode(w, value); }
    T value;
  };
  struct EncodedModel final : Concept {
    explicit EncodedModel(std::shared_ptr<const std::string> b)
        : bytes(std::move(b)), result(mcp::CallResult(*bytes, false)) {}
    void Encode(jsonio::Writer& w) const override { w.Written(*bytes); }
    const std::string* CallResult() const override { return &result; }
    std::shared_ptr<const std::string> bytes;
    std::string result;
  };
  std::shared_ptr<const Concept> impl_;
};

// Handlers receive the raw JSON arguments (absent or null arrive as {}).
using ToolHandler = std::function<base::Result<Reply>(std::string_view args)>;
using ToolHandlerCtx = std::function<base::Result<Reply>(const Context& ctx, std::string_view args)>;
using ResourceHandler = std::function<base::Result<std::string>()>;
using PromptHandler =
    std::function<base::Result<std::string>(const std::map<std::string, std::string>& args)>;

// One tools/list entry.
struct Tool {
  std::string name;
  std::string description;
  boost::json::value inputSchema;  // a JSON object; its members are written in sorted order

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("name", &Tool::name), F("description", &Tool::description, jsonio::kSkipEmpty),
                      F("inputSchema", &Tool::inputSchema)};
  }
};

struct Resource {
  std::string uri;
  std::string name;
  std::string description;
  std::string mimeType;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("uri", &Resource::uri), F("name", &Resource::name),
                      F("description", &Resource::description, jsonio::kSkipEmpty),
                      F("mimeType", &Resource::mimeType, jsonio::kSkipEmpty)};
  }
};

struct PromptArg {
  std::string name;
  std::string description;
  bool required = false;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("name", &PromptArg::name),
                      F("description", &PromptArg::description, jsonio::kSkipEmpty),
                      F("required", &PromptArg::required, jsonio::kSkipEmpty)};
  }
};

struct Prompt {
  std::string name;
  std::string description;
  std::vector<PromptArg> arguments;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("name", &Prompt::name), F("description", &Prompt::description, jsonio::kSkipEmpty),
                      F("arguments", &Prompt::arguments, jsonio::kSkipEmpty)};
  }
};

// The sentinel an unknown tool's error wraps.
extern const base::Error ErrUnknownTool;

class Registry {
 public:
  // Registers (or silently replaces) a tool. An absent (null) schema becomes
  // {"type":"object","properties":{}}.
  void Register(const std::string& name, const std::string& description, boost::json::value inputSchema,
                ToolHandler handler);
  // The same for a handler that reads the request's context.
  void RegisterCtx(const std::string& name, const std::string& description, boost::json::value inputSchema,
                   ToolHandlerCtx handler);

  // Every tool, in ascending byte order of names.
  std::vector<Tool> List() const;
  bool Has(std::string_view name) const;
  // Calls the named tool outside the lock. Empty arguments and exactly
  // "null" are given to the handler as {}.
  base::Result<Reply> CallContext(const Context& ctx, std::string_view name, std::string_view args) const;

  std::vector<Resource> ListResources() const;
  struct ResourceText {
    std::string text;
    std::string mimeType;
  };
  base::Result<ResourceText> ReadResource(std::string_view uri) const;
  std::vector<Prompt> ListPrompts() const;
  struct PromptText {
    std::string text;
    std::string description;
  };
  base::Result<PromptText> GetPrompt(std::string_view name,
                                     const std::map<std::string, std::string>& args) const;
  bool HasResources() const;
  bool HasPrompts() const;

 private:
  struct handlers {
    ToolHandler plain;
    ToolHandlerCtx withCtx;  // none for a tool registered without a context
  };
  struct registered {
    Tool tool;
    std::shared_ptr<const handlers> call;
  };
  struct registeredResource {
    Resource res;
    ResourceHandler handler;
  };
  struct registeredPrompt {
    Prompt prompt;
    PromptHandler handler;
  };

  void insert(const std::string& name, const std::string& description, boost::json::value inputSchema,
              handlers h);

  mutable std::shared_mutex mu_;
  std::map<std::string, registered, std::less<>> tools_;
  std::map<std::string, registeredResource, std::less<>> resources_;
  std::map<std::string, registeredPrompt, std::less<>> prompts_;
};

std::shared_ptr<Registry> NewRegistry();

}  // namespace mcp
