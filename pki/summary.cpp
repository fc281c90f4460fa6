/*
 * Turns a certificate into the text and flags that replies show, and converts addresses between
 * text and bytes. Describe gathers most of the work: it calls NameText, serialText, DaysLeft and
 * altNames, and altNames passes IP entries through IPText. splitNames goes the other way, from
 * requested names to raw address bytes. Both directions shorten an IPv4-mapped IPv6 address to its
 * 4-byte form by the same prefix, so the two spellings of one address compare equal. The functions
 * share no changing state.
 */
#include "pki/summary.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/x509v3.h>

#include "internal/base/hex.h"
#include "internal/ossl/ossl.h"
#include "internal/ossl/x509.h"
#include "pki/checks.h"

namespace pki {

namespace {

// The length is given because the literal starts with NUL bytes; without it the view would end at
// the first one and be empty.
constexpr std::string_view kMappedPrefix("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);

// The alternative names of one kind, in certificate order, as text.
std::vector<std::string> altNames(const Cert& c, int type) {
  std::vector<std::string> out;
  ossl::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c.get(), NID_subject_alt_name, nullptr, nullptr)));
  // Null when the extension is absent, cannot be decoded or occurs more than once; all three read
  // as no names.
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    int t = 0;
    const auto* s = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &t));
    // The value is an ASN1_STRING only for some kinds (a directory name is not), so the kind is
    // checked before s is read.
    if (t != type || s == nullptr) continue;
    std::string_view v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    out.push_back(type == GEN_IPADD ? IPText(v) : std::string(v));
  }
  return out;
}

std::string serialText(const Cert& c) {
  ossl::BNPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.get()), nullptr));
  if (!bn) return {};
  ossl::CharsPtr hex(BN_bn2hex(bn.get()));
  if (!hex) return {};
  std::string s(hex.get());
  bool negative = !s.empty() && s[0] == '-';
  size_t start = negative ? 1 : 0;
  // BN_bn2hex writes whole bytes, so 10 comes as "0A" and -10 as "-0A"; skipping zeros after the
  // sign gives "A" and "-A".
  size_t firstDigit = s.find_first_not_of('0', start);
  if (firstDigit == std::string::npos) return "0";
  return (negative ? "-" : "") + s.substr(firstDigit);
}

}  // namespace

int64_t DaysLeft(const Cert& c, base::Time now) { return DaysLeft(NotAfter(c), now); }

int64_t DaysLeft(base::Time notAfter, base::Time now) {
  const int64_t ns = notAfter.Sub(now).count();
  constexpr int64_t kDay = int64_t{86400} * 1000000000;
  int64_t q = ns / kDay;
  // Division truncates toward zero, so one hour past the end gives 0 and is lowered to -1. Exactly
  // 24 hours past gives -1 with no remainder and stays.
  if (ns % kDay != 0 && ns < 0) --q;
  return q;
}

std::string NameText(const X509_NAME* name) {
  ossl::ClearErrorOnReturn guard;
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || name == nullptr) return {};
  // Clearing ESC_MSB keeps bytes above 0x7f as they are instead of as backslash escapes.
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer and has no terminator, so it is copied by length before
  // bio is freed.
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

Summary Describe(const Cert& c, base::Time now) {
  ossl::ClearErrorOnReturn guard;
  Summary s;
  if (!c) return s;
  s.Subject = NameText(X509_get_subject_name(c.get()));
  s.CommonName = CommonName(c);
  s.Names = altNames(c, GEN_DNS);
  // Names are grouped by kind, DNS first and then in this order, whatever their order in the
  // certificate.
  for (int type : {GEN_IPADD, GEN_EMAIL, GEN_URI}) {
    auto more = altNames(c, type);
    s.Names.insert(s.Names.end(), more.begin(), more.end());
  }
  s.Issuer = NameText(X509_get_issuer_name(c.get()));
  s.Serial = serialText(c);
  s.NotBefore = NotBefore(c);
  s.NotAfter = NotAfter(c);
  s.DaysLeft = DaysLeft(c, now);
  s.SHA256 = Fingerprint(c);
  s.KeyType = KeyDescription(X509_get0_pubkey(c.get()));
  s.Signature = SignatureName(c);
  if (s.Signature.empty()) s.Signature = "0";
  s.IsCA = IsCA(c);
  s.SelfSigned = SelfSigned(c);
  return s;
}

SplitNames splitNames(const std::vector<std::string>& names) {
  SplitNames out;
  for (const auto& n : names) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, n.c_str(), buf) == 1) {
      out.IPs.emplace_back(reinterpret_cast<char*>(buf), 4);
    } else if (n.find(':') != std::string::npos && inet_pton(AF_INET6, n.c_str(), buf) == 1) {
      std::string_view v(reinterpret_cast<char*>(buf), 16);
      out.IPs.emplace_back(v.starts_with(kMappedPrefix) ? v.substr(12) : v);
    } else {
      out.DNS.push_back(n);
    }
  }
  return out;
}

std::string IPText(std::string_view b) {
  if (b.size() == 16 && b.starts_with(kMappedPrefix)) b.remove_prefix(12);
  if (b.size() == 4) {
    return fmt::format("{}.{}.{}.{}", static_cast<uint8_t>(b[0]), static_cast<uint8_t>(b[1]),
                       static_cast<uint8_t>(b[2]), static_cast<uint8_t>(b[3]));
  }
  if (b.size() != 16) {
    // Not an address: show its bytes rather than nothing.
    return "?" + base::Hex(b);
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i)
    g[i] = static_cast<uint16_t>((static_cast<uint8_t>(b[2 * i]) << 8) | static_cast<uint8_t>(b[2 * i + 1]));
  // The longest run of two or more zero groups becomes "::" (the first such
  // run when two are equally long).
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has runs at groups
    // 2 and 5 and becomes 2001:db8::1:0:0:1.
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i steps over the last group of the run.
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is due.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::vector<std::string> NamesOf(const Cert& c) {
  ossl::ClearErrorOnReturn guard;
  std::vector<std::string> out = altNames(c, GEN_DNS);
  auto ips = altNames(c, GEN_IPADD);
  out.insert(out.end(), ips.begin(), ips.end());
  return out;
}

std::vector<std::string> CRLURLsOf(const Cert& c) { return ossl::CRLURLs(c.get()); }

}  // namespace pki
