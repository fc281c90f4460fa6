// The Linux stand-in for the bridge and VLAN questions: a bridge's members
// are the entries of /sys/class/net/<bridge>/brif, a VLAN's parent is the
// interface its lower_<name> link in /sys/class/net/<vlan> names.
#include <algorithm>
#include <cerrno>

#include "host/usage/linux/standin.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"

namespace usage {

namespace {

base::Result<std::vector<std::string>> entries(const std::string& dir) {
  auto out = fsutil::List(dir);
  if (!out) return out.error();
  std::sort(out->begin(), out->end());  // Linux keeps no order of its own here
  return out;
}

class sysfsLinks final : public Links {
 public:
  base::Error Members(const std::string& bridge, std::vector<std::string>& dst, const NameFn& name) override {
    char field[kIfNameSize];
    if (auto err = setName(bridge, field)) return err;
    auto list = entries("/sys/class/net/" + bridge + "/brif");
    if (!list) return list.error();
    for (const auto& m : *list) dst.push_back(name(m, -1));
    return {};
  }

  base::Result<std::string> Parent(const std::string& vlan, const NameFn& name) override {
    char field[kIfNameSize];
    if (auto err = setName(vlan, field)) return err;
    auto list = entries("/sys/class/net/" + vlan);
    if (!list) return list.error();
    for (const auto& e : *list) {
      if (e.starts_with("lower_") && e.size() > 6) return name(std::string_view(e).substr(6), -1);
    }
    return std::string();
  }
};

}  // namespace

std::shared_ptr<Links> NewSysfsLinks() { return std::make_shared<sysfsLinks>(); }

}  // namespace usage
