// cert.export: a kept certificate handed back as a file. The private key
// leaves only inside an encrypted PKCS#12 file, only when asked for, and
// every export is journalled so a key leaving the machine is on the log.
#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "pki/checks.h"
#include "pki/material.h"
#include "pki/pkcs12.h"
#include "pki/pkcs7.h"
#include "tools/certs/internal.h"

namespace tools::certs {

namespace {

// Plans and carries out the export of one stored certificate in one of four formats. planExport
// collects blockers, warnings and a sentence on the result, and leaves the entry it read in the
// plan; exportCert runs the same plan, refuses on any blocker, and encodes from that entry. The
// plan does not hold the key, so entryKey reads it once to check and again to pack, and a key that
// went bad in between ends as a journalled failure. kindOf and the encoding branches treat
// whatever is left over as pkcs12, which holds only because the plan has blocked unknown formats.
struct fileKind {
  const char* extension;
  const char* contentType;
};

// The entry's key, refused when it is not its certificate's: a PKCS#12
// file of the two would not serve.
base::Result<pki::Key> entryKey(const certcore::Certs& c, const certstore::Entry& e) {
  auto key = c.cd().store.Key(e.Name);
  if (!key) return key.error();
  if (base::Error err = keyOfLeaf(e, *key)) return err;
  return key;
}

fileKind kindOf(std::string_view format) {
  if (format == "pem") return {".pem", "application/x-pem-file"};
  if (format == "der") return {".cer", "application/pkix-cert"};
  if (format == "pkcs7") return {".p7b", "application/x-pkcs7-certificates"};
  return {".p12", "application/x-pkcs12"};
}

}  // namespace

// Adds blockers in the order of its checks and carries on after one, so a caller may get several;
// the order decides which comes first. Only a missing or unreadable entry ends it early, and then
// without a would sentence.
certcore::plan planExport(const certcore::Certs& c, const certArgs& a) {
  certcore::plan p;
  auto entry = storedEntry(p, c.cd().store, a.Name);
  if (!entry) return p;
  p.entry = std::move(*entry);
  const std::string& f = a.Format;
  if (f == "pem" || f == "der" || f == "pkcs7") {
    if (a.IncludeKey) {
      p.block("key-needs-pkcs12",
              "a private key is exported only inside an encrypted PKCS#12 file; use format pkcs12 with a "
              "password");
    }
    if (!a.Password.empty())
      p.block("stray-password", "password protects a PKCS#12 file, and format is {}", f);
  } else if (f == "pkcs12") {
    if (!a.IncludeKey) {
      p.block(
          "pkcs12-needs-key",
          "format pkcs12 carries the private key; set includeKey: true to say that is meant, or export pem");
    }
    // Checked before the password, so an entry without a key is reported as no-key even when the
    // password is weak too.
    if (p.entry.KeyPresent) {
      if (base::Error err = entryKey(c, p.entry).error()) {
        p.block("key-unreadable", "the private key of {} cannot be used: {}", a.Name, err.Text());
      }
    } else {
      p.block("no-key", "{} has no private key on this machine to export", a.Name);
    }
    // The lower limit counts characters and the upper one bytes: twelve two-byte characters pass,
    // while 600 of them make 1200 bytes and are blocked.
    if (weakPassword(a.Password)) {
      p.block("weak-password",
              "the password must be {} to {} characters; the file leaves this machine and can be guessed at "
              "offline",
              kMinPasswordChars, certcore::kMaxPasswordBytes);
    }
  } else {
    p.block("bad-format", "format {} is not one of {}", base::QuoteN(f, 20),
            fmt::join(exportFormats(), ", "));
  }
  // Stands for der, which holds the leaf alone, and for an unknown format, which is blocked but
  // still gets its sentence.
  std::string what = "the certificate";
  const size_t inters = p.entry.Chain.size();
  if (f == "pem") {
    what = fmt::format("the certificate and {} intermediate(s) as PEM; no key", inters);
  } else if (f == "pkcs7") {
    what = fmt::format("the certificate and {} intermediate(s) as a PKCS#7 bundle; no key", inters);
  } else if (f == "pkcs12") {
    what =
        "the certificate, its intermediates and its PRIVATE KEY in a PKCS#12 file encrypted with AES-256 "
        "under the password";
    p.warn(
        "key-leaves",
        "the private key will exist off this machine; anyone with the file and the password can present this "
        "certificate");
  }
  p.would = fmt::format("return {} of {}", what, a.Name);
  return p;
}

base::Result<CertExportReply> exportCert(const certcore::Certs& c, const mcp::Context* ctx,
                                         const certArgs& a) {
  certcore::plan p = planExport(c, a);
  if (!p.blockers.empty()) return c.refuse(ctx, "cert.export", a.Name, p);
  const certstore::Entry& e = p.entry;
  CertExportReply r;
  r.Agent = c.reporter();
  r.Name = e.Name;
  r.Format = a.Format;
  // The fingerprint of the leaf, not of the file returned, so it is the same in each format.
  r.SHA256 = pki::Fingerprint(e.Leaf);

  // The leaf goes first, then its chain, and the PEM and PKCS#7 encoders get them in that order.
  std::vector<pki::Cert> all{e.Leaf};
  all.insert(all.end(), e.Chain.begin(), e.Chain.end());
  std::string file;
  if (a.Format == "pem") {
    file = pki::CertPEM(all);
  } else if (a.Format == "der") {
    file = e.Leaf.DER();
  } else if (a.Format == "pkcs7") {
    auto der = pki::EncodePKCS7(all);
    if (!der) {
      c.journal(ctx, "cert.export", a.Name, "failed", der.error(), "");
      return der.error();
    }
    file = std::move(*der);
  } else {
    // A second read of the key, which can fail although the plan's read went well.
    auto key = entryKey(c, e);
    base::Result<std::string> der =
        key ? pki::EncodePKCS12(*key, e.Leaf, e.Chain, a.Password) : base::Result<std::string>(key.error());
    if (!der) {
      c.journal(ctx, "cert.export", a.Name, "failed", der.error(), "includeKey=true ");
      return der.error();
    }
    file = std::move(*der);
    // Set only once the key is packed, so the reply and the journal tell what the file holds and
    // not what was asked for.
    r.IncludesKey = true;
  }
  fileKind kind = kindOf(a.Format);
  r.Filename = e.Name + kind.extension;
  r.ContentType = kind.contentType;
  r.Base64 = base::EncodeBase64(file);
  // Written last, when the file is complete. The password is left out of the line.
  c.journal(ctx, "cert.export", a.Name, "done", {},
            fmt::format("format={} includeKey={} ", a.Format, r.IncludesKey));
  return r;
}

}  // namespace tools::certs
