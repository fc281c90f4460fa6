/*
 * Builds an in-process tool server whose three tools decode their arguments and echo part of them
 * back. NewToolServer makes the registry and the validator on its first call and hands the same
 * two to every server after that. A dispatched call reaches a handler from rows(), which decodes
 * the raw text into EchoArgs and returns either the decoding error or an EchoReply. A failure
 * while setting up the registry or the validator aborts the process.
 */
#include "fuzz/toolserver.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "auth/auth.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "internal/jsonio/raw.h"
#include "mcp/registry.h"
#include "tools/core/args.h"
#include "tools/core/typed.h"

namespace fuzz {

namespace {

using jsonio::F;

struct EchoArgs {
  std::string name;
  int64_t count = 0;
  uint16_t port = 0;
  double ratio = 0;
  bool dryRun = false;
  std::optional<bool> confirm;
  base::Time at;
  std::vector<std::string> paths;
  std::map<std::string, std::string> labels;
  static constexpr auto json_fields() {
    using A = EchoArgs;
    // The string is the JSON key and the pointer the member it fills: dry_run sets dryRun. The
    // parameter names in rows() have to match these strings, not the C++ names.
    return std::tuple{F("name", &A::name),
                      F("count", &A::count),
                      F("port", &A::port),
                      F("ratio", &A::ratio),
                      F("dry_run", &A::dryRun),
                      F("confirm", &A::confirm),
                      F("at", &A::at, jsonio::kSkipEmpty),
                      F("paths", &A::paths),
                      F("labels", &A::labels)};
  }
};

// Carries back only three values; the other decoded members end with the handler.
struct EchoReply {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> paths;
  static constexpr auto json_fields() {
    return std::tuple{F("name", &EchoReply::name), F("count", &EchoReply::count),
                      F("paths", &EchoReply::paths)};
  }
};

tools::Spec spec(std::string name, std::vector<tools::Param> params) {
  tools::Spec s;
  s.Name = std::move(name);
  s.Summary = "A tool of the fuzz target.";
  s.Params = std::move(params);
  return s;
}

std::vector<tools::Row> rows() {
  std::vector<tools::Param> params{
      {.Name = "name"}, {.Name = "count", .Type = "integer"}, {.Name = "dry_run", .Type = "boolean"}};
  return {
      tools::Typed<EchoReply>(spec("fuzz.strict", params),
                              [](std::string_view raw) -> base::Result<mcp::Reply> {
                                EchoArgs a;
                                // An error tests true and becomes the handler's result, so a reply
                                // is built only from arguments that decoded.
                                if (auto err = tools::decodeArgs(raw, a)) return err;
                                return mcp::Reply(EchoReply{a.name, a.count, a.paths});
                              }),
      tools::Typed<EchoReply>(spec("fuzz.control", params),
                              [](std::string_view raw) -> base::Result<mcp::Reply> {
                                EchoArgs a;
                                if (auto err = tools::decodeArgs(raw, a, tools::controlRules())) return err;
                                return mcp::Reply(EchoReply{a.name, a.count, a.paths});
                              }),
      tools::Typed<EchoReply>(
          spec("fuzz.family", params),
          [params](const mcp::Context& ctx, std::string_view raw) -> base::Result<mcp::Reply> {
            EchoArgs a;
            // The pointer refers to the copy of params held in the closure, because the local list
            // is gone once rows() returns.
            if (auto err = tools::decodeArgs(raw, a, tools::controlRules(&params))) return err;
            // The name here comes from the call's context, unlike in the other two tools, so
            // a.name is decoded but not echoed.
            return mcp::Reply(EchoReply{tools::callerName(&ctx), a.count, a.paths});
          }),
  };
}

std::shared_ptr<mcp::Registry> registry() {
  auto reg = mcp::NewRegistry();
  // Stopping here keeps a target from running against a server that lacks some of its tools.
  if (auto err = tools::registerAll(*reg, rows())) {
    std::fprintf(stderr, "fuzz: %s\n", err.Text().c_str());
    std::abort();
  }
  return reg;
}

}  // namespace

std::shared_ptr<mcp::Server> NewToolServer() {
  // The tools and the token are read only: one of each serves every server.
  static const std::shared_ptr<mcp::Registry> reg = registry();
  // The lambda runs once, during the static's initialisation, so a token that cannot be parsed
  // stops the process on the first call.
  static const std::shared_ptr<auth::Validator> validator = [] {
    auto v = auth::NewValidatorFromString(kToken);
    if (!v) std::abort();
    return *v;
  }();
  mcp::ServerParts parts;
  parts.tools = reg;
  parts.validator = validator;
  mcp::ServerSettings settings;
  // Port 0 names no fixed port: the system would choose a free one on binding.
  settings.http.addr = "127.0.0.1:0";
  settings.maxSessions = 64;
  return mcp::NewServer(std::move(settings), std::move(parts));
}

void QuietLog() {
  // The sink takes each line and drops it.
  base::SetLogSink([](std::string_view) {});
}

}  // namespace fuzz
