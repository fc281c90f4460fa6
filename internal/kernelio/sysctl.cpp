/*
 * Extends a sysctl name in place, checking the whole append before writing any of it.
 */
#include "internal/kernelio/sysctl.h"

namespace kernelio {

int AppendToName(std::span<int, kCtlMaxName> mib, size_t& len, std::span<const int> extra) {
  // len is tested first so that the subtraction cannot wrap.
  if (len > mib.size() || extra.size() > mib.size() - len) return EINVAL;
  for (int v : extra) mib[len++] = v;
  return 0;
}

}  // namespace kernelio
