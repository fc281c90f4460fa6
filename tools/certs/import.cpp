// cert.import: keeps a certificate made elsewhere, with its chain and key,
// after judging it exactly as it will be kept. It acts on the first call,
// under the authority lock as every change of the store; cert.preflight
// answers the same plan without acting.
#include <optional>

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/base/made.h"
#include "pki/authority.h"
#include "pki/certrenew/certrenew.h"
#include "pki/checks.h"
#include "tools/certs/internal.h"

namespace tools::certs {

namespace {

// Standard base64 in which line breaks are skipped and every other
// character outside the alphabet, a blank among them, is refused; a
// position in the error counts in the text as sent.
base::Result<std::string> unbase64(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' || text[i] == '\t') {
      return base::Error::New("illegal base64 data at input byte " + std::to_string(i));
    }
  }
  return base::DecodeBase64(text, base::kBase64Text);
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

base::Result<pki::Material> keylessMaterial(const certArgs& a) {
  if (!a.DER.empty()) {
    auto der = unbase64(a.DER);
    if (!der) return base::Fail("der: not base64: {}", base::Cause(der.error()));
    return pki::Decode("der", *der, "");
  }
  if (a.PKCS7.find("-----BEGIN") != std::string::npos) return pki::Decode("pkcs7", a.PKCS7, "");
  auto der = unbase64(trimSpace(a.PKCS7));
  if (!der) return base::Fail("pkcs7: neither PEM text nor base64: {}", base::Cause(der.error()));
  return pki::Decode("pkcs7", *der, "");
}

base::Result<pki::Material> withKey(pki::Material m, const certArgs& a) {
  if (a.KeyPEM.empty()) {
    if (!a.Password.empty()) {
      return base::Error::New("password opens a PKCS#12 file or an encrypted key, and neither was sent");
    }
    return m;
  }
  auto k = pki::Decode("pem", a.KeyPEM, a.Password);
  if (!k) return base::Fail("key_pem: {}", base::Cause(k.error()));
  if (!k->Key || !k->Certs.empty()) return base::Error::New("key_pem: send one private key and nothing else");
  m.Key = k->Key;
  return m;
}

base::Result<pki::Material> material(const certArgs& a) {
  const int sent = !a.PEM.empty() + !a.DER.empty() + !a.PKCS12.empty() + !a.PKCS7.empty();
  if (sent != 1) {
    return base::Error::New(
        fmt::format("send exactly one of pem, der, pkcs12 and pkcs7 ({} were sent)", sent));
  }
  if (!a.KeyPEM.empty() && a.DER.empty() && a.PKCS7.empty()) {
    return base::Error::New("key_pem goes with der or pkcs7; pem and pkcs12 carry their own key");
  }
  if (!a.PEM.empty()) return pki::Decode("pem", a.PEM, a.Password);
  if (!a.PKCS12.empty()) {
    auto bytes = unbase64(a.PKCS12);
    if (!bytes) return base::Fail("pkcs12: not base64: {}", base::Cause(bytes.error()));
    return pki::Decode("pkcs12", *bytes, a.Password);
  }
  auto m = keylessMaterial(a);
  if (!m) return m.error();
  return withKey(std::move(*m), a);
}

namespace {

// The name's part of the plan: the one the deed checks again under the
// lock, as the material's judgement does not depend on the store.
void planImportName(certcore::plan& p, const certstore::Store& store, const std::string& name) {
  if (!acmerenewal::checkStoreName(p, name)) return;
  if (auto got = store.Get(name); got) {
    p.block("exists", "a certificate named {} is kept already; delete it first or choose another name", name);
  } else if (!got.error().Is(certstore::ErrNotFound)) {
    p.block("exists-unreadable",
            "something named {} is in the store and cannot be read ({}); remove it or choose another name",
            name, got.error().Text());
  }
}

}  // namespace

certcore::plan planImport(const certcore::Certs& c, const certArgs& a) {
  certcore::plan p;
  const certstore::Store& store = c.cd().store;
  if (auto err = store.Available()) {
    p.offered = false;
    p.block("not-offered", "{}", err.Text());
    return p;
  }
  planImportName(p, store, a.Name);
  auto m = material(a);
  if (!m) {
    p.block("unreadable", "{}", m.error().Text());
    return p;
  }
  p.material = std::move(*m);
  auto [pool, note] = c.trustedPool();
  if (!note.empty()) p.warn("trust-unreadable", "{}", note);
  p.checked = pki::CheckKept(p.material, a.Purpose, &pool, c.now());
  for (const auto& f : p.checked.Blocks) p.blockers.push_back({f.ID, f.Message});
  for (const auto& f : p.checked.Warnings) p.warnings.push_back({f.ID, f.Message});
  if (p.checked.Leaf) {
    p.would = fmt::format(
        "keep {} ({}, until {}) under the name {} with {} intermediate(s), its private key written mode 0600 "
        "in {}",
        pki::CommonName(p.checked.Leaf), pki::Fingerprint(p.checked.Leaf),
        base::FormatRFC3339(pki::NotAfter(p.checked.Leaf)), a.Name, p.checked.Chain.size(), store.Dir);
  }
  return p;
}

base::Result<CertImportReply> importCert(const certcore::Certs& c, const mcp::Context* ctx,
                                         const certArgs& a) {
  constexpr std::string_view kTool = "cert.import";
  certcore::plan p = planImport(c, a);
  if (!p.blockers.empty()) return c.refuse(ctx, kTool, a.Name, p);
  certstore::Meta meta;
  meta.Purpose = a.Purpose;
  meta.Source = "import";
  meta.Created = c.now();
  base::Made made;
  std::optional<certstore::Entry> entry;
  {
    // Opened as every change of the store is: locked, and what a crash
    // left settled, before the name is looked up again.
    auto held = certrenew::OpenForChange(ensureConfig(c), c.cd().authorityLockWait);
    if (!held) {
      c.journal(ctx, kTool, a.Name, "failed", held.error(), "");
      return held.error();
    }
    certcore::plan again;
    planImportName(again, c.cd().store, a.Name);
    if (!again.blockers.empty()) return c.refuse(ctx, kTool, a.Name, again);
    auto added = c.cd().store.Add(a.Name, p.checked.Leaf, p.checked.Chain, meta, p.checked.Key, made);
    if (!added) {
      base::Error err = base::Unchanged(added.error());
      c.journal(ctx, kTool, a.Name, "failed", err, "");
      return err;
    }
    entry = std::move(*added);
  }
  c.journalDone(ctx, kTool, a.Name, made, fmt::format("sha256={} ", pki::Fingerprint(p.checked.Leaf)));
  CertImportReply r;
  r.Agent = c.reporter();
  r.Certificate = c.info(c.trustedPool().first, c.installationRoot(), *entry);
  r.Warnings = p.checked.Warnings;
  for (auto& w : WarningsOf(made)) r.Warnings.push_back(std::move(w));
  return r;
}

}  // namespace tools::certs
