// A share of the process's descriptor budget taken whole, for tests of
// what waits for a place.
#pragma once

#include <vector>

#include "internal/fdbudget/budget.h"

namespace fdbudget::testing {

// Every token u can take, taken until a fresh count leaves none free: the
// tokens taken here hold no descriptor, and a count, which sees that, gives
// the pool room for more. So no count made while they are held frees a
// place unless a descriptor is closed or a token given back.
std::vector<Token> SpendAll(Budget& b, Use u);

}  // namespace fdbudget::testing
