#include "testsupport/platform.h"

namespace testsupport {

// The product's own system: the agent's host root is "/", and packages
// (ports) install under /usr/local, beside the base system's programs.
const Platform& ThisPlatform() {
  static const Platform p{.name = "FreeBSD",
                          .agentOwnsMachine = true,
                          .programPlaces = {"/usr/local/bin", "/usr/local/sbin", "/bin", "/usr/bin", "/usr/sbin"}};
  return p;
}

}  // namespace testsupport
