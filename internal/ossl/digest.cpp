#include "internal/ossl/digest.h"

#include <openssl/core_names.h>

namespace ossl {

namespace {

// SHA-256 looked up once: naming it for every digest (a bearer token's
// fingerprint on every request) takes the provider store's lock each time.
// Kept for the life of the process.
const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
    ClearErrorOnReturn guard;
    return EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }();
  return md ? md : EVP_sha256();
}

}  // namespace

std::string SHA256Sum(std::string_view data) {
  ClearErrorOnReturn guard;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string SHA256Hex(std::string_view data, base::HexCase letters, char sep) {
  return base::Hex(SHA256Sum(data), letters, sep);
}

SHA256Stream::SHA256Stream() : ctx_(EVP_MD_CTX_new()) {
  ClearErrorOnReturn guard;
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), sha256(), nullptr) == 1;
}

void SHA256Stream::Update(std::string_view data) {
  ClearErrorOnReturn guard;
  ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
}

std::string SHA256Stream::Hex() {
  ClearErrorOnReturn guard;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &n) != 1) return {};
  ok_ = false;
  return base::Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

HMACSHA256::HMACSHA256(std::string_view key) {
  ClearErrorOnReturn guard;
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac == nullptr) return;
  EVPMACCtxPtr ctx(EVP_MAC_CTX_new(hmac));
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (ctx &&
      EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1) {
    keyed_ = std::move(ctx);
  }
}

std::string HMACSHA256::Sum(std::string_view data) const {
  ClearErrorOnReturn guard;
  if (!keyed_) return {};
  // The keyed state is only read here, so copies may be taken at once.
  EVPMACCtxPtr ctx(EVP_MAC_CTX_dup(keyed_.get()));
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (!ctx ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), md, &n, sizeof md) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(md), n);
}

}  // namespace ossl
