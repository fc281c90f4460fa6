// Accounts: made or found by key at new-account, read, deactivated and given
// new contacts at their own URL, and bound to an outside account when the
// server asks for that.
#include <openssl/crypto.h>

#include "acme/jose/base64url.h"
#include "acme/jose/jwk.h"
#include "acme/jose/jws.h"
#include "acme/server/server.h"
#include "internal/base/text.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"

namespace acmeserver {

namespace {

// Counts the whole contact with its "mailto:" prefix, in bytes; exactly 256 is still accepted.
constexpr size_t kMaxContact = 256;

struct newAccountPayload {
  std::vector<std::string> contact;
  bool termsOfServiceAgreed = false;
  bool onlyReturnExisting = false;
  // Kept as raw JSON text, so that a binding is decoded just where the server demands one and an
  // absent one shows as empty text.
  jsonio::Verbatim externalAccountBinding;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("contact", &newAccountPayload::contact),
                      F("termsOfServiceAgreed", &newAccountPayload::termsOfServiceAgreed),
                      F("onlyReturnExisting", &newAccountPayload::onlyReturnExisting),
                      F("externalAccountBinding", &newAccountPayload::externalAccountBinding)};
  }
};

struct accountUpdate {
  std::string status;
  // Optional, to tell a contact list that was left out or null (keep the old contacts) from an
  // empty list (remove them).
  std::optional<std::vector<std::string>> contact;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("status", &accountUpdate::status), F("contact", &accountUpdate::contact)};
  }
};

struct accountDoc {
  std::vector<std::string> contact;
  std::string orders;
  std::string status;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("contact", &accountDoc::contact), F("orders", &accountDoc::orders),
                      F("status", &accountDoc::status)};
  }
};

// The protected header of the inner, MAC-signed binding, not of the request that carries it.
struct bindingHeader {
  std::string alg;
  std::string kid;
  std::string url;
  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("alg", &bindingHeader::alg), F("kid", &bindingHeader::kid),
                      F("url", &bindingHeader::url)};
  }
};

// A contact must be a plain mailto: address that fits in a header line: no
// list separator and no line break that a mail or log line would act on.
bool goodContact(std::string_view c) {
  return c.starts_with("mailto:") && c.size() <= kMaxContact &&
         c.find_first_of(",\r\n") == std::string_view::npos;
}

}  // namespace

std::string Server::accountJSON(const account& a) const {
  return jsonio::Encode(accountDoc{a.contact, url("/account/" + a.id + "/orders"), a.status}).value();
}

// Looks the key up by thumbprint first, so a known key gets its account with status 200 before
// terms, contacts or binding are considered. A new key passes those checks without the lock held,
// then is looked up again and inserted under one lock.
Server::outcome Server::newAccount(request& r) {
  newAccountPayload p;
  if (auto err = jsonio::Decode(r.payload, p)) return fail(400, "malformed", "{}", err);
  auto thumb = jose::Thumbprint(r.key.get());
  if (!thumb) return fail(400, "badPublicKey", "{}", thumb.error());

  // Reads the account, so mu_ must be held by whoever calls this; each call below sits inside a
  // locked scope.
  auto existing = [&](const account& a) {
    r.location = url("/account/" + a.id);
    return accountJSON(a);
  };
  {
    std::lock_guard lock(mu_);
    if (auto it = thumbs_.find(*thumb); it != thumbs_.end()) return existing(accounts_.at(it->second));
  }
  if (p.onlyReturnExisting) return fail(400, "accountDoesNotExist", "no account has this key");
  if (!opts_.TermsOfService.empty() && !p.termsOfServiceAgreed) {
    return fail(403, "userActionRequired", "the terms of service must be agreed to");
  }
  for (const std::string& c : p.contact) {
    if (!goodContact(c))
      return fail(400, "invalidContact", "contact {} is not a mailto: address", base::QuoteN(c, 80));
  }
  if (!opts_.EAB.empty()) {
    if (auto prob = checkEAB(p.externalAccountBinding, *thumb)) return *prob;
  }

  std::lock_guard lock(mu_);
  // A request for the same key that raced this one may have made it first.
  if (auto it = thumbs_.find(*thumb); it != thumbs_.end()) return existing(accounts_.at(it->second));
  // Counted under the same lock as the insertion, so concurrent requests cannot overshoot. With a
  // limit of 1000 the thousandth account is made and the next is refused; known keys have already
  // returned above.
  if (static_cast<int64_t>(accounts_.size()) >= opts_.MaxAccounts) {
    return fail(429, "rateLimited", "this server holds {} accounts, which is all it takes",
                opts_.MaxAccounts);
  }
  account a;
  a.id = nextID();
  // The key leaves the request here, after the last refusal and after its thumbprint was taken.
  a.key = std::move(r.key);
  a.thumb = *thumb;
  a.contact = std::move(p.contact);
  a.status = "valid";
  // The index entry must be made before the next line moves the account, id and thumbprint away.
  thumbs_.emplace(a.thumb, a.id);
  auto [it, _] = accounts_.emplace(a.id, std::move(a));
  r.status = 201;
  return existing(it->second);
}

