/*
 * Writes certificates as a signed-data bundle without signers and reads the certificates back out
 * of a bundle given as DER or PEM. Encoding builds the nested DER from the inside out and ends in
 * wrapContent. Decoding goes the other way: it strips any PEM armour, opens the ContentInfo, steps
 * through the SignedData fields in order, then parses each certificate. The decoder walks views,
 * which stay valid only as long as its input and the decoded PEM block do.
 */
#include "pki/pkcs7.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "pki/der.h"
#include "pki/material.h"
#include "pki/pem.h"

namespace pki {

namespace {

constexpr std::string_view kSignedData = "1.2.840.113549.1.7.2";
constexpr std::string_view kData = "1.2.840.113549.1.7.1";

// An empty tail counts as space, so a PEM block with nothing after it passes.
bool onlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

// The [0] tag is explicit: content keeps its own tag and length inside it, so it must already be
// one complete DER element.
std::string wrapContent(std::string_view oid, std::string_view content) {
  return der::Wrap(der::kSequence, der::EncodeOID(oid) + der::Wrap(der::kContext0, content));
}

base::Result<std::string> EncodePKCS7(const std::vector<Cert>& certs) {
  if (certs.empty()) return base::Error::New("a PKCS#7 bundle needs at least one certificate");
  std::string all;
  for (const auto& c : certs) {
    if (c.DER().empty()) return base::Error::New("a certificate of the bundle has no encoding");
    all += c.DER();
  }
  const std::string emptySet = der::Wrap(der::kSet, "");
  // The field order is fixed: version, digest algorithms, inner content info, certificates, signer
  // infos. Both sets are empty because nothing is signed, and the inner content info has a type
  // but no content. The certificates sit directly under [0] with no SET header of their own, since
  // that tag is implicit.
  std::string signedData = der::EncodeInt(1) + emptySet + der::Wrap(der::kSequence, der::EncodeOID(kData)) +
                           der::Wrap(der::kContext0, all) + emptySet;
  return wrapContent(kSignedData, der::Wrap(der::kSequence, signedData));
}

base::Result<std::vector<Cert>> DecodePKCS7(std::string_view data) {
  if (data.empty()) return base::Error::New("there is nothing to read: the content is empty");
  // The limit is on the bytes as sent, so for PEM it counts the armour too, before any of it is
  // decoded.
  if (data.size() > kMaxMaterialBytes) {
    return base::Error::New(fmt::format("{} bytes is more than {}; a certificate chain is far smaller",
                                        data.size(), kMaxMaterialBytes));
  }
  std::string_view in = data;
  std::string_view rest;
  std::optional<PEMBlock> block = NextPEMBlock(data, &rest);
  if (block) {
    if (block->type != "PKCS7" && block->type != "PKCS #7 SIGNED DATA" &&
        block->type != "CERTIFICATE CHAIN") {
      return base::Error::New(
          fmt::format("a {} block is not a PKCS#7 bundle; it starts -----BEGIN PKCS7-----",
                      base::QuoteN(block->type, 40)));
    }
    if (!onlySpace(rest)) return base::Error::New("something follows the PKCS#7 block; send one bundle");
    in = block->bytes;
  }

  // ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT ANY OPTIONAL }
  std::string_view after = in;
  std::string contentType;
  std::string_view content;
  auto info = [&]() -> base::Error {
    auto id = der::ExpectIdentified(after);
    if (!id.ok()) return id.error();
    contentType = std::move(id->oid);
    auto c = der::Optional(id->rest, der::kContext0);
    if (!c.ok()) return c.error();
    content = c->contents;
    return {};
  }();
  if (info) {
    return base::Fail("this is not a PKCS#7 bundle (DER, or PEM with -----BEGIN PKCS7-----): {}",
                        base::Cause(info));
  }
  // Reading the ContentInfo moved after past that one element, so whatever is left lies outside
  // the bundle.
  if (!after.empty()) return base::Error::New("something follows the PKCS#7 bundle");
  if (contentType != kSignedData) {
    return base::Error::New(
        fmt::format("this PKCS#7 file holds {}, not a certificate bundle (signed data)", contentType));
  }

  // SignedData ::= SEQUENCE { version, digestAlgorithms, contentInfo,
  //   certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos }
  std::string_view certsRun;
  bool haveCerts = false;
  auto sd = [&]() -> base::Error {
    std::string_view c = content;
    auto seq = der::Expect(c, der::kSequence);
    if (!seq.ok()) return seq.error();
    std::string_view body = seq->contents;
    auto version = der::Expect(body, der::kInteger);
    if (!version.ok()) return version.error();
    if (auto v = der::Int(*version); !v.ok()) return v.error();
    for (int i = 0; i < 2; ++i) {  // digestAlgorithms, contentInfo
      auto e = der::Next(body);
      if (!e.ok()) return e.error();
    }
    auto certs = der::Optional(body, der::kContext0);
    if (!certs.ok()) return certs.error();
    haveCerts = certs->id != 0;
    certsRun = certs->contents;
    // Read only to move body past a revocation list, which would otherwise be taken for the signer
    // infos.
    auto crls = der::Optional(body, der::kContext1);
    if (!crls.ok()) return crls.error();
    auto signers = der::Next(body);
    if (!signers.ok()) return signers.error();
    return {};
  }();
  if (sd) return base::Fail("the PKCS#7 bundle cannot be read: {}", base::Cause(sd));
  if (!haveCerts || certsRun.empty()) return base::Error::New("the PKCS#7 bundle holds no certificates");

  std::vector<Cert> out;
  while (!certsRun.empty()) {
    auto e = der::Next(certsRun);
    if (!e.ok())
      return base::Fail("a certificate in the PKCS#7 bundle cannot be read: {}", base::Cause(e.error()));
    // Checked before the element is parsed: with a limit of 16, sixteen certificates pass and the
    // seventeenth is refused unparsed.
    if (out.size() >= kMaxCerts) {
      return base::Error::New(
          fmt::format("more than {} certificates; send one certificate with its chain", kMaxCerts));
    }
    auto c = ParseCertDER(e->full);
    if (!c.ok())
      return base::Fail("a certificate in the PKCS#7 bundle cannot be read: {}", base::Cause(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace pki
