/*
 * Turns a request's fleet headers into a FleetClaim and forms the text that a master signs.
 * FleetClaimFrom checks the term and master first and reads the proof only when both are well
 * formed, so Malformed holds the first problem met. Nothing here judges whether a claim is true or
 * current; that is left to the fence, which also uses fleetNameOK on the names it reads from disk.
 */
#include "fleet/claim.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/base/text.h"

namespace fleet {

namespace {

constexpr std::string_view kTermHeader = "Quorvane-Fleet-Term";
constexpr std::string_view kMasterHeader = "Quorvane-Fleet-Master";
constexpr std::string_view kCertHeader = "Quorvane-Fleet-Term-Cert";
constexpr std::string_view kSignatureHeader = "Quorvane-Fleet-Term-Signature";
constexpr size_t kMaxMasterName = 63;

// Fills the proof of a claim; returns why its headers are malformed, or "".
std::string readProof(mcp::FleetClaim& c, const std::function<std::string_view(std::string_view)>& header) {
  std::string_view cert = base::TrimSpace(header(kCertHeader));
  std::string_view sig = base::TrimSpace(header(kSignatureHeader));
  // No proof at all is not malformed: whether one is needed depends on the fence having an
  // authority installed.
  if (cert.empty() && sig.empty()) return {};
  if (cert.empty() || sig.empty() || cert.size() + sig.size() > kMaxProof) {
    return "a term's proof needs both Quorvane-Fleet-Term-Cert and Quorvane-Fleet-Term-Signature";
  }
  // One certificate per comma, kept in the order sent: "QQ==, Qg==" gives two entries, "A" and
  // "B". A trailing comma leaves an empty last piece, which is refused.
  while (true) {
    size_t comma = cert.find(',');
    auto der = base::DecodeBase64(base::TrimSpace(cert.substr(0, comma)), base::kBase64Text);
    if (!der || der->empty()) return "the term's certificate chain is not base64 DER";
    c.Chain.push_back(std::move(*der));
    if (comma == std::string_view::npos) break;
    cert.remove_prefix(comma + 1);
  }
  auto s = base::DecodeBase64(sig, base::kBase64Text);
  if (!s || s->empty()) return "the term's signature is not base64";
  c.Signature = std::move(*s);
  return {};
}

std::optional<uint64_t> parseTerm(std::string_view s) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The digits are known to be good by now, so this catches overflow: 18446744073709551615 passes,
  // one more does not. Leading zeros are accepted ("007" is 7), and 0 is left for the caller to
  // refuse.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool fleetNameOK(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

mcp::FleetClaim FleetClaimFrom(const std::function<std::string_view(std::string_view name)>& header) {
  mcp::FleetClaim c;
  std::string_view term = base::TrimSpace(header(kTermHeader));
  std::string_view master = base::TrimSpace(header(kMasterHeader));
  if (term.empty() && master.empty()) return c;
  c.Present = true;
  c.Master = std::string(master);
  if (term.empty()) {
    c.Malformed = "a request naming a master must carry its term (Quorvane-Fleet-Term)";
  } else if (master.empty()) {
    c.Malformed = "a request carrying a term must name its master (Quorvane-Fleet-Master)";
  } else if (master.size() > kMaxMasterName || !fleetNameOK(master)) {
    // The 63 character limit of a host name label is applied here because fleetNameOK has none.
    c.Malformed = "the master's name is not a host name label";
  } else if (auto t = parseTerm(term); !t || *t == 0) {
    c.Malformed = "the term is not a positive whole number";
  } else {
    c.Term = *t;
  }
  if (c.Malformed.empty()) c.Malformed = readProof(c, header);
  return c;
}

std::string TermClaimMessage(std::string_view master, uint64_t term) {
  // A well-formed master name holds no newline, so the fields cannot run together. The term is
  // written from its number: a header of "007" gives a message ending in "7".
  return fmt::format("quorvane-fleet-term\n{}\n{}", master, term);
}

}  // namespace fleet
