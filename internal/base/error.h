// Errors are values. An Error is either absent (success) or a message with
// an identity: sentinels are made once with Error::New and compared with Is,
// however many layers of context were wrapped around them since.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace base {

class [[nodiscard]] Error {
 public:
  // The absent error: success.
  Error() = default;

  // A new error with an identity of its own. Package-level sentinels are
  // made this way, once, and tested with Is.
  static Error New(std::string text);

  // An operating-system error: the text is "context: <reason>" (the reason in
  // lower case, as the rest of the program's messages), or the bare reason
  // when the context is empty. Errno() gives err back through any wrapping.
  static Error FromErrno(int err, std::string_view context = {});

  // An error that carries a typed value beside its text, for refusals that
  // callers must read field by field (As<T> finds it through wrapping).
  template <class T>
  static Error WithPayload(T payload, std::string text) {
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    node->payload = std::make_shared<const T>(std::move(payload));
    node->type = &typeid(T);
    return Error(std::move(node));
  }

  // A new error with this text that keeps `causes` reachable for Is, As and
  // Errno. The text is complete: callers put the causes' texts where they
  // belong (Fail with Cause does that).
  static Error Wrap(std::string text, std::vector<Error> causes);

  // This error said anew as text, with target no longer among what it wraps
  // (Is(target) is false); everything else it wraps stays reachable. For a
  // sentence that must stop claiming what target stands for.
  Error Without(const Error& target, std::string text) const;

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The message; empty for the absent error.
  const std::string& Text() const;

  // Whether target is this error or one it wraps (depth first).
  bool Is(const Error& target) const;

  // The first errno found in the chain, 0 when there is none.
  int Errno() const;

  template <class T>
  const T* As() const {
    const void* p = find(typeid(T));
    return static_cast<const T*>(p);
  }

 private:
  struct Node {
    std::string text;
    std::vector<std::shared_ptr<const Node>> causes;
    int err = 0;
    std::shared_ptr<const void> payload;
    const std::type_info* type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  const void* find(const std::type_info& t) const;

  std::shared_ptr<const Node> node_;
};

// Marks an argument of Fail as the cause of the new error: its text is printed in
// place, and the new error keeps it as a cause, so Is and As find it again.
struct Wrapped {
  const Error& err;
};
inline Wrapped Cause(const Error& e) { return Wrapped{e}; }

namespace detail {
inline void collect(std::vector<Error>&) {}
template <class A, class... Rest>
void collect(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Wrapped>) {
    if (a.err) out.push_back(a.err);
  }
  collect(out, rest...);
}
}  // namespace detail

// Formats a message; every argument given as Cause(err) is wrapped.
template <class... Args>
Error Fail(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  detail::collect(causes, args...);
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(causes));
}

// A value or the error that stopped it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT
    assert(std::get<1>(v_));
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; the absent error on success.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

template <>
struct fmt::formatter<base::Wrapped> : fmt::formatter<std::string_view> {
  auto format(const base::Wrapped& w, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(w.err.Text(), ctx);
  }
};
