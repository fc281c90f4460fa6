#include "host/root/system.h"

namespace hostroot {

// On the product's own system the layout is the machine's.
base::Result<std::string> SystemRoot() { return std::string("/"); }

}  // namespace hostroot
