// The flush points of one changing call, swept: the call is made once with
// no flush failing, to count its flushes, then once for each of them with
// that one failing (every directory flush in turn, then every file flush),
// each time from the same start. After each call the answer is held to what
// every changing tool promises, the same checks for every tool: an error
// only where nothing was changed, and saying so; otherwise the change is on
// disk, and a flush that failed after it is told as an "unflushed" warning
// (or, in a call of several steps, as the warning of the step it stopped).
// The journal line the call wrote says the same as the answer. Then the
// next start is played and every store must be whole.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/error.h"

namespace tools::testing {

// A call's answer as its caller takes it: the reply, or the error.
using Answer = base::Result<boost::json::value>;

struct FlushCall {
  // Puts the start of every run back (the ground laid once, as it was).
  std::function<void()> reset;
  // The call, made as a caller makes it.
  std::function<Answer()> call;
  // Whether the call's change is on disk.
  std::function<bool()> made;
  // Plays the next start and checks that every store is whole; failures are
  // the test's, naming where.
  std::function<void(const std::string& where)> nextStart;
  // What an error says of the machine: the call changed nothing here.
  std::string unchanged = "nothing was changed";
  // Where a tool answers a batch, the failure of the item swept is in the
  // normal reply: its text, or nullopt when the item was done.
  std::function<std::optional<std::string>(const boost::json::value& reply)> failedItem = {};
  // Whether an error carries its kind (base::ErrUnchanged): a job's
  // printed lines carry none, and are judged by their text alone.
  bool kinds = true;
  // Whether a normal reply tells of a flush that failed after the change;
  // by default, an "unflushed" warning among its top-level warnings.
  std::function<bool(const boost::json::value& reply)> tellsUnflushed = {};
  // What a repeat once the change is made answers: a text its error holds
  // ("" when the repeat is not checked).
  std::string again = {};
  // A call of several steps: the ids of the warnings it answers when a step
  // after its change could not be done. A flush failing in such a step stops
  // it, and the reply names that step rather than an "unflushed" change.
  std::vector<std::string> laterSteps = {};
  // The journal lines written since reset ("... tool=T target=... outcome=O
  // ... detail=<quoted>", among whatever else the log holds), for a tool
  // that journals its calls; absent for one that does not (a job). The one
  // line the call wrote must say what its answer says: "failed" with the
  // error's text; "done" with, as its detail, what could not be done after
  // the change, and nothing when all was done.
  std::function<std::vector<std::string>()> journal = {};
  // A call's own checks of each answer, beside the ones above, given what
  // the flush that failed was of (fsutil::testing::FailedFlush; "" with
  // none failing).
  std::function<void(const Answer& answer, const std::string& failedFlush)> alsoHolds = {};
};

// What a sweep met: the flushes counted with none failing, and how the
// runs with one failing answered.
struct FlushPoints {
  int dirFlushes = 0, fileFlushes = 0;
  int failed = 0;  // answered an error (nothing changed)
  int warned = 0;  // answered the change with an "unflushed" warning
};

// Sweeps every flush point of c.call as above. Assertion failures are the
// running test's, each under a trace naming the flush that failed.
FlushPoints SweepFlushes(const FlushCall& c);

// A reply's top-level warnings: each id and message.
std::vector<std::pair<std::string, std::string>> Warnings(const boost::json::value& reply);
// The ids of a reply's top-level warnings.
std::vector<std::string> WarningIDs(const boost::json::value& reply);

}  // namespace tools::testing
