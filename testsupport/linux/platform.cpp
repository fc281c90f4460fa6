#include "testsupport/platform.h"

namespace testsupport {

// Development and CI: Debian, where scripts/install-deps installs every
// outside program at the path scripts/programs.txt gives.
const Platform& ThisPlatform() {
  static const Platform p{.name = "Linux"};
  return p;
}

}  // namespace testsupport
