// Writing described records and the standard containers in the program's
// byte form (writer.h).
#pragma once

#include <string>
#include <type_traits>

#include <boost/json/value.hpp>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "internal/jsonio/raw.h"
#include "internal/jsonio/writer.h"

namespace jsonio {

template <class T>
void Encode(Writer& w, const T& v);

// What omitempty members test: false, zero, empty text, an empty list or
// map, an absent optional, the unset time. A record is empty only when it
// says so itself with json_empty() (a document member "present only when not
// empty"); other records are never empty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (requires { v.json_empty(); }) {
    return v.json_empty();
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else if constexpr (is_vector<T>::value || is_string_map<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Verbatim>) {
    return v.text.empty();
  } else {
    return false;
  }
}

template <class T>
void Encode(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    w.String(base::FormatRFC3339Nano(v));
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    w.Value(v);
  } else if constexpr (std::is_same_v<T, Verbatim>) {
    w.Raw(v.text);
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      Encode(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (is_vector<T>::value) {
    w.BeginArray();
    for (const auto& item : v) Encode(w, item);
    w.EndArray();
  } else if constexpr (is_string_map<T>::value) {
    // std::map<std::string, ...> already walks its keys in ascending byte order.
    w.BeginObject();
    for (const auto& [k, item] : v) {
      w.Key(k);
      Encode(w, item);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    w.BeginObject();
    ForEachField<T>([&](const auto& f) {
      const auto& m = f.get(v);
      if (f.skip_empty() && IsEmpty(m)) return;
      w.Key(f.name);
      if constexpr (std::is_same_v<std::decay_t<decltype(m)>, base::Time>) {
        if (f.stamp_form()) {
          w.String(m.IsZero() ? std::string() : base::FormatRFC3339(m));
          return;
        }
        // The unset time is year 1 UTC, whatever zone the machine is in.
        if (f.local_zone() && !m.IsZero()) {
          w.String(base::FormatRFC3339Local(m, true));
          return;
        }
      }
      Encode(w, m);
    });
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "jsonio: this type has no JSON form; describe it with json_fields()");
  }
}

// The compact form. Fails only for values JSON cannot carry (NaN, infinity).
template <class T>
base::Result<std::string> Encode(const T& v) {
  Writer w;
  Encode(w, v);
  if (w.error()) return w.error();
  return w.Take();
}

// Two-space indentation and a trailing newline: the form of documents on disk.
template <class T>
base::Result<std::string> EncodeIndented(const T& v) {
  auto compact = Encode(v);
  if (!compact) return compact.error();
  return Indent(*compact);
}

}  // namespace jsonio
