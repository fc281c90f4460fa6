// The fleet term fence's file as start-up reads it, then opened as the
// fence and written back by a newer claim.
#include <cstdint>
#include <string>

#include "fleet/fence.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::WriteScratch("fleet-term.json", "");
  fuzz::WriteScratch("fleet-term.json", fuzz::Text(data, size));
  auto read = fleet::readFenceFile(path);
  if (!read) return 0;
  auto fence = fleet::OpenTermFence(path);
  fuzz::Check(static_cast<bool>(fence), "a fence file that reads also opens");
  fuzz::Check((*fence)->State() == read->state, "the opened fence holds the state read");
  if (read->state.term < UINT64_MAX) {
    fleet::FleetClaim claim;
    claim.Present = true;
    claim.Master = "master-b";
    claim.Term = read->state.term + 1;
    fuzz::Check(!(*fence)->Check(claim), "a newer term is taken");
    auto again = fleet::readFenceFile(path);
    fuzz::Check(again && again->state.term == claim.Term, "the newer term is on disk");
  }
  return 0;
}
