/*
 * Reads certificates and private keys out of uploaded bytes, and writes them back as PEM. Decode
 * checks the size, then picks a reader by format; PEM text is walked block by block, and addBlock
 * sorts each block by type into the growing record. Unencrypted PEM keys go through parseKeyDER,
 * which also refuses a key that cannot sign. Buffers that held private keys are wiped after use,
 * PEM blocks by OwnedBlock and the encodings in KeyPEM by explicit calls.
 */
#include "pki/material.h"

#include <string.h>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/ossl/ossl.h"
#include "pki/pkcs7.h"
#include "pki/pkcs8.h"

namespace pki {

namespace {

base::Error tooManyCerts() {
  return base::Error::New(
      fmt::format("more than {} certificates; send one certificate with its chain", kMaxCerts));
}

bool isBundleType(std::string_view t) {
  return t == "PKCS7" || t == "PKCS #7 SIGNED DATA" || t == "CERTIFICATE CHAIN";
}

// A PEM block that is wiped when it goes (it may hold a private key).
struct OwnedBlock {
  PEMBlock b;
  ~OwnedBlock() { WipePEMBlock(b); }
};

// Hands each PEM block of data in turn to each, wiping it once each is done
// with it; the first error each returns ends the walk and is returned.
template <class Each>
base::Error eachPEMBlock(std::string_view data, Each each) {
  std::string_view rest = data;
  for (;;) {
    std::string_view next;
    auto found = NextPEMBlock(rest, &next);
    if (!found) return {};
    // The block is wiped at the end of each round and also when an error returns early. The
    // callback has to parse or copy what it needs before returning; a view kept into the block
    // would outlive its bytes.
    OwnedBlock block{std::move(*found)};
    rest = next;
    if (auto err = each(block.b)) return err;
  }
}

base::Result<Key> decodeTypeSpecific(const char* keyType, std::string_view der) {
  EVP_PKEY* pkey = nullptr;
  ossl::DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", keyType,
                                                         OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  if (!dctx) return base::Error::New(ossl::TakeError());
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(dctx.get(), &p, &left);
  // The decoder writes the key to pkey. Ownership is taken before ok is looked at, so a key left
  // behind by a failed decode is freed too.
  ossl::EVPPKeyPtr owned(pkey);
  if (ok != 1 || !owned) {
    std::string why = ossl::TakeError();
    return base::Error::New(why.empty() ? fmt::format("not a {} private key", keyType) : why);
  }
  if (left != 0) return base::Error::New("trailing data after the key");
  return Key::Adopt(std::move(owned));
}

base::Result<Key> decodePKCS8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::PKCS8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) {
    std::string why = ossl::TakeError();
    return base::Error::New(why.empty() ? "not a PKCS#8 private key" : why);
  }
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Error::New("trailing data after the key");
  }
  ossl::EVPPKeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) {
    std::string why = ossl::TakeError();
    return base::Error::New(why.empty() ? "unsupported private key algorithm" : why);
  }
  return Key::Adopt(std::move(key));
}

}  // namespace

base::Result<Key> parseKeyDER(std::string_view blockType, std::string_view der) {
  ossl::ClearErrorOnReturn guard;
  base::Result<Key> key = base::Error::New("unread");
  // Checked before a decoder runs, because decodePKCS8 casts the size to long, which has only 32
  // bits on some platforms.
  if (der.size() > static_cast<size_t>(INT32_MAX)) {
    key = base::Error::New("the key is too large");
  } else if (blockType == "RSA PRIVATE KEY") {
    key = decodeTypeSpecific("RSA", der);
  } else if (blockType == "EC PRIVATE KEY") {
    key = decodeTypeSpecific("EC", der);
  } else {
    key = decodePKCS8(der);
  }
  if (!key.ok()) return base::Fail("the private key cannot be read: {}", base::Cause(key.error()));
  if (!CanSign(key->get())) {
    return base::Error::New(
        fmt::format("the private key is a {}, which cannot sign", KeyTypeName(key->get())));
  }
  return key;
}

base::Error Material::addBlock(const PEMBlock& block, std::string_view password) {
  // Tested before the type, so the header is refused on any block. The body under it is
  // ciphertext, which the DER readers below would report as a damaged key.
  if (block.HasHeader("Proc-Type")) {
    return base::Error::New(
        "the key is encrypted the old OpenSSL way (Proc-Type: 4,ENCRYPTED), which is not accepted; send it "
        "as PKCS#12 with its password instead");
  }
  const std::string& t = block.type;
  if (t == "CERTIFICATE") {
    auto c = ParseCertDER(block.bytes);
    // Certs.size() counts those already read, so after two good certificates a bad third is
    // reported as certificate 3.
    if (!c.ok())
      return base::Fail("certificate {} cannot be read: {}", Certs.size() + 1, base::Cause(c.error()));
    Certs.push_back(std::move(*c));
    return {};
  }
  if (t == "PRIVATE KEY" || t == "EC PRIVATE KEY" || t == "RSA PRIVATE KEY" || t == "ENCRYPTED PRIVATE KEY") {
    // Looked at before decoding, so a second key block is refused even when it repeats the first
    // or cannot be read.
    if (Key) return base::Error::New("there is more than one private key; send one certificate's key");
    auto k = t == "ENCRYPTED PRIVATE KEY" ? DecryptPKCS8(block.bytes, password) : parseKeyDER(t, block.bytes);
    if (!k.ok()) return k.error();
    Key = std::move(*k);
    return {};
  }
  if (isBundleType(t)) {
    auto certs = DecodePKCS7(block.bytes);
    if (!certs.ok()) return certs.error();
    // A bundle adds all its certificates at once, so the count can pass kMaxCerts within one call.
    // decodePEM checks the total after each block: 16 pass, 17 are refused.
    for (auto& c : *certs) Certs.push_back(std::move(c));
    return {};
  }
  return base::Error::New(fmt::format(
      "a {} block is not something this reads; send certificates and one private key", base::QuoteN(t, 40)));
}

