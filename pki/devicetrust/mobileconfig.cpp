/*
 * Writes the configuration profile as property list text: an outer dictionary for the profile and,
 * inside its PayloadContent array, one for the certificate. The identifiers and UUIDs come from
 * the SHA-256 digest of the root's DER, with no clock or random input, so one root gives one
 * sequence of bytes. Text taken from the certificate goes through esc before pair puts it into the
 * document.
 */
#include <string>

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/ossl/digest.h"
#include "pki/checks.h"
#include "pki/devicetrust/installer.h"

namespace devicetrust {

namespace {

// The characters an XML document may hold.
bool xmlChar(char32_t r) {
  // Left out are the control characters below 0x20 other than tab, line feed and carriage return,
  // the surrogates D800 to DFFF, and FFFE and FFFF.
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// One key and its value, each on its own line at the indent.
void pair(std::string& out, std::string_view indent, std::string_view key, std::string_view element,
          std::string_view value) {
  // Only the key is escaped here. The value goes in as it is, so a caller with free text must pass
  // it through esc first.
  out += fmt::format("{}<key>{}</key>\n{}<{}>{}</{}>\n", indent, esc(key), indent, element, value, element);
}

}  // namespace

std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The loop has no step of its own: i moves on by the number of bytes the decoder used.
  for (size_t i = 0; i < s.size();) {
    // A malformed byte decodes to U+FFFD, one byte at a time.
    auto [r, n] = base::DecodeRune(s, i);
    i += n;
    switch (r) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      // An XML reader turns a raw carriage return into a line feed; as a reference it survives.
      case '\r':
        out += "&#xD;";
        break;
      default:
        // U+FFFD is itself allowed, so one already in the text stays as it is.
        base::AppendUTF8(out, xmlChar(r) ? r : base::kReplacementChar);
    }
  }
  return out;
}

std::string uuidFrom(std::string_view seed, unsigned char n) {
  std::string in(seed);
  in += static_cast<char>(n);
  std::string h = ossl::SHA256Sum(in);
  // The upper four bits become the version, 8: 0x3C turns into 0x8C.
  h[6] = static_cast<char>((static_cast<unsigned char>(h[6]) & 0x0F) | 0x80);
  // The top two bits become 10, the standard variant: 0xF7 turns into 0xB7, so this group starts
  // with 8, 9, A or B.
  h[8] = static_cast<char>((static_cast<unsigned char>(h[8]) & 0x3F) | 0x80);
  auto hex = [&](size_t from, size_t n) { return base::Hex(h.substr(from, n), base::HexCase::kUpper); };
  // 4 + 2 + 2 + 2 + 6 bytes make the 16 of a UUID; the other half of the hash is dropped.
  return hex(0, 4) + "-" + hex(4, 2) + "-" + hex(6, 2) + "-" + hex(8, 2) + "-" + hex(10, 6);
}

std::string Mobileconfig(const pki::Cert& root) {
  const std::string digest = ossl::SHA256Sum(root.DER());
  const std::string name(base::TrimSpace(pki::CommonName(root)));
  const std::string id = "org.quorvane.installation-root." + base::Hex(digest.substr(0, 8));

  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n<dict>\n";
  out += "\t<key>PayloadContent</key>\n\t<array>\n\t\t<dict>\n";
  const std::string_view cert = "\t\t\t";
  pair(out, cert, "PayloadCertificateFileName", "string", esc("quorvane-root.cer"));
  // Base64 has no markup characters, so it needs no escaping.
  pair(out, cert, "PayloadContent", "data", base::EncodeBase64(root.DER()));
  pair(out, cert, "PayloadDescription", "string", esc("Adds the installation's root certificate authority"));
  pair(out, cert, "PayloadDisplayName", "string", esc(name));
  pair(out, cert, "PayloadIdentifier", "string", esc(id + ".certificate"));
  pair(out, cert, "PayloadType", "string", "com.apple.security.root");
  // The byte 1 here and 0 for the profile give the two payloads different UUIDs from one digest.
  pair(out, cert, "PayloadUUID", "string", uuidFrom(digest, 1));
  pair(out, cert, "PayloadVersion", "integer", "1");
  out += "\t\t</dict>\n\t</array>\n";
  const std::string_view profile = "\t";
  pair(out, profile, "PayloadDescription", "string",
       esc("Trust " + name + ". SHA-256 " + pki::Fingerprint(root)));
  pair(out, profile, "PayloadDisplayName", "string", esc(name));
  pair(out, profile, "PayloadIdentifier", "string", esc(id));
  pair(out, profile, "PayloadOrganization", "string", "Quorvane");
  out += "\t<key>PayloadRemovalDisallowed</key>\n\t<false/>\n";
  pair(out, profile, "PayloadType", "string", "Configuration");
  pair(out, profile, "PayloadUUID", "string", uuidFrom(digest, 0));
  pair(out, profile, "PayloadVersion", "integer", "1");
  out += "</dict>\n</plist>\n";
  return out;
}

}  // namespace devicetrust
