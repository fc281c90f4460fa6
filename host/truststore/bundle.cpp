// The bundle file: one PEM block per trusted certificate, edited so that
// every byte outside the blocks added or cut stays as it was.
#include <algorithm>

#include <sys/stat.h>

#include "host/truststore/ops.h"
#include "host/truststore/pem.h"

namespace truststore {

std::vector<BundleBlock> bundleBlocks(std::string_view bytes) {
  std::vector<BundleBlock> out;
  size_t pos = 0;
  while (auto block = NextPEMBlock(bytes, pos)) {
    if (block->type == "CERTIFICATE") out.push_back({block->start, block->end, std::move(block->bytes)});
    pos = block->end;
  }
  return out;
}

BundleEdit appendBlock(const Certificate& cert, std::string pem) {
  return [der = cert.DER(), pem = std::move(pem)](
             std::string_view bytes, const std::vector<BundleBlock>& blocks) -> std::optional<std::string> {
    if (std::any_of(blocks.begin(), blocks.end(), [&](const BundleBlock& b) { return b.der == der; })) {
      return std::nullopt;
    }
    std::string out(bytes);
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += pem;
    return out;
  };
}

BundleEdit cutBlocks(std::string der) {
  return [der = std::move(der)](std::string_view bytes,
                                const std::vector<BundleBlock>& blocks) -> std::optional<std::string> {
    std::string out;
    size_t kept = 0;
    bool cut = false;
    for (const auto& b : blocks) {
      if (b.der != der) continue;
      out.append(bytes.substr(kept, b.start - kept));
      kept = b.end;
      cut = true;
    }
    if (!cut) return std::nullopt;
    out.append(bytes.substr(kept));
    return out;
  };
}

base::Error Store::checkBundle(const RootDir& h) const {
  auto st = h.Lstat(rel(kBundle));
  if (!st.ok()) return isNotExist(st.error()) ? base::Error() : st.error();
  if (S_ISLNK(st->st_mode)) {
    return base::Fail(
        "{} is a symbolic link, which a package owns; it is not edited, so nothing is changed", Bundle());
  }
  if (!S_ISREG(st->st_mode)) {
    return base::Fail("{} is not a regular file; it is not edited, so nothing is changed", Bundle());
  }
  return {};
}

base::Result<bool> Store::editBundle(const RootDir& h, const BundleEdit& edit, Undo& undo) const {
  if (auto err = checkBundle(h)) return err;
  const std::string path = rel(kBundle);
  auto st = h.Lstat(path);
  // There is nothing to edit, and the bundle is never created here.
  if (!st.ok()) return isNotExist(st.error()) ? base::Result<bool>(false) : base::Result<bool>(st.error());
  auto bytes = readFile(h, path);
  if (!bytes.ok()) return bytes.error();
  auto next = edit(*bytes, bundleBlocks(*bytes));
  if (!next) return false;
  mode_t mode = st->st_mode & 07777;
  // The first rewrite of a change keeps what it found, so the rollback can
  // put back the bundle as it was even after a second edit.
  if (!undo.bundleSaved()) {
    if (auto err = undo.saveBundle(h, std::move(*bytes), mode)) return err;
  }
  if (auto err = writeFile(h, path, *next, mode)) return err;
  return true;
}

}  // namespace truststore
