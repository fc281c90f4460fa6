// The default certDeps every mode of the program builds the same way, and
// the same layout under a directory that stands for the host root.
#include "tools/certcore/deps.h"

#include "host/root/root.h"
#include "internal/fsutil/files.h"
#include "pki/installca/installca.h"

namespace tools::certcore {

namespace {

// Builds the certDeps record in two ways. newCertDeps sets the callbacks and the ACME wiring
// first, then resolves the paths, and assigns them only once all have resolved; on failure it
// returns early with unplaced set and the paths still at their defaults. placeUnder overwrites
// just the stores and directories of an existing record, so its callbacks, names, ACME wiring and
// unplaced stay as they were.
constexpr const char* kPKIDir = "/var/db/quorvane/pki";

}  // namespace

certDeps newCertDeps(const std::string& fqdn, const std::string& hostnameOverride) {
  certDeps cd;
  cd.fqdn = fqdn;
  // The override is captured by value because the callback outlives the reference passed in.
  cd.hostname = [hostnameOverride] {
    return hostnameOverride.empty() ? installca::Hostname() : hostnameOverride;
  };
  cd.addresses = installca::MachineAddresses;
  cd.now = base::Time::Now;
  cd.acme = acmerenewal::acmeAdapters(acmerenewal::configPath());
  auto pkiDir = hostroot::Path(kPKIDir);
  auto publicDir = hostroot::Path("/var/db/quorvane/pki-public");
  auto trust = truststore::Default();
  if (!pkiDir || !publicDir || !trust) {
    // error() is taken from the first of the three that failed, in the order they were resolved.
    cd.unplaced = !pkiDir ? pkiDir.error() : !publicDir ? publicDir.error() : trust.error();
    return cd;
  }
  std::vector<std::string> globs;
  for (const auto& g : certstore::ConfigGlobs()) {
    auto placed = hostroot::Path(g);
    if (!placed) {
      cd.unplaced = placed.error();
      return cd;
    }
    globs.push_back(std::move(*placed));
  }
  cd.authorityDir = fsutil::Join(*pkiDir, "authority");
  cd.store = certstore::Store{fsutil::Join(*pkiDir, "certificates")};
  cd.usage = std::make_shared<const certstore::ConfigScan>(std::move(globs));
  cd.trust = std::move(*trust);
  cd.publicDir = std::move(*publicDir);
  cd.revocationDir = fsutil::Join(*pkiDir, "revocation");
  return cd;
}

void placeUnder(certDeps& cd, const std::string& root) {
  // Paths are joined as plain text, so root should have no trailing slash: "/tmp/r" gives
  // "/tmp/r/var/db/quorvane/pki".
  const std::string pki = root + std::string(kPKIDir);
  std::vector<std::string> globs;
  for (const auto& g : certstore::ConfigGlobs()) globs.push_back(root + g);
  cd.authorityDir = fsutil::Join(pki, "authority");
  cd.store = certstore::Store{fsutil::Join(pki, "certificates")};
  cd.usage = std::make_shared<const certstore::ConfigScan>(std::move(globs));
  cd.trust = truststore::Store{root, "/usr/local"};
  cd.publicDir = root + "/var/db/quorvane/pki-public";
  cd.revocationDir = fsutil::Join(pki, "revocation");
}

}  // namespace tools::certcore
