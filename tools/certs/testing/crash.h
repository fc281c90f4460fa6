// Crash sweeps of the certificate tools: an operation is run in a child
// process killed at each of its file-system changes in turn, and after each
// kill the next start is played (the tools opened again, one ensure) and
// the invariants every crash must keep are checked. The checker is shared
// by every sweep, so each operation is held to the same promises.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "host/svcrun/svcrun.h"
#include "internal/base/error.h"
#include "pki/cert.h"
#include "testsupport/crash.h"
#include "testsupport/tempdir.h"
#include "tools/certs/testing/table.h"

namespace tools::certs::testing {

class CrashBench {
 public:
  // The tools over a fake root with an ACME index directory; nothing made.
  CrashBench();

  Fixture f;
  // The roots ACME entries may chain to besides the fixture's test
  // authority (a real ACME server's, as pebble's), and the installation
  // authority's, which a fallback certificate comes from.
  std::vector<pki::Cert> acmeRoots;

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
  // Puts the saved start back, as before each run of a sweep.
  void Reset() { reset(); }

  // Runs op killed at each change, puts the start back before each run,
  // and checks the invariants after each. Gives the crash points visited.
  int Sweep(const std::function<base::Error()>& op);

  // Runs op killed at each change, puts the start back before each run,
  // and after each hands what the kill left to then (with where it was
  // killed), which plays what follows and checks it in place of Check.
  // Gives the crash points visited.
  int SweepThen(const std::function<base::Error()>& op, const std::function<void(const std::string& where)>& then);

  // Runs op killed at each change, each run and the next start it plays in
  // pid spaces of their own, so that the next start has the crashed run's
  // process id, or that id is another program's (how). After each kill:
  // one start settles everything (no hidden copy is left, every entry is
  // listed), and op runs again and succeeds. Gives the crash points
  // visited, or an error Is(testsupport::ErrNoPidSpaces) where the system
  // gives no pid spaces.
  base::Result<int> SweepRestarted(const std::function<base::Error()>& op, testsupport::Restart how);

  // The tool call as an operation of a sweep: its error, if any.
  std::function<base::Error()> Tool(const std::string& tool, const std::string& args);

  // The flush points of a call: runs the tool from the saved start once
  // with each directory flush it makes failing in turn (the first, the
  // second, ... until a run makes fewer), then once with none failing.
  // After each run agree(n, reply) checks the reply against the disk (n:
  // the flush that failed, 0 for none), then CheckNextStart. Gives the
  // flush points visited.
  using Agreement = std::function<void(int n, const base::Result<boost::json::value>& reply)>;
  int FlushSweep(const std::string& tool, const std::string& args, const Agreement& agree);
  // The same for any operation (a job, a call after a change of the
  // machine): before each run prepare changes the saved start as the
  // operation needs, then run does the work with the flush failing and
  // check(n) compares what it answered with the disk.
  int FlushSweepOf(const std::function<void()>& prepare, const std::function<void()>& run,
                   const std::function<void(int n)>& check);

  // The same for any operation and either kind of flush: op runs from the
  // saved start with the nth flush of that kind failing (n from 1 until a
  // run makes fewer), then once with none; after each run check(n) (0 for
  // none) compares what op said with the disk. Then the next start: once
  // Serve was called, Check (the next start and the daily job), else
  // CheckNextStart. Gives the flush points visited.
  enum class Flushes { kDirectories, kFiles };
  int FlushSweepKind(const std::function<void()>& op, const std::function<void(int n)>& check, Flushes kind);

  // The next start after a run and what must hold right after it: the
  // agent settles every store (and nothing else runs), every entry is
  // listed, nothing half-made is left, the authority opens, every entry is
  // whole and the served lists read back.
  void CheckNextStart(const std::string& where);

  // Names an entry the swept operation may remove, so it may be missing
  // after a crash.
  void MayGo(const std::string& name) { mayGo_.insert(name); }

  // Puts services in front of the service certificates, played by a
  // stand-in service(8) under the root (the real one is never run): nginx
  // serves quorvane-web's, the relay agent quorvane-agents'; each notes what
  // it loaded at its last reload or restart. nginx's configuration test
  // fails when configtestFails. Then renames the host, so the next daily
  // job renews both. From then on each check after a crash runs the daily
  // job after the next start, not an ensure, and checks that every reload
  // owed was done or its previous certificate is back.
  void Serve(bool configtestFails);
  // After Serve: nginx serves the store entry's certificate as well (an
  // ACME one, say), and each check after a crash holds it to the entry too.
  void ServeAlso(const std::string& entry);
  // The stand-in service(8) once Serve was called, for the tools' deps.
  std::shared_ptr<svcrun::Program> Services() const { return services_; }

  // The daily job as an operation of a sweep: its error when the engine
  // itself failed.
  std::function<base::Error()> Daily();
  // The daily job once Serve was called: its exit code, and *out its lines.
  int RunDaily(std::string* out);

  // The invariants after a crash (or a finished run): the next start (what
  // the agent settles before it registers a tool, and no other call) and
  // what must hold then; then one ensure and what must hold, then a
  // rollover and what must still hold (or, once Serve was called, the daily
  // job and what its reloads must leave). Failures are reported as test
  // failures naming where.
  void Check(const std::string& where);

 private:
  // Puts the saved start back.
  void reset();
  // What must hold of the store, cert.list and the lists, at this moment.
  void checkState(const std::string& where);
  // Records of reloads owed may stay after a start, never after a renewal.
  void checkNoLeftovers(const std::string& where, bool owedAllowed = false);
  // Right after the next start: nothing hidden but records of reloads
  // owed, and every entry listed.
  void checkRestarted(const std::string& where);
  // After the daily job: each service serves the files on disk.
  void checkServed(const std::string& where);
  // Writes the stand-in service(8) for what nginx and the relay serve.
  void writeServices();
  void checkEntries(const std::string& where);
  void checkLists(const std::string& where);
  void checkIndex(const std::string& where);

  std::set<std::string> mayGo_;
  bool serving_ = false;
  bool configtestFails_ = false;
  // The entries nginx serves beyond quorvane-web.
  std::vector<std::string> alsoServed_;
  std::shared_ptr<svcrun::Program> services_;
  testsupport::TempDir saveDir_;
  std::string saved_;
  // Every revocation list served so far in the current run, by number.
  std::map<int64_t, std::string> lists_;
};

}  // namespace tools::certs::testing
