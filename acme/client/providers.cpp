/*
 * Holds the table of known CAs and judges the URLs and binding keys that come from outside.
 * Providers owns the rows, and Lookup and ProviderIDs read them through it. CheckDirectory
 * explains what is wrong with a directory URL, while ReachableURL gives a plain yes or no under a
 * looser rule of shape; both share loopbackHost for the plain http exception. DecodeEABKey turns
 * pasted text into a Secret and is independent of the rest.
 */
#include "acme/client/providers.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "acme/jose/base64url.h"
#include "internal/base/text.h"

namespace acmecert {

namespace {

constexpr std::string_view kBrand = kSSLcomBrand;

bool loopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// The characters a directory URL may not hold; the URL parser refuses
// most of them outright, so they are checked on their own, after the
// URL's shape.
constexpr std::string_view kBadChars = " \t\r\n\"'<>\\";

// The URL with each of kBadChars percent-encoded, so that the shape
// checks see the URL's parts and the character check still names them.
std::string escapedBad(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (kBadChars.find(c) != std::string_view::npos) {
      // A space becomes %20. A percent sign is not in kBadChars, so escapes already in the URL
      // stay as they are.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

const std::vector<Provider>& Providers() {
  // Built at the first call and kept until the program ends, so references to the rows stay valid.
  static const std::vector<Provider> rows = {
      {"letsencrypt", "Let's Encrypt", "https://acme-v02.api.letsencrypt.org/directory", false, false,
       "90-day certificates; 50 per registered domain a week, 5 duplicates a week, 5 failed validations per "
       "name an hour"},
      {"letsencrypt-staging", "Let's Encrypt (staging)",
       "https://acme-staging-v02.api.letsencrypt.org/directory", true, false,
       "test certificates, trusted by nothing; far higher limits"},
      {"zerossl", "ZeroSSL", "https://acme.zerossl.com/v2/DV90", false, true,
       "needs EAB credentials from the ZeroSSL account's developer page"},
      {"buypass", "Buypass Go SSL", "https://api.buypass.com/acme/directory", false, false,
       "180-day certificates; Buypass has announced the end of this free service, so check before relying on "
       "it"},
      {"buypass-staging", "Buypass Go SSL (test)", "https://api.test4.buypass.no/acme/directory", true, false,
       "test certificates, trusted by nothing"},
      {"google", "Google Trust Services", "https://dv.acme-v02.api.pki.goog/directory", false, true,
       "needs EAB credentials from a Google Cloud project's Public CA API"},
      {"google-staging", "Google Trust Services (staging)", "https://dv.acme-v02.test-api.pki.goog/directory",
       true, true, "test certificates, trusted by nothing; EAB from the staging API"},
      {"sslcom", std::string(kBrand) + " (ECC)", "https://acme.ssl.com/sslcom-dv-ecc", false, true,
       "needs EAB credentials from the " + std::string(kBrand) + " account"},
      {"custom", "Another ACME server", "", false, false,
       "any RFC 8555 server by its directory URL: an organisation's own, or another installation's ACME "
       "endpoint, which works with no internet; EAB when it asks for it"},
  };
  return rows;
}

std::optional<Provider> Lookup(std::string_view id) {
  for (const auto& p : Providers()) {
    if (p.ID == id) return p;
  }
  return std::nullopt;
}

std::vector<std::string> ProviderIDs() {
  std::vector<std::string> ids;
  for (const auto& p : Providers()) ids.push_back(p.ID);
  return ids;
}

base::Error CheckDirectory(std::string_view url) {
  // Measured on the raw text, since escaping turns one character into three; 512 bytes pass, 513
  // do not.
  if (url.size() > 512) return base::Fail("directory: {} characters is too long", url.size());
  std::string escaped = escapedBad(url);
  // A reference may be relative, so "acme.example/dir" parses as a bare path and is refused below
  // for its missing host, not as something that is no URL.
  auto u = boost::urls::parse_uri_reference(escaped);
  if (!u) return base::Fail("directory: {} is not a URL", base::QuoteN(url, 120));
  if (u->has_userinfo() || u->has_query() || u->has_fragment() || !u->has_authority() ||
      u->encoded_host().empty()) {
    return base::Fail("directory: {} must be a plain https URL with no user, query or fragment",
                        base::QuoteN(url, 120));
  }
  std::string scheme = base::LowerASCII(u->scheme());
  if (scheme == "http") {
    std::string host = u->host_address();
    if (!loopbackHost(host)) {
      return base::Fail(
          "directory: {} is plain http; an ACME server is reached over https (plain http is only for a test "
          "server on loopback)",
          base::QuoteN(url, 120));
    }
  } else if (scheme != "https") {
    return base::Fail("directory: {} is not an https URL", base::QuoteN(url, 120));
  }
  // Looks at url, not at escaped, where these characters are already gone.
  if (url.find_first_of(kBadChars) != std::string_view::npos) {
    return base::Fail("directory: {} has characters a URL may not", base::QuoteN(url, 120));
  }
  return {};
}

bool ReachableURL(std::string_view url) {
  // Parsed unescaped and with a scheme required: "/order/1" or a URL with a space fails here,
  // while a query is let through.
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || !u->has_authority()) return false;
  std::string scheme = base::LowerASCII(u->scheme());
  if (scheme == "https") return true;
  return scheme == "http" && loopbackHost(u->host_address());
}

base::Result<base::Secret> DecodeEABKey(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  auto key = jose::DecodeBase64URL(s);
  // Each attempt reads the whole text in one alphabet, so a key mixing "-" with "+" fails both.
  if (!key) key = jose::DecodeBase64Std(s);
  if (!key) return base::Error::New("eab_hmac is not base64url");
  base::Secret secret(*key);
  // Has to follow the making of secret, which would otherwise be filled with zero bytes.
  std::fill(key->begin(), key->end(), '\0');
  // Blank input ends here too: it decodes to zero bytes.
  if (secret.size() < 16) return base::Error::New("eab_hmac is shorter than a MAC key is");
  return secret;
}

}  // namespace acmecert
