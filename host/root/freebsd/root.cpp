#include "host/root/root.h"

namespace hostroot {

// On the product's own system the layout is the machine's.
base::Result<std::string> Root() { return std::string("/"); }

}  // namespace hostroot
