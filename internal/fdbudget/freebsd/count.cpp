#include "internal/fdbudget/budget.h"

namespace fdbudget {

// poll(2) reports POLLNVAL for a number that is no open descriptor.
size_t OpenDescriptors(size_t limit) { return OpenDescriptorsPolled(limit); }

}  // namespace fdbudget
