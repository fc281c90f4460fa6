// The trust store's change journal as the next start reads it: a journal
// read is within the bounds of one change (no mode bit past 0777, at most
// two created files, one directory's moves, names only in the store's
// directories), and written again it reads back as it was.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "host/truststore/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> dirs = truststore::JournalDirs("/usr/local");
  truststore::Journal j;
  if (!truststore::ParseJournal(fuzz::Text(data, size), dirs, j)) return 0;
  fuzz::Check((j.bundleMode & ~truststore::kJournalModeBits) == 0, "a bundle mode within the store's bits");
  size_t creates = 0, moves = 0, bundles = 0;
  for (const auto& e : j.entries) {
    creates += e.kind == "create";
    moves += e.kind == "aside" || e.kind == "rename";
    bundles += e.kind == "bundle";
  }
  fuzz::Check(creates <= truststore::kMaxJournalCreates && moves <= truststore::kMaxJournalMoves &&
                  bundles == (j.bundle ? 1u : 0u) && creates + moves + bundles == j.entries.size(),
              "no more steps than one change makes");
  truststore::Journal again;
  fuzz::Check(truststore::ParseJournal(truststore::FormatJournal(j), dirs, again) && again == j,
              "a journal written again reads back as it was");
  return 0;
}
