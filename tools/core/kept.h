// A tool's answer kept encoded while what it was made from stays the same:
// the calls between two changes answer the same bytes instead of building
// and encoding the reply again. The key is whatever the answer was made
// from; the tool says when a kept key still answers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/jsonio/encode.h"
#include "mcp/registry.h"

namespace tools {

template <class Key>
class KeptReply {
 public:
  // The kept answer when there is one and still(its key) says it answers
  // this call.
  template <class Still>
  std::optional<mcp::Reply> Find(Still still) const {
    std::lock_guard lock(mu_);
    if (!reply_ || !still(key_)) return std::nullopt;
    return reply_;
  }
  // The same when the kept key equals key.
  std::optional<mcp::Reply> Find(const Key& key) const {
    return Find([&key](const Key& kept) { return kept == key; });
  }

  // value encoded, kept under key, and answered. A value that cannot be
  // encoded is answered as it is and not kept: the dispatcher says why.
  template <class T>
  mcp::Reply Keep(Key key, T value) {
    auto bytes = jsonio::Encode(value);
    if (!bytes) return mcp::Reply(std::move(value));
    // Built outside the lock: the encoded reply writes its call result once.
    mcp::Reply reply = mcp::Reply::Encoded(std::make_shared<const std::string>(std::move(*bytes)));
    std::lock_guard lock(mu_);
    key_ = std::move(key);
    reply_ = reply;
    return reply;
  }

 private:
  mutable std::mutex mu_;
  Key key_{};
  std::optional<mcp::Reply> reply_;  // none yet
};

}  // namespace tools
