#include "internal/schema/schema.h"

#include <algorithm>

namespace schema {

void Schema::Encode(jsonio::Writer& w) const {
  w.BeginObject();
  w.Key("type");
  w.String(Type);
  if (!Format.empty()) {
    w.Key("format");
    w.String(Format);
  }
  if (Minimum) {
    w.Key("minimum");
    w.Float(*Minimum);
  }
  if (!Properties.empty()) {
    w.Key("properties");
    w.BeginObject();
    for (const auto& [name, prop] : Properties) {
      w.Key(name);
      prop.Encode(w);
    }
    w.EndObject();
  }
  if (!Required.empty()) {
    w.Key("required");
    w.BeginArray();
    for (const auto& name : Required) w.String(name);
    w.EndArray();
  }
  if (!Values && AdditionalProperties) {
    w.Key("additionalProperties");
    w.Bool(*AdditionalProperties);
  }
  if (Items) {
    w.Key("items");
    Items->Encode(w);
  }
  // A map's value schema stands where a record's false would, last.
  if (Values) {
    w.Key("additionalProperties");
    Values->Encode(w);
  }
  w.EndObject();
}

base::Result<std::string> Schema::Encode() const {
  jsonio::Writer w;
  Encode(w);
  if (w.error()) return w.error();
  return w.Take();
}

namespace detail {

base::Error refuse(std::string text) { return base::Error::New(std::move(text)); }

Schema typed(std::string type) {
  Schema s;
  s.Type = std::move(type);
  return s;
}

void sortRequired(Schema& s) { std::sort(s.Required.begin(), s.Required.end()); }

// The name between "T = " and the end of the template argument list in the
// compiler's spelling of TypeName<T>'s signature: g++ writes
// "... [with T = ns::X; std::string = ...]", clang "... [T = ns::X]".
std::string cleanTypeName(std::string_view pretty) {
  constexpr std::string_view marker = "T = ";
  size_t start = pretty.find(marker);
  if (start == std::string_view::npos) return std::string(pretty);
  start += marker.size();
  size_t end = pretty.find(';', start);
  if (end == std::string_view::npos) end = pretty.rfind(']');
  if (end == std::string_view::npos || end < start) end = pretty.size();
  std::string name(pretty.substr(start, end - start));
  // Types of an unnamed namespace are named as if it were not there.
  for (std::string_view anon : {"{anonymous}::", "(anonymous namespace)::"}) {
    for (size_t at = name.find(anon); at != std::string::npos; at = name.find(anon, at))
      name.erase(at, anon.size());
  }
  return name;
}

}  // namespace detail
}  // namespace schema
