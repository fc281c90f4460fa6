// One description per record: the JSON names of its members, in declaration
// order, with their options. The writer, the reader and the reply schemas all
// walk this one list, so a record's JSON form cannot drift between them.
//
//   struct Reporter {
//     std::string agent_id;
//     std::string version;
//     static constexpr auto json_fields() {
//       return std::tuple{jsonio::F("agent_id", &Reporter::agent_id),
//                         jsonio::F("version", &Reporter::version, jsonio::kSkipEmpty)};
//     }
//   };
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace jsonio {

enum FieldFlags : uint8_t {
  kNoFlags = 0,
  // Left out when false, zero, empty or absent (structs are never empty).
  kSkipEmpty = 1,
  // A time written in the machine's local zone with its offset instead of
  // UTC, for the few members that report a file's own clock as the host
  // shows it. Reading is unaffected: the offset says which instant it is.
  kLocalZone = 2,
  // A time in the tool layer's form: "" for the unset time, else UTC to the
  // second with a closing Z; described as a plain string. Read back alike.
  kStampForm = 4,
};

template <class Rec, class M>
struct Field {
  using record_type = Rec;
  using member_type = M;
  std::string_view name;
  M Rec::*member;
  uint8_t flags;

  constexpr bool skip_empty() const { return (flags & kSkipEmpty) != 0; }
  constexpr bool local_zone() const { return (flags & kLocalZone) != 0; }
  constexpr bool stamp_form() const { return (flags & kStampForm) != 0; }
  const M& get(const Rec& r) const { return r.*member; }
  M& get(Rec& r) const { return r.*member; }
};

// A member of a member, shown among the record's own: a reply can carry a
// stored record whole and show its members in the reply's order and with
// the reply's options, without a second copy of them.
template <class Rec, class Mid, class M>
struct NestedField {
  using record_type = Rec;
  using member_type = M;
  std::string_view name;
  Mid Rec::*outer;
  M Mid::*member;
  uint8_t flags;

  constexpr bool skip_empty() const { return (flags & kSkipEmpty) != 0; }
  constexpr bool local_zone() const { return (flags & kLocalZone) != 0; }
  constexpr bool stamp_form() const { return (flags & kStampForm) != 0; }
  const M& get(const Rec& r) const { return (r.*outer).*member; }
  M& get(Rec& r) const { return (r.*outer).*member; }
};

template <class Rec, class M>
constexpr Field<Rec, M> F(std::string_view name, M Rec::*member, uint8_t flags = kNoFlags) {
  return Field<Rec, M>{name, member, flags};
}

template <class Rec, class Mid, class M>
constexpr NestedField<Rec, Mid, M> F(std::string_view name, Mid Rec::*outer, M Mid::*member,
                                     uint8_t flags = kNoFlags) {
  return NestedField<Rec, Mid, M>{name, outer, member, flags};
}

template <class T>
concept Record = requires {
  T::json_fields();
};

// Calls fn(field) for each described member, in order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, T::json_fields());
}

// Calls fn(field) for each member until fn returns true; returns whether it did.
template <Record T, class Fn>
constexpr bool AnyField(Fn&& fn) {
  return std::apply([&](const auto&... f) { return (fn(f) || ...); }, T::json_fields());
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

}  // namespace jsonio
