/*
 * Works out where the trust store's files lie and whether they can be read or changed. Inside
 * paths are built from the layout constants and LocalBase, and at() puts Root in front to make
 * host paths, so building a path needs no open root. Available() goes through an open root handle,
 * and Writable() builds on it before asking about host paths.
 */
#include "host/truststore/store.h"

#include <cerrno>
#include <unistd.h>

#include <sys/stat.h>

#include "host/root/root.h"
#include "host/truststore/ops.h"
#include "internal/fsutil/files.h"

namespace truststore {

const base::Error ErrAlreadyTrusted = base::Error::New("already trusted");
const base::Error ErrAlreadyDistrusted = base::Error::New("already distrusted");

// One mutex serves every Store value in the process, whatever its root. It is not recursive, so a
// thread that holds it must not lock it again, and it does not hold off other processes.
std::mutex& changeLock() {
  static std::mutex m;
  return m;
}

// Fails only when the host root cannot be had; the directory itself is not opened here, so a bad
// one shows at the first open().
base::Result<Store> Default() {
  auto root = hostroot::Root();
  if (!root.ok()) return root.error();
  return Store{*root, "/usr/local"};
}

std::string Store::at(std::string_view insidePath) const { return fsutil::Join(Root, insidePath); }

std::string Store::TrustDir() const { return at(kTrustDir); }
std::string Store::UntrustDir() const { return at(kUntrustDir); }
std::string Store::Bundle() const { return at(kBundle); }
std::string Store::ManagedDir() const { return at(managedDirIn()); }
std::string Store::UntrustSourceDir() const { return at(untrustSrcIn()); }

std::vector<std::string> Store::baseSources() const { return {std::string(kBaseTrusted)}; }
std::vector<std::string> Store::baseUntrustSources() const { return {std::string(kBaseUntrusted)}; }
// With LocalBase /usr/local these are /usr/local/share/certs and /usr/local/share/certs/trusted.
// The first is also managedDirIn(), so added sources share a directory with packaged ones and the
// directory alone cannot tell them apart.
std::vector<std::string> Store::packageSources() const {
  return {fsutil::Join(LocalBase, "share/certs"), fsutil::Join(LocalBase, "share/certs/trusted")};
}
std::string Store::managedDirIn() const { return fsutil::Join(LocalBase, "share/certs"); }
std::string Store::untrustSrcIn() const { return fsutil::Join(LocalBase, "share/certs/untrusted"); }

// The name goes in as given, between prefix and suffix; it is not checked here.
std::string Store::managedName(std::string_view name) const {
  return fsutil::Join(managedDirIn(), std::string(kTrustPrefix).append(name).append(kSourceSuffix));
}

std::string Store::untrustName(std::string_view id) const {
  return fsutil::Join(untrustSrcIn(), std::string(kUntrustPrefix).append(id).append(kSourceSuffix));
}

// A default-made Store has an empty Root, which is refused here rather than passed on as a path.
base::Result<RootDir> Store::open() const {
  if (Root.empty()) return base::Error::New("truststore: no root");
  return RootDir::Open(Root);
}

base::Error Store::Available() const {
  auto h = open();
  if (!h.ok())
    return base::Fail("the trust store's root {} cannot be opened: {}", Root, base::Cause(h.error()));
  std::string dir = TrustDir();
  auto resolved = resolve(*h, rel(kTrustDir));
  if (!resolved.ok())
    return base::Fail("there is no trust directory at {}: {}", dir, base::Cause(resolved.error()));
  // Lstat does not follow a final link, so the resolved path must itself be a directory to pass.
  auto st = h->Lstat(*resolved);
  if (!st.ok()) return base::Fail("there is no trust directory at {}: {}", dir, base::Cause(st.error()));
  if (!S_ISDIR(st->st_mode)) return base::Fail("{} is not a directory", dir);
  return {};
}

base::Error Store::Writable() const {
  if (auto err = Available()) return err;
  // The bundle's parent is asked about, not the bundle, so a bundle that does not exist yet is no
  // failure. The first path refused ends the check.
  for (const std::string& path : {TrustDir(), existing(ManagedDir()), fsutil::Dir(Bundle())}) {
    if (::access(path.c_str(), W_OK) != 0) {
      return base::Fail(
          "this agent cannot write {} ({}); changing the trust store needs the agent to run as root", path,
          base::Cause(base::Error::FromErrno(errno)));
    }
  }
  return {};
}

}  // namespace truststore
