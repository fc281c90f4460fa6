// Decoding JSON into described records and the standard containers, with the
// program's two regimes (reader.h). A failure names the member at fault by its
// dotted path, the way the program's settings are named (mcp.listen).
#pragma once

#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "internal/jsonio/raw.h"
#include "internal/jsonio/reader.h"

namespace jsonio {

namespace detail {

struct DecodeState {
  Mode mode;
  std::string path;  // dotted member path of the value being decoded
  base::Error err;

  bool fail(std::string text) {
    if (!err) err = base::Error::New(std::move(text));
    return false;
  }
  // The member at fault and a colon, ready to lead a message; empty for
  // the value as a whole, whose caller already says what it was reading.
  std::string lead() const { return path.empty() ? std::string() : path + ": "; }
};

// What a member of type T takes, in the words a caller reads in a schema:
// "a whole number", "a list", ...
template <class T>
std::string_view wantWords() {
  if constexpr (std::is_same_v<T, bool>)
    return "true or false";
  else if constexpr (std::is_integral_v<T>)
    return "a whole number";
  else if constexpr (std::is_floating_point_v<T>)
    return "a number";
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, base::Time>)
    return "a string";
  else if constexpr (is_vector<T>::value)
    return "a list";
  else
    return "an object";
}

// "delaySeconds: send a whole number, not a string": the member, what it
// takes and what came instead, so the caller can correct the call without
// knowing how the program is written.
template <class T>
bool typeError(DecodeState& st, std::string_view sent) {
  return st.fail(fmt::format("{}send {}, not {}", st.lead(), wantWords<T>(), sent));
}

template <class T>
bool decode(Cursor& c, T& out, DecodeState& st);

// One member of a record: as decode reads its type, except that a time in
// the tool layer's form may be "" for the unset time.
template <class Fld, class M>
bool decodeMember(Cursor& c, const Fld& f, M& m, DecodeState& st) {
  if constexpr (std::is_same_v<M, base::Time>) {
    if (f.stamp_form() && c.Peek() == '"') {
      std::string text = c.ReadString();
      if (text.empty()) {
        m = base::Time{};
        return true;
      }
      auto t = base::ParseRFC3339(text);
      if (!t) return st.fail(t.error().Text());
      m = *t;
      return true;
    }
  }
  return decode(c, m, st);
}

template <Record T>
bool decodeRecord(Cursor& c, T& out, DecodeState& st) {
  c.BeginObject();
  std::string key;
  while (c.NextKey(key)) {
    bool handled = false;
    bool ok = true;
    // An exact name wins over one that matches only without regard to case.
    for (bool exact : {true, false}) {
      AnyField<T>([&](const auto& f) {
        if (!NameMatches(key, f.name, exact)) return false;
        size_t saved = st.path.size();
        if (!st.path.empty()) st.path += '.';
        st.path += f.name;
        ok = decodeMember(c, f, f.get(out), st);
        st.path.resize(saved);
        handled = true;
        return true;
      });
      if (handled) break;
    }
    if (!ok) return false;
    if (!handled) {
      if (st.mode == Mode::kStrict) return st.fail("json: unknown field " + base::Quote(key));
      c.SkipValue();
    }
  }
  return true;
}

template <class T>
bool decodeInteger(Cursor& c, T& out, DecodeState& st) {
  std::string_view text = c.ReadNumber();
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  Wide v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() ||
      v < static_cast<Wide>(std::numeric_limits<T>::min()) ||
      v > static_cast<Wide>(std::numeric_limits<T>::max())) {
    // A whole number that does not fit says the range it must fall in; a
    // fraction or an exponent is simply not a whole number.
    if (text.find_first_of(".eE") == std::string_view::npos) {
      return st.fail(fmt::format("{}send a whole number from {} to {}, not {}", st.lead(),
                                 +std::numeric_limits<T>::min(), +std::numeric_limits<T>::max(), text));
    }
    return typeError<T>(st, text);
  }
  out = static_cast<T>(v);
  return true;
}

