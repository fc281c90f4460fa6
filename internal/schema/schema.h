// The JSON Schema of a reply type, derived from the type's one description
// (json_fields) so that the schema a tool advertises is exactly the form its
// replies are written in. Types whose written form a schema cannot state
// exactly are refused: values that may be written as null, bytes, values of
// no fixed type, types that write themselves, records that contain
// themselves. A refusal names the path of the offending member, and stops
// start-up, so a reply type that cannot be described never ships.
//
//   auto text = schema::JSON<InfoReply>();  // {"type":"object",...}
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "internal/jsonio/writer.h"

namespace schema {

// One JSON Schema node.
struct Schema {
  std::string Type;                          // "boolean", "integer", "number", "string", "array", "object"
  std::string Format;                        // "date-time" for times
  std::optional<double> Minimum;             // 0 for unsigned integers
  std::map<std::string, Schema> Properties;  // the members of a record
  std::vector<std::string> Required;         // the members always written, sorted
  std::optional<bool> AdditionalProperties;  // false for every record
  std::shared_ptr<const Schema> Items;       // the element of a list
  // The value of a map. Written as the additionalProperties member, after
  // every other member, instead of a boolean.
  std::shared_ptr<const Schema> Values;

  void Encode(jsonio::Writer& w) const;
  // Compact, properties in sorted order.
  base::Result<std::string> Encode() const;
};

// The printed name of a type, as refusals name it ("cmd::InfoReply", "int").
template <class T>
std::string TypeName();

namespace detail {

std::string cleanTypeName(std::string_view pretty);

template <class T>
struct is_std_array : std::false_type {};
template <class T, size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};

template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

// Elements that make a list binary data, which JSON carries only as encoded
// text; a reply carries such data as a string instead.
template <class T>
inline constexpr bool is_byte_v = std::is_same_v<T, unsigned char> || std::is_same_v<T, char> ||
                                  std::is_same_v<T, char8_t> || std::is_same_v<T, std::byte>;

// A type that writes itself (as mcp::Reply and Schema do): its form is
// whatever its code writes, not something its members could tell.
template <class T>
concept WritesItself = !jsonio::Record<T> && requires(const T& v, jsonio::Writer& w) {
  v.Encode(w);
};

struct State {
  std::string path;                       // where in the reply type the derivation stands, for messages
  std::vector<std::type_index> visiting;  // records on the way down to here
};

base::Error refuse(std::string text);
Schema typed(std::string type);

template <class T>
base::Result<Schema> node(State& st);

// Appends suffix to the path for the life of the object.
class PathStep {
 public:
  PathStep(State& st, std::string_view suffix) : st_(st), saved_(st.path.size()) { st.path += suffix; }
  ~PathStep() { st_.path.resize(saved_); }
  PathStep(const PathStep&) = delete;
  PathStep& operator=(const PathStep&) = delete;

