#include "internal/ossl/digest.h"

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

}  // namespace ossl
