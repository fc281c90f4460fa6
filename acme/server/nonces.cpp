/*
 * Hands out one-time nonces and takes them back, makes ids, and stores and expires orders. A nonce
 * enters the table in mintNonce and leaves it in useNonce, or earlier when Put drops it for age or
 * room. keepOrder and sweep share soonestExpiry_, which lets a sweep return without a scan while
 * nothing can have expired. mintNonce and useNonce lock mu_ themselves; nextID, keepOrder and
 * sweep lock nothing and rely on a caller that holds it.
 */
#include "acme/server/nonces.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "acme/jose/base64url.h"
#include "acme/server/server.h"
#include "internal/base/hex.h"

namespace acmeserver {

namespace {

constexpr std::chrono::hours kNonceLife{1};

}  // namespace

void nonceTable::Put(std::string nonce, base::Time now, std::chrono::nanoseconds maxAge, size_t max) {
  auto dropOldest = [this] {
    index_.erase(order_.front().first);
    order_.pop_front();
  };
  while (!order_.empty() && now.Sub(order_.front().second) > maxAge) dropOldest();
  while (!order_.empty() && index_.size() >= max) dropOldest();
  // A nonce stored twice moves to the new end; without this the emplace below would keep the old
  // iterator and leave two list entries.
  if (auto it = index_.find(nonce); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  order_.emplace_back(nonce, now);
  index_.emplace(std::move(nonce), std::prev(order_.end()));
}

std::optional<base::Time> nonceTable::Take(const std::string& nonce) {
  auto it = index_.find(nonce);
  if (it == index_.end()) return std::nullopt;
  base::Time made = it->second->second;
  order_.erase(it->second);
  index_.erase(it);
  return made;
}

std::string Server::mintNonce() {
  unsigned char b[16] = {};
  RAND_bytes(b, sizeof b);
  std::string nonce = jose::Base64URL(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  std::lock_guard lock(mu_);
  nonces_.Put(nonce, opts_.Now(), kNonceLife, static_cast<size_t>(opts_.MaxNonces));
  return nonce;
}

bool Server::useNonce(const std::string& nonce) {
  std::lock_guard lock(mu_);
  auto made = nonces_.Take(nonce);
  // Exactly one hour old still passes, as in Put; an older one is refused but already removed.
  return made && opts_.Now().Sub(*made) <= kNonceLife;
}

std::string Server::nextID() {
  ++counter_;
  // A failing random source still leaves the counter, which alone keeps ids
  // apart; the random part only makes them hard to guess.
  unsigned char b[8] = {};
  RAND_bytes(b, sizeof b);
  return fmt::format("{}-{}", counter_,
                     base::Hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b)));
}

order& Server::keepOrder(order o) {
  // After a sweep that emptied the table soonestExpiry_ is stale, so the first order sets it
  // afresh.
  if (orders_.empty() || o.expires < soonestExpiry_) soonestExpiry_ = o.expires;
  auto [it, _] = orders_.emplace(o.id, std::move(o));
  return it->second;
}

void Server::sweep(base::Time now) {
  if (orders_.empty() || !(soonestExpiry_ < now)) return;
  bool first = true;
  for (auto it = orders_.begin(); it != orders_.end();) {
    const order& o = it->second;
    if (!(o.expires < now)) {
      if (first || o.expires < soonestExpiry_) soonestExpiry_ = o.expires;
      first = false;
      ++it;
      continue;
    }
    // Challenges go before their authorization, whose chals list is what finds them.
    for (const std::string& az : o.authzs) {
      if (auto a = authzs_.find(az); a != authzs_.end()) {
        for (const std::string& ch : a->second.chals) challenges_.erase(ch);
        authzs_.erase(a);
      }
    }
    if (!o.certID.empty()) chains_.erase(o.certID);
    it = orders_.erase(it);
  }
}

}  // namespace acmeserver
