// Text that must not outlive its use: bearer tokens, keys, passwords. The
// bytes are wiped when the value is dropped or replaced, and the type has no
// formatter, so it cannot be handed to a log line by accident.
#pragma once

#include <string.h>
#include <string>
#include <string_view>

namespace base {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view s) : s_(s) {}
  Secret(const Secret& o) : s_(o.s_) {}
  Secret(Secret&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  Secret& operator=(Secret o) noexcept {
    wipe();
    s_.swap(o.s_);
    return *this;
  }
  ~Secret() { wipe(); }

  std::string_view view() const { return s_; }
  bool empty() const { return s_.empty(); }
  size_t size() const { return s_.size(); }

 private:
  void wipe() {
    if (!s_.empty()) ::explicit_bzero(s_.data(), s_.size());
    s_.clear();
  }
  std::string s_;
};

}  // namespace base
