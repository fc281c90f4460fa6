// The program's two JSON reading regimes over a record with a member of
// every kind the readers know (numbers of each width, times, raw values,
// generic values, optionals, lists, maps, nested records): the first input
// byte picks lenient or strict, the rest is the text. Whatever decodes is
// written back, as the program writes every record it has read.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "fuzz/support.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"
#include "internal/jsonio/raw.h"
#include "internal/jsonio/reader.h"

namespace {

using jsonio::F;

struct Inner {
  std::string name;
  uint16_t port = 0;
  std::vector<int32_t> numbers;
  static constexpr auto json_fields() {
    return std::tuple{F("name", &Inner::name), F("port", &Inner::port), F("numbers", &Inner::numbers)};
  }
};

struct Record {
  std::string text;
  int8_t i8 = 0;
  uint8_t u8 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double ratio = 0;
  bool on = false;
  base::Time at;
  std::optional<int64_t> maybe;
  std::optional<Inner> maybeInner;
  std::vector<std::string> list;
  std::vector<Inner> inners;
  std::map<std::string, std::string> labels;
  std::map<std::string, Inner> byName;
  jsonio::Verbatim raw;
  boost::json::value any;
  Inner inner;
  static constexpr auto json_fields() {
    using R = Record;
    return std::tuple{F("text", &R::text),     F("i8", &R::i8),
                      F("u8", &R::u8),         F("i32", &R::i32),
                      F("u32", &R::u32),       F("i64", &R::i64),
                      F("u64", &R::u64),       F("ratio", &R::ratio),
                      F("on", &R::on),         F("at", &R::at, jsonio::kSkipEmpty),
                      F("maybe", &R::maybe),   F("maybeInner", &R::maybeInner),
                      F("list", &R::list),     F("inners", &R::inners),
                      F("labels", &R::labels), F("byName", &R::byName),
                      F("raw", &R::raw),       F("any", &R::any),
                      F("inner", &R::inner)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto mode = (data[0] & 1) != 0 ? jsonio::Mode::kStrict : jsonio::Mode::kLenient;
  std::string_view text = fuzz::Text(data + 1, size - 1);

  Record r;
  if (!jsonio::Decode(text, r, mode)) {
    auto out = jsonio::Encode(r);
    if (out) (void)jsonio::EncodeIndented(r);
  }

  // The generic reader alone, as decoded tool arguments use it.
  if (auto end = jsonio::ScanValue(text)) {
    jsonio::Cursor c(text);
    if (auto v = c.ReadGeneric()) (void)jsonio::Encode(*v);
  }
  return 0;
}
