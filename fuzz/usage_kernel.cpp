// The decoders of the FreeBSD kernel's usage records: processor ticks
// (kern.cp_time), load (vm.loadavg), a swap device (vm.swap_info), a plain
// number, the interface list (NET_RT_IFLIST), the device statistics table
// (kern.devstat.all) and a bridge's member list. The first input byte picks
// the decoder, the rest is the kernel's answer.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "host/usage/decode.h"
#include "host/usage/links.h"

namespace {

// Names are kept as the recorder keeps them: one stored string per call,
// good until the next.
const std::string& nameOf(std::string_view bytes, int64_t unit) {
  static std::string stored;
  stored.assign(bytes);
  if (unit >= 0) stored += std::to_string(unit);
  return stored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view raw = fuzz::Text(data + 1, size - 1);
  usage::NameFn name = nameOf;
  switch (data[0] % 7) {
    case 0: {
      usage::CPUTicks t;
      (void)usage::decodeCPTime(raw, t);
      break;
    }
    case 1: {
      std::array<double, 3> loads{};
      (void)usage::decodeLoadavg(raw, loads);
      break;
    }
    case 2:
      (void)usage::decodeSwapDevice(raw);
      break;
    case 3:
      (void)usage::decodeUnsigned(raw);
      break;
    case 4: {
      std::vector<usage::Interface> list;
      auto r = usage::decodeIfList(raw, list, name);
      fuzz::Check(list.size() <= usage::kMaxListed, "at most the listing cap of interfaces");
      (void)r;
      break;
    }
    case 5: {
      std::vector<usage::Device> list;
      auto r = usage::decodeDevstat(raw, list, name);
      fuzz::Check(list.size() <= usage::kMaxListed, "at most the listing cap of devices");
      (void)r;
      break;
    }
    default: {
      std::vector<std::string> members{"kept"};
      if (usage::decodeMembers("bridge0", raw, members, name)) {
        fuzz::Check(members.size() == 1, "a refused member list leaves the list as it came");
      }
      break;
    }
  }
  return 0;
}