Server::outcome Server::accountRoute(request& r) {
  // The account that signed must be the one the path names. An id that belongs to nobody gets the
  // same answer as somebody else's, so the reply does not tell which ids exist.
  if (r.id != r.acct->id) return fail(403, "unauthorized", "not this account");
  accountUpdate u;
  // A POST-as-GET carries no payload to decode; the update stays empty and the code below merely
  // reports the account.
  if (!r.postAsGet) {
    if (auto err = jsonio::Decode(r.payload, u)) return fail(400, "malformed", "{}", err);
  }
  std::lock_guard lock(mu_);
  account& a = *r.acct;
  // Other status values are ignored, so {"status":"valid"} neither fails nor brings a deactivated
  // account back.
  if (u.status == "deactivated") a.status = "deactivated";
  if (u.contact) a.contact = std::move(*u.contact);
  r.location = url("/account/" + a.id);
  return accountJSON(a);
}

// Returns the problem to send, or nullopt when the binding holds. The header is checked first
// because its key id selects the MAC key; the payload is parsed after the MAC has verified, and
// the key in it must have the thumbprint of the key that signed the request.
std::optional<problem> Server::checkEAB(const jsonio::Verbatim& binding, const std::string& thumb) {
  if (binding.text.empty()) {
    return fail(401, "externalAccountRequired", "this server needs an external account binding");
  }
  jose::Flattened jws;
  if (auto err = jsonio::Decode(binding.text, jws))
    return fail(400, "malformed", "externalAccountBinding: {}", err);
  auto prot = jose::DecodeBase64URL(jws.protected_);
  if (!prot) return fail(400, "malformed", "externalAccountBinding: {}", prot.error());
  bindingHeader h;
  if (auto err = jsonio::Decode(*prot, h))
    return fail(400, "malformed", "externalAccountBinding: {}", err);

  auto key = opts_.EAB.find(h.kid);
  // One message serves all three causes. The url must be this server's new-account URL, so a
  // binding made for another server fails even with the right MAC key.
  if (key == opts_.EAB.end() || h.alg != "HS256" || h.url != url("/new-account")) {
    return fail(401, "unauthorized", "externalAccountBinding: unknown key id, or not HS256 for this url");
  }
  // The MAC covers the encoded strings as they arrived, joined by a dot; encoding the decoded
  // values anew could give other bytes.
  std::string want = jose::HS256(key->second.view(), jws.protected_ + "." + jws.payload);
  auto got = jose::DecodeBase64URL(jws.signature);
  // The size is compared first because CRYPTO_memcmp reads want.size() bytes from both sides; its
  // running time does not depend on where they differ.
  bool same = got && got->size() == want.size() && CRYPTO_memcmp(got->data(), want.data(), want.size()) == 0;
  OPENSSL_cleanse(want.data(), want.size());
  if (!same) return fail(401, "unauthorized", "externalAccountBinding: the MAC does not verify");

  auto inner = jose::DecodeBase64URL(jws.payload);
  if (!inner) return fail(400, "malformed", "externalAccountBinding payload: {}", inner.error());
  auto bound = parseJWK(*inner);
  if (!bound) return fail(400, "malformed", "externalAccountBinding payload: {}", bound.error());
  auto boundThumb = jose::Thumbprint(bound->get());
  if (!boundThumb || *boundThumb != thumb) {
    return fail(401, "unauthorized", "externalAccountBinding: bound to another key");
  }
  return std::nullopt;
}

}  // namespace acmeserver
