// cert.root_export_offline. The order is the guarantee: root.key is removed
// only after the file has been made and read back with the same password
// and found to hold the root's key; any failure before leaves the key here,
// and once it is removed the file is always handed back.
#include "tools/certs/rootoffline.h"

#include <string.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/base/made.h"
#include "internal/base/secret.h"
#include "internal/base/text.h"
#include "internal/fsutil/bounded.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/write.h"
#include "internal/ossl/digest.h"
#include "pki/certrenew/certrenew.h"
#include "pki/checks.h"
#include "pki/files.h"
#include "pki/material.h"
#include "pki/pkcs12.h"

namespace tools::certs {

namespace {

constexpr std::string_view kTool = "cert.root_export_offline";
constexpr std::string_view kTarget = "root";
constexpr const char* kRootKey = "root.key";

std::string rootKeyPath(const certcore::certDeps& cd) { return fsutil::Join(cd.authorityDir, kRootKey); }

// The file's SHA-256 as 64 upper-case hex digits.
std::string digestOf(std::string_view data) { return ossl::SHA256Hex(data, base::HexCase::kUpper); }

// "quorvane-root-" and the first 8 hex digits of the root's fingerprint.
std::string fileName(const pki::Cert& root) {
  std::string hex;
  for (char ch : pki::Fingerprint(root)) {
    if (ch == ':') continue;
    hex += base::LowerASCII(ch);
    if (hex.size() == 8) break;
  }
  return "quorvane-root-" + hex + ".p12";
}

// A failure before root.key is removed, saying so in this tool's own words
// ("<what>; nothing is removed") and known as a call that changed nothing.
base::Error nothingRemoved(std::string_view what) {
  return base::Error::Wrap(fmt::format("{}; nothing is removed", what), {base::ErrUnchanged});
}

}  // namespace

std::pair<certcore::plan, std::optional<pki::Authority>> planRootOffline(const certcore::Certs& c,
                                                                         const certcore::p2Args& a) {
  certcore::plan p;
  certcore::dryOrConfirm(p, a);
  if (weakPassword(a.Password)) {
    p.block("weak-password",
            "the password must be {} to {} characters; the file leaves this machine and can be guessed at "
            "offline",
            kMinPasswordChars, certcore::kMaxPasswordBytes);
  }
  auto authority = pki::Open(c.cd().authorityDir);
  if (!authority) {
    p.block("no-authority", "{}", authority.error().Text());
    return {std::move(p), std::nullopt};
  }
  if (!authority->RootKeyPresent) {
    p.block("root-key-absent", "the root key is not on this machine already");
    return {std::move(p), std::move(*authority)};
  }
  const std::string keyPath = rootKeyPath(c.cd());
  p.warn("root-key-leaves",
         "after this, no new intermediate can be signed here until {} is put back from the file", kRootKey);
  p.warn(
      "snapshots",
      "a ZFS snapshot or boot environment taken before now still holds {}; destroy those that do, or the key "
      "has not left",
      keyPath);
  p.would = fmt::format(
      "return the root {} ({}) and its key in a PKCS#12 file encrypted with AES-256 under the password, "
      "check the file opens with it and holds the root's key, then remove {} from this machine; the "
      "intermediate goes on signing",
      pki::CommonName(authority->Root), pki::Fingerprint(authority->Root), keyPath);
  return {std::move(p), std::move(*authority)};
}

base::Result<std::string> rootFile(const pki::Authority& a, const std::string& password) {
  base::Secret pem;
  {
    auto read = fsutil::ReadBounded(fsutil::Join(a.Dir, kRootKey), fsutil::kMaxKeyFile);
    if (!read) return read.error();
    pem = base::Secret(*read);
    ::explicit_bzero(read->data(), read->size());
  }
  auto key = pki::ParseKeyPEM(pem.view());
  if (!key) return key.error();
  if (!pki::KeyMatches(a.Root, *key)) return nothingRemoved("root.key does not belong to the root");
  auto file = pki::EncodePKCS12(*key, a.Root, {}, password);
  if (!file) return file.error();
  auto back = pki::Decode("pkcs12", *file, password);
  if (!back || !back->Key || !pki::KeyMatches(a.Root, back->Key)) {
    return nothingRemoved("the file does not hold the root's key");
  }
  return file;
}

base::Result<CertRootOfflineReply> rootOffline(const certcore::Certs& c, const mcp::Context* ctx,
                                               const certcore::p2Args& a) {
  auto [p, authority] = planRootOffline(c, a);
  if (!p.blockers.empty()) {
    if (a.DryRun && !a.Confirm) return p.refusal();
    return c.refuse(ctx, kTool, kTarget, p);
  }
  CertRootOfflineReply reply{.Agent = c.reporter(),
                             .DryRun = a.DryRun,
                             .Would = p.would,
                             .RootSHA256 = pki::Fingerprint(authority->Root),
                             .Warnings = p.warnings};
  if (a.DryRun) return reply;

  // Locked, and what a crash left settled, before the authority is read
  // again.
  auto held = certrenew::OpenForChange(ensureConfig(c), c.cd().authorityLockWait);
  if (!held) return held.error();
  auto file = rootFile(*authority, a.Password);
  if (!file) {
    base::Error err = base::Unchanged(file.error());
    c.journal(ctx, kTool, kTarget, "failed", err, "");
    return err;
  }
  const std::string keyPath = rootKeyPath(c.cd());
  if (base::Error err = fsutil::Unlink(keyPath)) {
    c.journal(ctx, kTool, kTarget, "failed", err, "");
    return base::Unchanged(base::Fail("the file was made, but {} could not be removed, so the key is still here: {}",
                                      keyPath, base::Cause(err)));
  }
  // root.key is gone from here on, so the file is the key's only copy: it
  // is handed back whatever follows, a failed flush as a warning.
  base::Made made;
  made.Change("removed " + keyPath);
  if (base::Error err = fsutil::FlushDir(c.cd().authorityDir))
    made.Warn(base::kUnflushed, fsutil::MadeButUnflushed(err));
  for (auto& w : WarningsOf(made)) reply.Warnings.push_back(std::move(w));

  reply.Filename = fileName(authority->Root);
  reply.ContentType = "application/x-pkcs12";
  reply.Base64 = base::EncodeBase64(*file);
  reply.SHA256 = digestOf(*file);
  reply.RootKeyRemoved = true;
  c.journalDone(ctx, kTool, kTarget, made,
                fmt::format("root={} file_sha256={} root_key_removed=true ", reply.RootSHA256, reply.SHA256));
  return reply;
}

}  // namespace tools::certs
