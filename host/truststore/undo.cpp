#include "host/truststore/ops.h"
#include "internal/fsutil/files.h"

namespace truststore {

base::Error Undo::setAsideTo(const RootDir& h, std::string_view path, std::string_view dir) {
  std::string aside = fsutil::Join(dir, std::string(kSetAsidePrefix) + fsutil::Base(path));
  if (auto err = h.Rename(rel(path), rel(aside))) return err;
  setAsides_.emplace_back(std::move(aside), std::string(path));
  return {};
}

base::Error Undo::setAside(const RootDir& h, std::string_view path) {
  return setAsideTo(h, path, fsutil::Dir(fsutil::Dir(path)));
}

void Undo::saveBundle(std::string bytes, mode_t mode) {
  bundleSaved_ = true;
  bundle_ = std::move(bytes);
  bundleMode_ = mode;
}

void Undo::rollback(const RootDir& h) {
  for (auto it = renames_.rbegin(); it != renames_.rend(); ++it)
    (void)h.Rename(rel(it->second), rel(it->first));
  for (auto it = setAsides_.rbegin(); it != setAsides_.rend(); ++it)
    (void)h.Rename(rel(it->first), rel(it->second));
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) (void)h.Unlink(rel(*it));
  if (bundleSaved_) (void)writeFile(h, rel(kBundle), bundle_, bundleMode_);
}

void Undo::commit(const RootDir& h) {
  for (const auto& [aside, former] : setAsides_) (void)h.Unlink(rel(aside));
}

}  // namespace truststore
