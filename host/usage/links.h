// The two kernel questions the network total needs answered: which
// interfaces a bridge joins, and which interface a VLAN rides on. On FreeBSD
// they are asked with interface ioctls on one datagram socket; the records
// exchanged are written out here by hand in their amd64 layouts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/usage/reading.h"
#include "internal/base/error.h"
#include "internal/fsutil/fd.h"

namespace usage {

class Links {
 public:
  virtual ~Links() = default;
  // Appends the names of the bridge's member interfaces to dst. On an
  // error dst is left as it came in.
  virtual base::Error Members(const std::string& bridge, std::vector<std::string>& dst,
                              const NameFn& name) = 0;
  // The name of the VLAN's parent interface; empty when it has none.
  virtual base::Result<std::string> Parent(const std::string& vlan, const NameFn& name) = 0;
};

// Interface type numbers the sharing rules test.
inline constexpr uint8_t kIftL2VLAN = 135;
inline constexpr uint8_t kIftLAG = 161;
inline constexpr uint8_t kIftInfiniband = 199;
inline constexpr uint8_t kIftBridge = 209;

// The kernel's records, FreeBSD amd64. Interface names are 16-byte fields
// ending in NUL.
inline constexpr size_t kIfNameSize = 16;
inline constexpr uint64_t kBrdgGifs = 6;   // list a bridge's interfaces
inline constexpr size_t kIfbreqSize = 80;  // one member in the reply
inline constexpr size_t kMemberBufStart = 1280;
inline constexpr size_t kMemberBufMax = 327680;  // 4096 members
inline constexpr int kMaxMembers = 4096;

struct ifreqRec {
  char name[kIfNameSize];
  uint64_t data;  // the address of the request's own record
  char rest[8];
};
struct vlanreqRec {
  char parent[kIfNameSize];
  uint16_t tag;
  uint16_t proto;
};
struct ifdrvRec {
  char name[kIfNameSize];
  uint64_t cmd;
  uint64_t len;   // the argument's length
  uint64_t data;  // the argument's address
};
struct ifbifconfRec {
  uint32_t len;  // in: the buffer's size; out: the bytes written
  uint32_t pad;
  uint64_t buf;  // the buffer's address
};
static_assert(sizeof(ifreqRec) == 32 && sizeof(vlanreqRec) == 20 && sizeof(ifdrvRec) == 40 &&
              sizeof(ifbifconfRec) == 16);

// Puts name into a zeroed 16-byte field; a name must be 1 to 15 bytes.
base::Error setName(std::string_view name, char (&field)[kIfNameSize]);
// The name in a 16-byte field, up to its NUL.
base::Result<std::string_view> fieldName(std::string_view field);
// Appends the members named in the kernel's reply (80-byte records) to dst;
// on an error dst is left as it came in.
base::Error decodeMembers(const std::string& bridge, std::string_view reply, std::vector<std::string>& dst,
                          const NameFn& name);

// The system calls the socket links make, replaceable so that the logic
// around them can be exercised without a FreeBSD kernel.
struct LinkOps {
  std::function<base::Result<fsutil::Fd>()> socket;
  std::function<base::Error(int fd, unsigned long request, void* arg)> ioctl;
};

// Links answered by ioctls on one socket, opened on first use and kept;
// the member reply buffer is kept too and only ever grows (doubling, up to
// 4096 members). Safe for concurrent use.
class socketLinks final : public Links {
 public:
  explicit socketLinks(LinkOps ops) : ops_(std::move(ops)) {}

  base::Error Members(const std::string& bridge, std::vector<std::string>& dst, const NameFn& name) override;
  base::Result<std::string> Parent(const std::string& vlan, const NameFn& name) override;

  size_t bufferSize() const;

 private:
  base::Error openLocked();

  LinkOps ops_;
  mutable std::mutex mu_;
  fsutil::Fd fd_;
  std::string buf_;
};

// Links over the given system calls; FreeBSD's Default passes a local
// datagram socket and kernelio::PointerIoctl.
std::shared_ptr<socketLinks> NewSocketLinks(LinkOps ops);

}  // namespace usage
