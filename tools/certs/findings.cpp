// The finding ids of store and trust store errors, the plans' first steps
// on the two stores, and the rule for a password that protects a file
// leaving the machine.
#include <fmt/format.h>

#include "host/truststore/store.h"
#include "internal/base/text.h"
#include "pki/checks.h"
#include "tools/certs/internal.h"

namespace tools::certs {

bool weakPassword(std::string_view password) {
  // Code points of valid UTF-8; a malformed byte counts as one.
  size_t chars = 0;
  for (size_t i = 0; i < password.size(); ++chars) {
    auto [r, len] = base::DecodeRune(password, i);
    i += len == 0 ? 1 : len;
  }
  return chars < kMinPasswordChars || password.size() > certcore::kMaxPasswordBytes;
}

std::string storeFailure(const base::Error& err) {
  if (err.Is(certstore::ErrNotFound)) return "no-such-certificate";
  if (err.Text().starts_with("name:")) return "bad-name";
  return "unreadable";
}

std::string trustFailure(const base::Error& err) {
  if (err.Is(truststore::ErrAlreadyTrusted)) return "already-trusted";
  if (err.Text().starts_with("name:")) return "bad-name";
  return "refused";
}

std::optional<certstore::Entry> storedEntry(certcore::plan& p, const certstore::Store& store,
                                            const std::string& name) {
  auto entry = store.Get(name);
  if (!entry) {
    p.block(storeFailure(entry.error()), "{}", entry.error().Text());
    return std::nullopt;
  }
  return std::move(*entry);
}

base::Error keyOfLeaf(const certstore::Entry& e, const pki::Key& key) {
  if (pki::KeyMatches(e.Leaf, key)) return {};
  return base::Error::New(fmt::format(
      "{} is not the key of {} (one of them was changed outside this agent), so no service can "
      "use the two together; put back the key the certificate was issued for, or delete the entry "
      "with cert.delete and issue or import it again",
      certstore::kKeyFile, certstore::kCertFile));
}

bool trustWritable(certcore::plan& p, const truststore::Store& ts) {
  if (auto err = ts.Writable()) {
    p.offered = false;
    p.block("not-offered", "{}", err.Text());
    return false;
  }
  return true;
}

}  // namespace tools::certs