base::Result<Material> decodePEM(std::string_view data, std::string_view password) {
  Material m;
  bool sawBlock = false, sawEncrypted = false;
  base::Error err = eachPEMBlock(data, [&](const PEMBlock& block) -> base::Error {
    sawBlock = true;
    if (block.type == "ENCRYPTED PRIVATE KEY") sawEncrypted = true;
    if (auto bad = m.addBlock(block, password)) return bad;
    if (m.Certs.size() > kMaxCerts) return tooManyCerts();
    return {};
  });
  if (err) return err;
  if (!sawBlock) {
    return base::Error::New("no PEM block was found; a PEM file has lines like -----BEGIN CERTIFICATE-----");
  }
  // A password without an encrypted key block is refused, so a sender who left the key out, or
  // sent a plain one, learns of it.
  if (!password.empty() && !sawEncrypted) {
    return base::Error::New("password opens an encrypted key, and none was sent");
  }
  return m;
}

base::Result<Material> decodeDER(std::string_view data) {
  auto c = ParseCertDER(data);
  if (!c.ok()) return base::Fail("this is not one DER certificate: {}", base::Cause(c.error()));
  Material m;
  m.Certs.push_back(std::move(*c));
  return m;
}

base::Result<Material> Decode(std::string_view format, std::string_view data, std::string_view password) {
  if (data.empty()) return base::Error::New("there is nothing to read: the content is empty");
  if (data.size() > kMaxMaterialBytes) {
    return base::Error::New(
        fmt::format("{} bytes is more than {}; a certificate with its chain and key is far smaller",
                    data.size(), kMaxMaterialBytes));
  }
  if (format == "pem") return decodePEM(data, password);
  if (format == "der") return decodeDER(data);
  if (format == "pkcs12") return decodePKCS12(data, password);
  if (format == "pkcs7") {
    auto certs = DecodePKCS7(data);
    if (!certs.ok()) return certs.error();
    Material m;
    m.Certs = std::move(*certs);
    return m;
  }
  return base::Error::New(
      fmt::format("format {} is not one of pem, der, pkcs12, pkcs7", base::QuoteN(format, 20)));
}

base::Result<base::Secret> KeyPEM(const Key& key) {
  ossl::ClearErrorOnReturn guard;
  if (!key) return base::Error::New("there is no key to write");
  ossl::PKCS8InfoPtr info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return base::Error::New("the key cannot be written as PKCS#8: " + ossl::TakeError());
  // This call with a null output only measures. The second call writes the bytes and moves p
  // forward, so der is still addressed from its start afterwards.
  int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (n <= 0) return base::Error::New("the key cannot be written as PKCS#8: " + ossl::TakeError());
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
  std::string pem = EncodePEM("PRIVATE KEY", der);
  // The Secret must be built before the two wipes, since pem holds only zero bytes after them.
  base::Secret out(pem);
  ::explicit_bzero(der.data(), der.size());
  ::explicit_bzero(pem.data(), pem.size());
  return out;
}

base::Result<Key> ParseKeyPEM(std::string_view data) {
  std::string_view rest;
  auto found = NextPEMBlock(data, &rest);
  if (!found) return base::Error::New("no PEM key was found");
  OwnedBlock block{std::move(*found)};
  // Only the first block counts. If it is a certificate, its bytes go to the PKCS#8 reader and
  // fail there; a key further down is not searched for.
  return parseKeyDER(block.b.type, block.b.bytes);
}

std::string CertPEM(const std::vector<Cert>& certs) {
  std::string out;
  for (const auto& c : certs) out += EncodePEM("CERTIFICATE", c.DER());
  return out;
}

base::Result<std::vector<Cert>> ParseCertsPEM(std::string_view data, std::vector<Cert>* before) {
  std::vector<Cert> certs;
  base::Error err = eachPEMBlock(data, [&](const PEMBlock& block) -> base::Error {
    if (block.type != "CERTIFICATE") return {};
    auto c = ParseCertDER(block.bytes);
    if (!c.ok()) return c.error();
    certs.push_back(std::move(*c));
    return {};
  });
  if (err) {
    // *before is written only on failure. With two good certificates and a damaged third, it
    // receives the two while the caller gets the third's error.
    if (before != nullptr) *before = std::move(certs);
    return err;
  }
  return certs;
}

}  // namespace pki
