// What the test library counts, read by tests through fakepkg_counters. A
// test proves with these that every database it opened was closed, every
// lock released, every iterator and package record freed, and that the
// callers passed the values the library expects.
#pragma once

#include <cstdint>

struct FakepkgCounters {
  int64_t dbs_open;           // databases open now
  int64_t max_dbs_open;       // the most open at once
  int64_t opens;              // databases opened in all
  int64_t locks_held;         // read locks held now
  int64_t iterators_open;     // iterators not yet freed
  int64_t packages_open;      // package records not yet freed
  int64_t init_calls;         // pkg_init
  int64_t initialized_calls;  // pkg_initialized
  int64_t overlaps;           // calls that began while another was running
  int64_t misuse;             // calls with values the library does not expect
};

extern "C" {
// Fills *out; the texts of the last misuse, or "" when there was none.
using fakepkg_counters_fn = void (*)(FakepkgCounters* out);
using fakepkg_last_misuse_fn = const char* (*)();
}
