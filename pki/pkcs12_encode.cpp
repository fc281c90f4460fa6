// Writing PKCS#12 files. OpenSSL's one-call builder salts with 8 bytes;
// the file is assembled bag by bag here so that every salt is 16 bytes.
#include <climits>

#include <fmt/format.h>
#include <openssl/pkcs12.h>

#include "internal/ossl/ossl.h"
#include "pki/pkcs12.h"

namespace pki {

namespace {

using ossl::PKCS7Ptr;
using ossl::SafeBagPtr;
using ossl::X509SigPtr;

base::Error failed(std::string_view step) {
  std::string why = ossl::TakeError();
  return base::Error::New(
      fmt::format("the PKCS#12 file cannot be made: {}{}{}", step, why.empty() ? "" : ": ", why));
}

// Moves bag onto the stack, which then owns it.
bool push(STACK_OF(PKCS12_SAFEBAG) * bags, SafeBagPtr bag) {
  // A null bag fails here, so callers can pass a builder's result without checking it first.
  // Ownership is given up only after the push succeeds; on failure the smart pointer still frees
  // the bag.
  if (!bag || sk_PKCS12_SAFEBAG_push(bags, bag.get()) <= 0) return false;
  bag.release();
  return true;
}

bool push(STACK_OF(PKCS7) * safes, PKCS7Ptr safe) {
  if (!safe || sk_PKCS7_push(safes, safe.get()) <= 0) return false;
  safe.release();
  return true;
}

}  // namespace

base::Result<std::string> EncodePKCS12(const Key& key, const Cert& leaf, const std::vector<Cert>& chain,
                                       std::string_view password) {
  if (password.empty()) return base::Error::New("the PKCS#12 file cannot be made: the password is empty");
  // OpenSSL takes the length as an int, so this bound must come before the cast to passLen.
  if (password.size() > INT_MAX || !key || !leaf) {
    return base::Error::New(
        "the PKCS#12 file cannot be made: no key, no certificate or an oversized password");
  }
  ossl::ClearErrorOnReturn guard;
  // A string_view need not end in a NUL, so passLen goes with pass into each call below.
  const char* pass = password.data();
  const int passLen = static_cast<int>(password.size());

  // The key and the leaf carry the same local key id, so readers pair them.
  unsigned char keyID[EVP_MAX_MD_SIZE];
  unsigned int keyIDLen = 0;
  // The id is the SHA-1 of the certificate, 20 bytes, and serves only as a label to match on.
  if (X509_digest(leaf.get(), EVP_sha1(), keyID, &keyIDLen) != 1) return failed("the local key id");

  ossl::PKCS8InfoPtr info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return failed("the private key");
  // With -1 in place of a PBE number, the cipher selects PBES2. A null salt with a length makes
  // OpenSSL draw that many random bytes.
  X509SigPtr shrouded(PKCS8_encrypt_ex(-1, EVP_aes_256_cbc(), pass, passLen, nullptr, kPKCS12SaltBytes,
                                       kPKCS12Iterations, info.get(), nullptr, nullptr));
  if (!shrouded) return failed("encrypting the private key");
  // The bag takes over shrouded only on success, so the release has to wait until after the check;
  // without it both would free the same structure.
  SafeBagPtr keyBag(PKCS12_SAFEBAG_create0_pkcs8(shrouded.get()));
  if (!keyBag) return failed("the key bag");
  shrouded.release();  // the bag owns it now
  if (PKCS12_add_localkeyid(keyBag.get(), keyID, static_cast<int>(keyIDLen)) != 1) {
    return failed("the key bag's local key id");
  }

  ossl::SafeBagStackPtr certBags(sk_PKCS12_SAFEBAG_new_null());
  if (!certBags) return failed("the certificate bags");
  SafeBagPtr leafBag(PKCS12_SAFEBAG_create_cert(leaf.get()));
  if (!leafBag || PKCS12_add_localkeyid(leafBag.get(), keyID, static_cast<int>(keyIDLen)) != 1 ||
      !push(certBags.get(), std::move(leafBag))) {
    return failed("the certificate's bag");
  }
  // These bags get no local key id, which leaves the leaf as the one certificate paired with the
  // key. An empty chain adds nothing.
  for (const auto& c : chain) {
    if (!push(certBags.get(), SafeBagPtr(PKCS12_SAFEBAG_create_cert(c.get())))) {
      return failed("an intermediate's bag");
    }
  }
  ossl::SafeBagStackPtr keyBags(sk_PKCS12_SAFEBAG_new_null());
  if (!keyBags || !push(keyBags.get(), std::move(keyBag))) return failed("the key's safe");

  ossl::PKCS7StackPtr safes(sk_PKCS7_new_null());
  if (!safes) return failed("the safes");
  // A cipher's NID asks for PBES2 with that cipher.
  if (!push(safes.get(),
            PKCS7Ptr(PKCS12_pack_p7encdata_ex(NID_aes_256_cbc, pass, passLen, nullptr, kPKCS12SaltBytes,
                                              kPKCS12Iterations, certBags.get(), nullptr, nullptr)))) {
    return failed("encrypting the certificates");
  }
  // The key's safe is plain data because the bag inside is already encrypted.
  if (!push(safes.get(), PKCS7Ptr(PKCS12_pack_p7data(keyBags.get())))) return failed("the key's safe");

  ossl::PKCS12Ptr p12(PKCS12_add_safes_ex(safes.get(), NID_pkcs7_data, nullptr, nullptr));
  if (!p12) return failed("the file");
  // The MAC covers the encoded safes, so it is set after they are all in place.
  if (PKCS12_set_mac(p12.get(), pass, passLen, nullptr, kPKCS12SaltBytes, kPKCS12Iterations, EVP_sha256()) !=
      1) {
    return failed("the MAC");
  }
  // Starting from null makes i2d_PKCS12 allocate the buffer; owned frees it once the returned
  // string has copied the bytes.
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12.get(), &der);
  if (n <= 0) return failed("encoding");
  ossl::BytesPtr owned(der);
  return std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
}

}  // namespace pki
