// A tool call's arguments through the strict decoder, the control family's
// size cap and the per-tool name check, into argument records of the kinds
// the tools declare (a record without members, one with members of every
// kind, and the raw map the name check reads). The first input byte picks
// the decoder.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/support.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "internal/jsonio/encode.h"
#include "internal/jsonio/raw.h"
#include "tools/core/args.h"

namespace {

using jsonio::F;

struct Args {
  std::string name;
  std::string service;
  int64_t delaySeconds = 0;
  int32_t maxPoints = 0;
  uint16_t port = 0;
  bool dryRun = false;
  std::optional<bool> confirm;
  std::optional<std::string> reason;
  base::Time since;
  std::vector<std::string> series;
  std::map<std::string, std::string> labels;
  jsonio::Verbatim raw;
  static constexpr auto json_fields() {
    using A = Args;
    return std::tuple{
        F("name", &A::name),           F("service", &A::service), F("delaySeconds", &A::delaySeconds),
        F("maxPoints", &A::maxPoints), F("port", &A::port),       F("dry_run", &A::dryRun),
        F("confirm", &A::confirm),     F("reason", &A::reason),   F("since", &A::since, jsonio::kSkipEmpty),
        F("series", &A::series),       F("labels", &A::labels),   F("raw", &A::raw)};
  }
};

const std::vector<tools::Param>& params() {
  static const std::vector<tools::Param> p{{.Name = "name"},
                                           {.Name = "service"},
                                           {.Name = "delaySeconds", .Type = "integer"},
                                           {.Name = "dry_run", .Type = "boolean"},
                                           {.Name = "confirm", .Type = "boolean"}};
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view raw = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      tools::NoArgs none;
      (void)tools::decodeArgs(raw, none);
      break;
    }
    case 1: {
      Args a;
      if (!tools::decodeArgs(raw, a)) (void)jsonio::Encode(a);
      break;
    }
    case 2: {
      Args a;
      if (!tools::decodeArgs(raw, a, tools::controlRules())) (void)jsonio::Encode(a);
      break;
    }
    default: {
      Args a;
      if (!tools::decodeArgs(raw, a, tools::controlRules(&params()))) (void)jsonio::Encode(a);
      break;
    }
  }
  return 0;
}
