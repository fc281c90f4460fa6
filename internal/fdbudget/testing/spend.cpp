/*
 * Takes tokens for one use until none is free, recounts, and repeats while that frees more.
 */
#include "internal/fdbudget/testing/spend.h"

namespace fdbudget::testing {

std::vector<Token> SpendAll(Budget& b, Use u) {
  std::vector<Token> all;
  do {
    for (auto t = b.Take(u); t; t = b.Take(u)) all.push_back(std::move(t));
    b.Recount();
  } while (b.Free(u) > 0);
  return all;
}

}  // namespace fdbudget::testing
