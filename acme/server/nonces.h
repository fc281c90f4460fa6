// The replay nonces handed out and not yet used. Nonces come and go in the
// order they were made, so the table keeps that order beside the lookup:
// dropping the expired ones and making room are both taken from the old end,
// and a mint costs the same with ten thousand held as with one.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/base/timefmt.h"

namespace acmeserver {

class nonceTable {
 public:
  // Stores a nonce made now: first drops those made more than maxAge before
  // now, then the oldest until fewer than max are left.
  void Put(std::string nonce, base::Time now, std::chrono::nanoseconds maxAge, size_t max);
  // Removes the nonce and gives when it was made; nullopt when it is not held.
  std::optional<base::Time> Take(const std::string& nonce);
  size_t size() const { return index_.size(); }

 private:
  using entry = std::pair<std::string, base::Time>;
  std::list<entry> order_;  // oldest first
  std::unordered_map<std::string, std::list<entry>::iterator> index_;
};

}  // namespace acmeserver