template <class T>
bool decode(Cursor& c, T& out, DecodeState& st) {
  char k = c.Peek();
  if (k == 'n') {
    // null leaves the field as it was, whatever its kind (a setting given
    // as null keeps its default); a generic value becomes null and a raw
    // member keeps the text null.
    c.ReadNull();
    if constexpr (std::is_same_v<T, boost::json::value>) {
      out = nullptr;
    } else if constexpr (std::is_same_v<T, Verbatim>) {
      out.text = "null";
    }
    return true;
  }
  if constexpr (std::is_same_v<T, Verbatim>) {
    out.text = std::string(c.SkipValue());
    return true;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    auto v = c.ReadGeneric();
    if (!v) return st.fail(v.error().Text());
    out = std::move(*v);
    return true;
  } else if constexpr (is_optional<T>::value) {
    if (!out) out.emplace();
    return decode(c, *out, st);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (k != 't' && k != 'f') return typeError<T>(st, SentWords(k));
    out = c.ReadBool();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if (k != '-' && (k < '0' || k > '9')) return typeError<T>(st, SentWords(k));
    return decodeInteger(c, out, st);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (k != '-' && (k < '0' || k > '9')) return typeError<T>(st, SentWords(k));
    std::string_view text = c.ReadNumber();
    double d = 0;
    if (!ParseDouble(text, d)) return typeError<T>(st, text);
    out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (k != '"') return typeError<T>(st, SentWords(k));
    out = c.ReadString();
    return true;
  } else if constexpr (std::is_same_v<T, base::Time>) {
    if (k != '"') return typeError<T>(st, SentWords(k));
    auto t = base::ParseRFC3339(c.ReadString());
    if (!t) return st.fail(t.error().Text());
    out = *t;
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (k != '[') return typeError<T>(st, SentWords(k));
    out.clear();
    c.BeginArray();
    while (c.NextItem()) {
      out.emplace_back();
      if (!decode(c, out.back(), st)) return false;
    }
    return true;
  } else if constexpr (is_string_map<T>::value) {
    if (k != '{') return typeError<T>(st, SentWords(k));
    c.BeginObject();
    std::string key;
    while (c.NextKey(key)) {
      typename T::mapped_type item{};
      if (!decode(c, item, st)) return false;
      out.insert_or_assign(key, std::move(item));
    }
    return true;
  } else if constexpr (Record<T>) {
    if (k != '{') return typeError<T>(st, SentWords(k));
    return decodeRecord(c, out, st);
  } else {
    static_assert(sizeof(T) == 0, "jsonio: this type has no JSON form; describe it with json_fields()");
  }
}

}  // namespace detail

// Decodes the first JSON value of text into out and returns what follows it
// (white space after the value already skipped), so that callers can decide
// about trailing data themselves. On failure out may be partly filled.
template <class T>
base::Result<std::string_view> DecodeFirst(std::string_view text, T& out, Mode mode) {
  auto end = ScanValue(text);
  if (!end) return end.error();
  Cursor c(text);
  detail::DecodeState st{mode, {}, {}};
  if (!detail::decode(c, out, st)) return st.err;
  return text.substr(*end);
}

// Decodes text that must hold exactly one JSON value (white space around it
// allowed) into out.
template <class T>
base::Error Decode(std::string_view text, T& out, Mode mode = Mode::kLenient) {
  auto rest = DecodeFirst(text, out, mode);
  if (!rest) return rest.error();
  if (!rest->empty()) {
    size_t at = text.size() - rest->size();
    return base::Error::New(
        fmt::format("invalid character {} after top-level value at byte {} of the JSON input",
                    base::QuoteRune(static_cast<unsigned char>((*rest)[0])), at + 1));
  }
  return {};
}

}  // namespace jsonio
