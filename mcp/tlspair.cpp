/*
 * Turns a PEM certificate file and a PEM key file into a checked pair and installs it in an
 * SSL_CTX. Loading reads both files under a size cap, then parses them from memory. Nothing
 * reaches the context until UseKeyPair is called, so a failed load leaves the certificate in
 * service untouched.
 */
#include "mcp/tlspair.h"

#include <openssl/pem.h>

#include "internal/fsutil/files.h"

namespace mcp {

namespace {

base::Error pairError(std::string why) {
  if (why.empty()) why = "unknown OpenSSL error";
  return base::Errorf("mcp: tls key pair: {}", why);
}

// The BIO reads the caller's bytes in place without copying them, so pem must outlive it.
ossl::BIOPtr memBIO(std::string_view pem) {
  return ossl::BIOPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

}  // namespace

base::Result<std::string> ReadCapped(const std::string& path) {
  auto data = fsutil::ReadFileLimited(path, kMaxTLSFile);
  // Only the size error is reworded; other read errors pass through unchanged. A file of exactly
  // kMaxTLSFile bytes is not too large.
  if (!data && data.error().Is(fsutil::kFileTooLarge)) {
    return base::Errorf("{} is larger than {} bytes", path, kMaxTLSFile);
  }
  return data;
}

base::Result<KeyPair> ParseKeyPair(std::string_view certPEM, std::string_view keyPEM) {
  ERR_clear_error();
  KeyPair pair;
  auto certs = memBIO(certPEM);
  if (!certs) return pairError(ossl::TakeError());
  pair.leaf.reset(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
  if (!pair.leaf) return pairError("the certificate file holds no PEM certificate");
  pair.chain.reset(sk_X509_new_null());
  if (!pair.chain) return pairError(ossl::TakeError());
  // A successful push hands next to the stack, so only a failed one frees it here. A file of three
  // certificates gives a leaf and a chain of two.
  while (X509* next = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    if (sk_X509_push(pair.chain.get(), next) == 0) {
      X509_free(next);
      return pairError(ossl::TakeError());
    }
  }
  ERR_clear_error();  // the end of the file reads as an error
  auto keys = memBIO(keyPEM);
  if (!keys) return pairError(ossl::TakeError());
  pair.key.reset(PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr));
  if (!pair.key) {
    std::string why = ossl::TakeError();
    return pairError("the key file holds no usable PEM private key" + (why.empty() ? "" : " (" + why + ")"));
  }
  if (X509_check_private_key(pair.leaf.get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return pairError("private key does not match public key");
  }
  return pair;
}

base::Result<KeyPair> LoadKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto cert = ReadCapped(certFile);
  if (!cert) return base::Errorf("mcp: tls certificate: {}", base::W(cert.error()));
  auto key = ReadCapped(keyFile);
  if (!key) return base::Errorf("mcp: tls key: {}", base::W(key.error()));
  auto pair = ParseKeyPair(*cert, *key);
  std::fill(key->begin(), key->end(), '\0');
  return pair;
}

base::Error UseKeyPair(SSL_CTX* ctx, const KeyPair& pair) {
  ERR_clear_error();
  // The final 1 lets the pair replace one already set; with 0 a second call would fail. OpenSSL
  // takes its own references, so the caller still owns pair.
  if (SSL_CTX_use_cert_and_key(ctx, pair.leaf.get(), pair.key.get(), pair.chain.get(), 1) != 1) {
    return pairError(ossl::TakeError());
  }
  return {};
}

}  // namespace mcp
