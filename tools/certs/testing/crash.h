// Crash sweeps of the certificate tools: an operation is run in a child
// process killed at each of its file-system changes in turn, and after each
// kill the next start is played (the tools opened again, one ensure) and
// the invariants every crash must keep are checked. The checker is shared
// by every sweep, so each operation is held to the same promises.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "testsupport/tempdir.h"
#include "tools/certs/testing/table.h"

namespace tools::certs::testing {

class CrashBench {
 public:
  // The tools over a fake root with an ACME index directory; nothing made.
  CrashBench();

  Fixture f;

  // Brings the machine to the usual start of a sweep: the authority made
  // with its two service certificates, an entry it issued ("app"), an
  // imported one ("ext"), an ACME one ("shop") with its index, and the
  // revocation lists published with one revocation.
  void Populate();

  // Keeps an ACME entry under name for names, from the fixture's test
  // authority (an ACME provider stands in), without the index.
  void AddACME(const std::string& name, const std::vector<std::string>& names);

  // The ACME index (may be empty when ACME is not set up).
  std::string liveDir() const;

  // Remembers the machine as it stands as the start of every crash run.
  void Save();

  // Runs op killed at each change, puts the start back before each run,
  // and checks the invariants after each. Gives the crash points visited.
  int Sweep(const std::function<base::Error()>& op);

  // The tool call as an operation of a sweep: its error, if any.
  std::function<base::Error()> Tool(const std::string& tool, const std::string& args);

  // The invariants after a crash (or a finished run): the next start and
  // one ensure, then what must hold, then a rollover and what must still
  // hold. Failures are reported as test failures naming where.
  void Check(const std::string& where);

 private:
  // Puts the saved start back.
  void reset();
  // What must hold of the store, cert.list and the lists, at this moment.
  void checkState(const std::string& where);
  void checkNoLeftovers(const std::string& where);
  void checkEntries(const std::string& where);
  void checkLists(const std::string& where);
  void checkIndex(const std::string& where);

  testsupport::TempDir saveDir_;
  std::string saved_;
  // Every revocation list served so far in the current run, by number.
  std::map<int64_t, std::string> lists_;
};

}  // namespace tools::certs::testing
