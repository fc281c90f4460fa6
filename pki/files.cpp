#include "pki/files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <filesystem>
#include <string.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/jsonio/decode.h"
#include "pki/checks.h"
#include "pki/material.h"
#include "internal/proc/alive.h"

namespace pki {

namespace {

// A file's bytes that are wiped when they go (a key file's PEM).
struct WipedText {
  std::string s;
  ~WipedText() {
    if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  }
};

// The random part of a hidden name, led by this process's id so that a
// later run can tell a name whose maker is gone (a crash) from one another
// process is still working on.
base::Result<std::string> ownedSuffix(const Rand& rand) {
  auto hex = randomHex(rand, 8);
  if (!hex.ok()) return hex.error();
  return std::to_string(::getpid()) + "-" + *hex;
}

}  // namespace

base::Error WriteFileSync(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = fsutil::Dir(path);
  const std::string prefix = "." + fsutil::Base(path) + std::string(kTempMark);
  std::string tmp;
  fsutil::Fd fd;
  for (int attempt = 0;; ++attempt) {
    auto suffix = ownedSuffix({});
    if (!suffix.ok()) return suffix.error();
    tmp = fsutil::Join(dir, prefix + *suffix);
    auto opened = fsutil::Open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (opened.ok()) {
      fd = std::move(*opened);
      break;
    }
    if (opened.error().Errno() != EEXIST || attempt >= 9) return opened.error();
  }
  auto fail = [&](base::Error err) {
    fd.reset();
    (void)fsutil::Unlink(tmp);
    return err;
  };
  if (::fchmod(fd.get(), mode & 07777) != 0) return fail(base::Error::FromErrno(errno, "chmod " + tmp));
  if (auto err = fsutil::WriteAll(fd.get(), data, tmp)) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(base::Error::FromErrno(errno, "sync " + tmp));
  if (::close(fd.release()) != 0 && errno != EINTR)
    return fail(base::Error::FromErrno(errno, "close " + tmp));
  if (auto err = fsutil::Rename(tmp, path)) return fail(err);
  syncDir(dir);
  return {};
}

void syncDir(const std::string& dir) {
  auto fd = fsutil::Open(dir, O_RDONLY | O_DIRECTORY);
  if (fd.ok()) (void)::fsync(fd->get());
}

base::Error removeAll(const std::string& path) { return fsutil::RemoveAll(path); }

base::Result<std::string> makeWorkDir(const std::string& dir, const char* kind, const Rand& rand) {
  const std::string parent = fsutil::Dir(dir);
  for (int attempt = 0;; ++attempt) {
    auto suffix = ownedSuffix(rand);
    if (!suffix.ok()) return suffix.error();
    std::string path = fsutil::Join(parent, "." + fsutil::Base(dir) + kind + *suffix);
    base::Error err = fsutil::Mkdir(path, 0700);
    if (!err) return path;
    if (err.Errno() != EEXIST || attempt >= 9) return err;
  }
}

bool Abandoned(std::string_view name, std::string_view kind) {
  size_t at = name.rfind(kind);
  if (!name.starts_with(".") || at == std::string_view::npos) return false;
  std::string_view suffix = name.substr(at + kind.size());
  size_t dash = suffix.find('-');
  // A suffix without a process id is an older run's: nobody works on it now.
  if (dash == std::string_view::npos || dash == 0) return true;
  long pid = 0;
  for (char ch : suffix.substr(0, dash)) {
    if (ch < '0' || ch > '9' || pid > 100000000) return true;
    pid = pid * 10 + (ch - '0');
  }
  if (pid <= 0) return true;
  return !proc::Alive(pid);
}

base::Result<std::vector<std::string>> listDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return base::Error::FromErrno(ec.value(), "open " + dir);
  std::vector<std::string> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  if (ec) return base::Error::FromErrno(ec.value(), "read " + dir);
  std::sort(out.begin(), out.end());
  return out;
}

base::Error removeAbandonedTemps(const std::string& dir, bool* removed) {
  auto names = listDir(dir);
  if (!names.ok()) {
    const int e = names.error().Errno();
    return e == ENOENT || e == ENOTDIR ? base::Error() : names.error();
  }
  for (const auto& n : *names) {
    if (!Abandoned(n, kTempMark)) continue;
    const std::string path = fsutil::Join(dir, n);
    auto st = fsutil::Lstat(path);
    if (!st.ok() || !S_ISREG(st->st_mode)) continue;
    if (auto err = fsutil::Unlink(path); err && err.Errno() != ENOENT) return err;
    if (removed != nullptr) *removed = true;
  }
  return {};
}