 private:
  State& st_;
  size_t saved_;
};

template <class E>
base::Result<Schema> listNode(State& st) {
  if constexpr (is_byte_v<E>) {
    return refuse(fmt::format("schema: {}: bytes are encoded as base64 text; use a string", st.path));
  } else if constexpr (jsonio::is_optional<E>::value) {
    return refuse(fmt::format("schema: {}: pointer elements marshal as null when nil; use values", st.path));
  } else {
    PathStep step(st, "[]");
    auto item = node<E>(st);
    if (!item) return item.error();
    Schema s = typed("array");
    s.Items = std::make_shared<const Schema>(std::move(*item));
    return s;
  }
}

template <class K, class V>
base::Result<Schema> mapNode(State& st) {
  if constexpr (!std::is_same_v<K, std::string>) {
    return refuse(fmt::format("schema: {}: map keys must be strings, not {}", st.path, TypeName<K>()));
  } else if constexpr (jsonio::is_optional<V>::value) {
    return refuse(fmt::format("schema: {}: pointer values marshal as null when nil; use values", st.path));
  } else {
    PathStep step(st, "{}");
    auto value = node<V>(st);
    if (!value) return value.error();
    Schema s = typed("object");
    s.Values = std::make_shared<const Schema>(std::move(*value));
    return s;
  }
}

void sortRequired(Schema& s);

template <jsonio::Record T>
base::Result<Schema> recordNode(State& st) {
  const std::type_index self(typeid(T));
  for (const auto& t : st.visiting) {
    if (t == self) return refuse(fmt::format("schema: {}: {} contains itself", st.path, TypeName<T>()));
  }
  st.visiting.push_back(self);
  Schema s = typed("object");
  s.AdditionalProperties = false;
  base::Error err;
  jsonio::AnyField<T>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::member_type;
    if constexpr (jsonio::is_optional<M>::value) {
      if (!f.skip_empty()) {
        err = refuse(
            fmt::format("schema: {}.{}: a pointer field must be omitempty; a nil one is written as null",
                        st.path, f.name));
        return true;
      }
    }
    PathStep step(st, ".");
    st.path += f.name;
    // A time in the tool layer's form is plain text: "" stands for unset.
    auto member = f.stamp_form() ? node<std::string>(st) : node<M>(st);
    if (!member) {
      err = member.error();
      return true;
    }
    s.Properties.insert_or_assign(std::string(f.name), std::move(*member));
    if (!f.skip_empty()) s.Required.emplace_back(f.name);
    return false;
  });
  st.visiting.pop_back();
  if (err) return err;
  sortRequired(s);
  return s;
}

template <class T>
base::Result<Schema> node(State& st) {
  if constexpr (jsonio::is_optional<T>::value) {
    // Looked through: only the top-level value and omitempty members reach here.
    return node<typename T::value_type>(st);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    Schema s = typed("string");
    s.Format = "date-time";
    return s;
  } else if constexpr (WritesItself<T>) {
    return refuse(fmt::format("schema: {}: {} marshals itself; its schema cannot be derived from its fields",
                              st.path, TypeName<T>()));
  } else if constexpr (std::is_same_v<T, bool>) {
    return typed("boolean");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return typed("integer");
  } else if constexpr (std::is_integral_v<T>) {
    Schema s = typed("integer");
    s.Minimum = 0.0;
    return s;
  } else if constexpr (std::is_floating_point_v<T>) {
    return typed("number");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return typed("string");
  } else if constexpr (jsonio::is_vector<T>::value || is_std_array<T>::value) {
    return listNode<typename T::value_type>(st);
  } else if constexpr (is_map<T>::value) {
    return mapNode<typename T::key_type, typename T::mapped_type>(st);
  } else if constexpr (jsonio::Record<T>) {
    return recordNode<T>(st);
  } else {
    // Values of no fixed type (boost::json::value, jsonio::Verbatim), raw
    // pointers, enums, string views and the like.
    return refuse(fmt::format("schema: {}: {} cannot be described precisely; use a concrete type", st.path,
                              TypeName<T>()));
  }
}

}  // namespace detail

template <class T>
std::string TypeName() {
  return detail::cleanTypeName(__PRETTY_FUNCTION__);
}

// The schema of T. The path in refusals starts with T's printed name; a
// top-level optional is looked through.
template <class T>
base::Result<Schema> For() {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return detail::refuse("schema: nil has no type");
  } else {
    detail::State st{TypeName<T>(), {}};
    return detail::node<T>(st);
  }
}

// Only the value's type matters.
template <class T>
base::Result<Schema> For(const T&) {
  return For<T>();
}

// For<T>() as compact JSON text.
template <class T>
base::Result<std::string> JSON() {
  auto s = For<T>();
  if (!s) return s.error();
  return s->Encode();
}

template <class T>
base::Result<std::string> JSON(const T&) {
  return JSON<T>();
}

}  // namespace schema
