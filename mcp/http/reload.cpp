#include "mcp/http/reload.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/fsutil/named.h"

namespace mcphttp {

namespace {

// The key file as the one key reader judges it, with its mode for the
// warning about a shared key; refused as any named file is.
base::Result<fsutil::KeyFile> readKey(const std::string& path) {
  fsutil::KeyFile k = fsutil::ReadKeyFile(path, kTLSKeyFile.max, kTLSKeyFile.links, fsutil::Shared::kRead);
  if (base::Error err = fsutil::Refusal(path, kTLSKeyFile, k)) return err;
  return k;
}

}  // namespace

CertReloader::Contents::~Contents() { std::fill(key.begin(), key.end(), '\0'); }

CertReloader::CertReloader(Key, std::string certFile, std::string keyFile, Clock now)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

base::Result<std::shared_ptr<CertReloader>> CertReloader::New(std::string certFile, std::string keyFile,
                                                              Clock now) {
  auto r = std::make_shared<CertReloader>(Key{}, std::move(certFile), std::move(keyFile), std::move(now));
  auto contents = r->read();
  if (!contents) return contents.error();
  auto pair = ParseKeyPair(contents->cert, contents->key);
  if (!pair) return base::Fail("mcp: tls key pair: {}", base::Cause(pair.error()));
  r->warnIfShared(contents->keyPerm);
  std::lock_guard lock(r->mu_);
  r->cert_ = std::make_shared<const KeyPair>(std::move(*pair));
  r->sum_ = contents->sum;
  r->lastCheck_ = r->now_();
  return r;
}

// Both files and the fingerprint of what they hold: SHA-256 over the
// certificate file, one zero byte, and the key file.
base::Result<CertReloader::Contents> CertReloader::read() const {
  ossl::ClearErrorOnReturn clear;
  Contents c;
  auto cert = fsutil::ReadNamed(certFile_, kTLSCertFile);
  if (!cert) return base::Fail("mcp: tls certificate: {}", base::Cause(cert.error()));
  c.cert = std::move(*cert);
  auto key = readKey(keyFile_);
  if (!key) return base::Fail("mcp: tls key: {}", base::Cause(key.error()));
  c.keyPerm = key->perm;
  c.key = std::string(key->text.view());
  ossl::EVPMDCtxPtr md(EVP_MD_CTX_new());
  const unsigned char zero = 0;
  unsigned int n = 0;
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), c.cert.data(), c.cert.size()) != 1 ||
      EVP_DigestUpdate(md.get(), &zero, 1) != 1 ||
      EVP_DigestUpdate(md.get(), c.key.data(), c.key.size()) != 1 ||
      EVP_DigestFinal_ex(md.get(), c.sum.data(), &n) != 1) {
    return base::Fail("mcp: tls certificate: fingerprint: {}", ossl::TakeError());
  }
  return c;
}

std::shared_ptr<const KeyPair> CertReloader::Get() {
  {
    std::lock_guard lock(mu_);
    auto now = now_();
    if (refreshing_ || now - lastCheck_ < std::chrono::seconds(1)) return cert_;
    lastCheck_ = now;
    refreshing_ = true;
  }
  // One handshake looks at the files; the others go on with the pair they
  // have meanwhile, without waiting for the disk. The look opens nothing
  // that can hold it (the files are opened without waiting and read only
  // when regular), and its guard clears however it ends, so the next
  // second's look is always free to happen.
  {
    struct Done {
      CertReloader& r;
      ~Done() {
        std::lock_guard lock(r.mu_);
        r.refreshing_ = false;
      }
    } done{*this};
    refresh();
  }
  std::lock_guard lock(mu_);
  return cert_;
}

void CertReloader::refresh() {
  auto contents = read();
  if (!contents) {
    std::string why = contents.error().Text();
    if (why == readFailure_) return;
    readFailure_ = why;
    base::Logf("mcp: keeping the last good certificate: {}", why);
    return;
  }
  readFailure_.clear();
  warnIfShared(contents->keyPerm);
  // Unchanged files, or the same contents that already failed: nothing to
  // parse.
  if (contents->sum == sum_ || contents->sum == badSum_) return;
  auto pair = ParseKeyPair(contents->cert, contents->key);
  if (!pair) {
    badSum_ = contents->sum;
    base::Logf("mcp: keeping the last good certificate: the new pair does not load: {}", pair.error().Text());
    return;
  }
  auto fresh = std::make_shared<const KeyPair>(std::move(*pair));
  std::lock_guard lock(mu_);
  cert_ = std::move(fresh);
  sum_ = contents->sum;
}

void CertReloader::warnIfShared(mode_t keyPerm) {
  if ((keyPerm & 077) == 0) {
    warnedPerm_ = 0;
    return;
  }
  if (keyPerm == warnedPerm_) return;
  warnedPerm_ = keyPerm;
  base::Logf("mcp: WARNING the TLS key {} may be read by its group or others (mode {}); it should be 0600",
             keyFile_, base::Octal4(static_cast<uint32_t>(keyPerm)));
}

}  // namespace mcphttp
