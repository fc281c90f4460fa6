// Which interfaces the network total leaves out because another listed
// interface already carries their traffic: a VLAN's frames pass through its
// parent, a bridge forwards what its members carry, and a link aggregation
// carries what its ports carry (the aggregate is left out, the ports stay).
#include <algorithm>

#include "host/usage/kernel.h"

namespace usage {

namespace {

// The first listed interface of exactly that name.
Interface* indexOf(std::vector<Interface>& list, std::string_view name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Interface& i) { return i.Name == name; });
  return it == list.end() ? nullptr : &*it;
}
const Interface* indexOf(const std::vector<Interface>& list, std::string_view name) {
  return indexOf(const_cast<std::vector<Interface>&>(list), name);
}

}  // namespace

base::Error Kernel::share(std::vector<Interface>& list) {
  for (auto& i : list) i.Shared = i.Type == kIftLAG || i.Type == kIftInfiniband;
  if (auto err = shareVLANs(list)) return err;
  return shareMembers(list);
}

base::Error Kernel::shareVLANs(std::vector<Interface>& list) {
  for (auto& i : list) {
    if (i.Type != kIftL2VLAN) continue;
    auto parent = links_->Parent(i.Name, name_);
    if (!parent) {
      return base::Fail(
          "the interface {} is on cannot be read, so which interfaces to total is not known: {}", i.Name,
          base::Cause(parent.error()));
    }
    // A VLAN whose parent is not on the list stays counted: nothing else
    // carries its traffic here.
    if (!parent->empty() && indexOf(list, *parent) != nullptr) i.Shared = true;
  }
  return {};
}

base::Error Kernel::shareMembers(std::vector<Interface>& list) {
  for (auto& i : list) {
    if (i.Type != kIftBridge) continue;
    members_.clear();
    if (auto err = links_->Members(i.Name, members_, name_)) {
      return base::Fail("the members of {} cannot be read, so which interfaces to total is not known: {}",
                          i.Name, base::Cause(err));
    }
    i.Shared = joinsOnlyVLANs(list);
    markMembers(list);
  }
  return {};
}

// A bridge that joins only VLANs already counted on their parents carries
// nothing the total lacks.
bool Kernel::joinsOnlyVLANs(const std::vector<Interface>& list) const {
  if (members_.empty()) return false;
  return std::all_of(members_.begin(), members_.end(), [&](const std::string& m) {
    const Interface* in = indexOf(list, m);
    return in != nullptr && in->Type == kIftL2VLAN && in->Shared;
  });
}

void Kernel::markMembers(std::vector<Interface>& list) const {
  for (const auto& m : members_) {
    if (Interface* in = indexOf(list, m)) in->Shared = true;
  }
}

}  // namespace usage
