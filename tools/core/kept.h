// A tool's answer kept encoded while what it was made from stays the same:
// the calls between two changes answer the same bytes instead of building
// and encoding the reply again. The key is whatever the answer was made
// from; the tool says when a kept key still answers. And the last value a
// function of its arguments alone gave, kept under those arguments.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "internal/base/error.h"
#include "internal/jsonio/encode.h"
#include "mcp/registry.h"

namespace tools {

template <class Key>
class KeptReply {
 public:
  // The kept answer when there is one and still(its key) says it answers
  // this call. The lock is held only to take the kept pair, so calls
  // comparing their keys do not wait for each other.
  template <class Still>
  std::optional<mcp::Reply> Find(Still still) const {
    std::shared_ptr<const kept> k;
    {
      std::lock_guard lock(mu_);
      k = kept_;
    }
    if (!k || !still(k->key)) return std::nullopt;
    return k->reply;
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
    auto k = std::make_shared<const kept>(
        kept{std::move(key), mcp::Reply::Encoded(std::make_shared<const std::string>(std::move(*bytes)))});
    std::lock_guard lock(mu_);
    kept_ = k;
    return k->reply;
  }

  // A reply read afresh that is its own key: when it equals the last one,
  // the bytes already encoded answer it, and nothing is encoded or escaped.
  mcp::Reply Same(Key value) {
    if (auto k = Find(value)) return *k;
    Key key = value;
    return Keep(std::move(key), std::move(value));
  }
  // The same of a reading that may have failed: its error is the answer.
  base::Result<mcp::Reply> Same(base::Result<Key> read) {
    if (!read) return read.error();
    return Same(std::move(*read));
  }

 private:
  struct kept {
    Key key;
    mcp::Reply reply;
  };
  mutable std::mutex mu_;
  std::shared_ptr<const kept> kept_;  // none yet
};

// The last value fn gave, kept with the arguments it was given: asked
// again with arguments equal to those, it answers without calling fn. fn is
// a plain function, so it sees nothing but its arguments, and what the
// value is kept under cannot leave out anything it was made from. An
// argument that is a reading held by pointer compares by identity and is
// held with the value, so no later reading can take its address.
template <class Out, class... In>
class LastOf {
 public:
  using Fn = Out (*)(const In&...);
  explicit LastOf(Fn fn) : fn_(fn) {}

  std::shared_ptr<const Out> Get(const In&... in) {
    std::shared_ptr<const slot> last;
    {
      std::lock_guard lock(mu_);
      last = last_;
    }
    if (last && last->in == std::tie(in...)) return std::shared_ptr<const Out>(last, &last->out);
    // Made outside the lock: calls asking for other arguments do not wait.
    auto made = std::make_shared<const slot>(slot{std::tuple<In...>(in...), fn_(in...)});
    std::lock_guard lock(mu_);
    last_ = made;
    return std::shared_ptr<const Out>(made, &made->out);
  }

 private:
  struct slot {
    std::tuple<In...> in;
    Out out;
  };
  const Fn fn_;
  std::mutex mu_;
  std::shared_ptr<const slot> last_;  // none yet
};

}  // namespace tools
