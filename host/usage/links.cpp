/*
 * Asks the kernel for a bridge's members and a VLAN's parent through ioctls, and turns the
 * fixed-size records it writes back into names. Members and Parent both take the mutex, make sure
 * the socket is open, put the interface's name into a request record and run the ioctl. Names in
 * the replies go through fieldName, so a field without a NUL becomes an error. The socket and the
 * reply buffer outlive a call and are touched only under the mutex.
 */
#include "host/usage/links.h"

#include <cstring>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/kernelio/kernelio.h"

namespace usage {

base::Error setName(std::string_view name, char (&field)[kIfNameSize]) {
  // The size test is >= because a NUL must follow the name: 15 bytes fit, 16 do not.
  if (name.empty() || name.size() >= kIfNameSize) {
    return base::Error::New(fmt::format("{} is not an interface's name", base::QuoteN(name, 40)));
  }
  std::memset(field, 0, kIfNameSize);
  std::memcpy(field, name.data(), name.size());
  return {};
}

base::Result<std::string_view> fieldName(std::string_view field) {
  const size_t end = field.find('\0');
  if (end == std::string_view::npos) {
    return base::Error::New(fmt::format("a name of {} bytes with no end", field.size()));
  }
  return field.substr(0, end);
}

base::Error decodeMembers(const std::string& bridge, std::string_view reply, std::vector<std::string>& dst,
                          const NameFn& name) {
  if (reply.size() % kIfbreqSize != 0) {
    return base::Error::New(fmt::format(
        "the member list of {} is malformed: the kernel's reply is {} bytes, which is not a whole "
        "number of {}-byte members",
        bridge, reply.size(), kIfbreqSize));
  }
  const size_t n = reply.size() / kIfbreqSize;
  const size_t keep = dst.size();
  for (size_t k = 0; k < n; ++k) {
    auto member = fieldName(reply.substr(k * kIfbreqSize, kIfNameSize));
    base::Error bad;
    if (!member) {
      bad = member.error();
    } else if (member->empty()) {
      bad = base::Error::New("no name");
    }
    // Cuts off what this call appended: a bad third record also takes back the first two, while
    // the caller's earlier entries stay.
    if (bad) {
      dst.resize(keep);
      return base::Fail("the member list of {} is malformed: member {} of {} has {}", bridge, k + 1, n,
                          base::Cause(bad));
    }
    dst.push_back(name(*member, -1));
  }
  return {};
}

// Called with mu_ held. fd_ is set only on success, so after a failed open the next call tries
// again.
base::Error socketLinks::openLocked() {
  if (fd_) return {};
  auto s = ops_.socket();
  if (!s) return base::Fail("socket: {}", base::Cause(s.error()));
  fd_ = std::move(*s);
  return {};
}

size_t socketLinks::bufferSize() const {
  std::lock_guard lock(mu_);
  return buf_.size();
}

base::Error socketLinks::Members(const std::string& bridge, std::vector<std::string>& dst,
                                 const NameFn& name) {
  std::lock_guard lock(mu_);
  if (auto err = openLocked()) return err;
  if (buf_.empty()) buf_.assign(kMemberBufStart, '\0');
  for (;;) {
    // Built anew each round, because the kernel overwrites len with what it wrote.
    ifbifconfRec conf{};
    conf.len = buf_.size() > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(buf_.size());
    conf.buf = reinterpret_cast<uintptr_t>(buf_.data());
    ifdrvRec drv{};
    if (auto err = setName(bridge, drv.name)) return err;
    drv.cmd = kBrdgGifs;
    drv.len = sizeof conf;
    drv.data = reinterpret_cast<uintptr_t>(&conf);
    if (auto err = ops_.ioctl(fd_.get(), kernelio::kSIOCGDRVSPEC, &drv)) {
      return base::Fail("ioctl SIOCGDRVSPEC(BRDGGIFS) on {}: {}", bridge, base::Cause(err));
    }
    // Without this test a length beyond the buffer would be taken for a full buffer and start
    // another round.
    if (conf.len > buf_.size()) {
      return base::Error::New(
          fmt::format("ioctl SIOCGDRVSPEC(BRDGGIFS) on {}: the kernel says it wrote {} bytes into {}", bridge,
                      conf.len, buf_.size()));
    }
    // Only a reply shorter than the buffer is known to be complete. decodeMembers runs name with
    // mu_ held, so name must not call back into this object.
    if (conf.len < buf_.size())
      return decodeMembers(bridge, std::string_view(buf_).substr(0, conf.len), dst, name);
    // A full buffer may have cut the list short: ask again with more room.
    if (buf_.size() >= kMemberBufMax) {
      return base::Error::New(fmt::format("{} has more than {} members", bridge, kMaxMembers));
    }
    // Eight doublings take 1280 to exactly 327680, where the test above stops the loop.
    buf_.assign(buf_.size() * 2, '\0');
  }
}

base::Result<std::string> socketLinks::Parent(const std::string& vlan, const NameFn& name) {
  std::lock_guard lock(mu_);
  if (auto err = openLocked()) return err;
  vlanreqRec vr{};
  ifreqRec req{};
  if (auto err = setName(vlan, req.name)) return err;
  // The answer comes back in vr; req only carries its address.
  req.data = reinterpret_cast<uintptr_t>(&vr);
  if (auto err = ops_.ioctl(fd_.get(), kernelio::kSIOCGETVLAN, &req)) {
    return base::Fail("ioctl SIOCGETVLAN on {}: {}", vlan, base::Cause(err));
  }
  auto parent = fieldName(std::string_view(vr.parent, kIfNameSize));
  if (!parent) {
    return base::Fail("ioctl SIOCGETVLAN on {}: the parent in the kernel's reply: {}", vlan,
                        base::Cause(parent.error()));
  }
  // An empty field is a valid answer, so it is returned without going through name.
  if (parent->empty()) return std::string();
  return name(*parent, -1);
}

std::shared_ptr<socketLinks> NewSocketLinks(LinkOps ops) {
  return std::make_shared<socketLinks>(std::move(ops));
}

}  // namespace usage