WorkDir::~WorkDir() {
  if (!path_.empty()) (void)removeAll(path_);
}

base::Result<Cert> readCert(const std::string& path) {
  auto text = fsutil::ReadFile(path);
  if (!text.ok()) return text.error();
  auto certs = ParseCertsPEM(*text);
  if (!certs.ok()) return base::Fail("{}: {}", path, base::Cause(certs.error()));
  if (certs->size() != 1)
    return base::Error::New(fmt::format("{} holds {} certificates, not one", path, certs->size()));
  return (*certs)[0];
}

base::Result<base::Secret> readKeyFile(const std::string& path) {
  auto st = fsutil::Stat(path);
  if (!st.ok()) return st.error();
  const auto perm = static_cast<uint32_t>(st->st_mode & 0777);
  if ((perm & 077) != 0) {
    return base::Error::New(
        fmt::format("{} is readable by others (mode {}); it must be 0600", path, base::Octal4(perm)));
  }
  auto text = fsutil::ReadFile(path);
  if (!text.ok()) return text.error();
  WipedText owned{std::move(*text)};
  return base::Secret(owned.s);
}

base::Result<Key> readKey(const std::string& path) {
  auto text = readKeyFile(path);
  if (!text.ok()) return text.error();
  auto key = ParseKeyPEM(text->view());
  if (!key.ok()) return base::Fail("{}: {}", path, base::Cause(key.error()));
  return key;
}

std::string IssuerID(const Cert& c) {
  std::string id;
  for (char ch : Fingerprint(c)) {
    if (ch == ':') continue;
    id += static_cast<char>(ch >= 'A' && ch <= 'F' ? ch - 'A' + 'a' : ch);
    if (id.size() == 16) break;
  }
  return id;
}

std::string CRLURL(std::string_view baseURL, const Cert& c) {
  std::string url(baseURL);
  if (url.empty() || url.back() != '/') url += '/';
  return url + IssuerID(c) + ".crl";
}

bool Retired::InOverlap(base::Time now) const { return now < Until && now < NotAfter(Cert); }

base::Result<std::vector<Retired>> readRetired(const std::string& dir, const pki::Cert& root) {
  const std::string retiredDir = fsutil::Join(dir, "retired");
  std::vector<std::string> names;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(retiredDir, ec);
    if (ec) {
      if (ec.value() == ENOENT) return std::vector<Retired>{};
      return base::Error::FromErrno(ec.value(), "open " + retiredDir);
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code typeErr;
      // Not followed: a link is not one of our directories.
      if (name.starts_with(".") || !it->is_directory(typeErr) || it->is_symlink(typeErr)) continue;
      names.push_back(name);
    }
    if (ec) return base::Error::FromErrno(ec.value(), "read " + retiredDir);
  }
  std::sort(names.begin(), names.end());

  std::vector<Retired> out;
  for (const auto& id : names) {
    const std::string d = fsutil::Join(retiredDir, id);
    auto cert = readCert(fsutil::Join(d, "intermediate.crt"));
    if (!cert.ok())
      return base::Fail("the retired intermediate {} is incomplete: {}", id, base::Cause(cert.error()));
    auto key = readKey(fsutil::Join(d, "intermediate.key"));
    if (!key.ok())
      return base::Fail("the retired intermediate {} cannot sign: {}", id, base::Cause(key.error()));
    if (!KeyMatches(*cert, *key) || !SignedBy(*cert, root) || IssuerID(*cert) != id) {
      return base::Error::New(
          fmt::format("the retired intermediate {} is inconsistent with the root or its key", id));
    }
    const std::string jsonPath = fsutil::Join(d, "retired.json");
    auto text = fsutil::ReadFile(jsonPath);
    if (!text.ok()) return text.error();
    retiredJSON rec;
    if (auto err = jsonio::Decode(*text, rec)) return base::Fail("{}: {}", jsonPath, base::Cause(err));
    Retired r;
    r.ID = id;
    r.Cert = *cert;
    r.key = *key;
    r.RetiredAt = rec.RetiredAt;
    r.Until = rec.Until;
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Retired& a, const Retired& b) { return a.RetiredAt > b.RetiredAt; });
  return out;
}

}  // namespace pki
