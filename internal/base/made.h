// What a call that changes something made, and what could not be done after
// it. One record carries it from the store that made the change, through
// the layers above, to the reply, the journal line, the log and the jobs'
// lines: no layer turns it into text and back, so a warning keeps its id and
// its error (Is, Errno) all the way up.
//
// The rule it serves: a call answers an error only where nothing was
// changed (Unchanged says so); once its own change is made it answers its
// normal reply, and what failed after that point (a flush, a later step)
// rides along as a warning that names what finishes it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/warnings.h"

namespace base {

// Wrapped by every error that stands for a change already made whose flush
// to disk failed after it (fsutil::MadeButUnflushed builds it).
extern const Error ErrUnflushed;

// One thing that could not be done after a change was made: its id in the
// table of warnings.h, and the error whose text is the sentence (it names
// what failed and what finishes it).
struct Warning {
  WarningID ID;
  Error Err;

  const std::string& Text() const { return Err.Text(); }
};

struct Made {
  // What was made, in order, a short phrase each ("renewed svc1",
  // "published the revocation lists").
  std::vector<std::string> Changes;
  std::vector<Warning> Warnings;

  void Change(std::string what) { Changes.push_back(std::move(what)); }
  // Gives the warning; an absent err is none. A warning is of a change
  // made, so what err says of nothing having been changed (Unchanged's
  // words and its remedy, said of the step that failed) is left out of its
  // sentence, and ErrUnchanged out of what it wraps: the sentence's own
  // remedy is the one that holds.
  void Warn(WarningID id, Error err);

  // err as a step's result: absent stays absent; an error that stands for
  // a change made whose flush failed (ErrUnflushed) becomes an "unflushed"
  // warning and is absorbed; any other error is returned as it is, for the
  // caller to fail with (nothing made yet) or to warn of (after its change).
  [[nodiscard]] Error Keep(Error err);

  // Appends what other made and warned of, after this one's.
  void Merge(Made other);

  bool Empty() const { return Changes.empty() && Warnings.empty(); }
  // Whether a warning with this id was given.
  bool Warned(WarningID id) const;
  // The warnings' sentences joined by "; ", "" without any: the one text
  // of them for an edge that writes a line (a journal's detail, a log
  // line), where no layer reads them back.
  std::string WarningText() const;
};

// Said by every error of a call that changed nothing, so a caller knows the
// call can be repeated as it is.
extern const Error ErrUnchanged;

// err as the answer of a call that changed nothing: "<err>; nothing was
// changed", and where the disk is at fault (DiskFix) "; <fix> and repeat
// the call". Wraps err (Is, As and Errno still find what it wraps) and
// ErrUnchanged; one that says so already is returned as it is. For
// failures of a call that set out to change something; a refusal before
// anything was tried speaks for itself.
Error Unchanged(const Error& err);

// What must be put right before a step that failed with err can succeed
// when it is tried again: "free space on the disk" where the disk was full
// (ENOSPC, EDQUOT), "check the disk" where it failed to read or write
// (EIO), "" where err says nothing of the disk.
std::string_view DiskFix(const Error& err);

// A warning's remedy: finish (what finishes the step, "the next renewal
// tries it again"), after what DiskFix says of err when it says something
// ("check the disk, then the next renewal tries it again").
std::string Remedy(const Error& err, std::string_view finish);

}  // namespace base
