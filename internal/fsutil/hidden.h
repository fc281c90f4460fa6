// Hidden names this program makes beside what it writes, and the one rule
// for which of them a crash left behind.
//
// Every temporary file of the one writer (write.h) and every working
// directory built whole and then renamed into place is a hidden sibling of
// its target whose name carries its maker's process id and a token
// (".cert.pem.tmp-812-3", ".shop.new-812-9f3a61c0"). Such a name is left
// over when its maker is gone:
//   - no process runs with the id it carries; or
//   - it carries this process's own id, was last changed before this
//     process started, and this process holds no name with its token: an
//     earlier process that had the same id made it (after a reboot the
//     agent often gets the id it had before).
// A name whose maker still runs is its maker's, whatever it looks like now.
// Settle removes exactly the left-over names, and only of the forms and for
// the targets its caller names: the directories the agent writes into are
// often shared with other programs, whose hidden files are none of its
// business.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

struct stat;

namespace fsutil {

// How one kind of hidden name is formed around its maker's id and a token.
class HiddenForm {
 public:
  // "." + target + mark + pid + "-" + token: ".cert.pem.tmp-812-3".
  static HiddenForm Marked(std::string_view mark);
  // prefix + pid + "-" + token, whatever the target: ".sync-812-3".
  static HiddenForm Prefixed(std::string_view prefix);
  // "." + target + "." + pid + "." + attempt + ".tmp", the attempt 0 to 99:
  // ".rc.conf.812.0.tmp".
  static HiddenForm Dotted();

  // The same form, where a name this program made before its names carried
  // a process id also counts as left (nothing of this version works on it):
  // a marked name with anything else after the mark, a prefixed one with
  // digits alone after the prefix.
  HiddenForm WithEarlierNames() const;

  // Whether names are numbered by attempts (0 to 99) rather than tokens.
  bool Attempts() const { return kind_ == Kind::kDotted; }

  // The name for target made by process pid with token.
  std::string Name(std::string_view target, int64_t pid, std::string_view token) const;

  struct Parts {
    std::string target;  // "" for a prefixed form
    int64_t pid = 0;     // 0: an earlier name without a process id
    std::string token;
  };
  // The parts of a name of this form; nullopt for any other name.
  std::optional<Parts> Parse(std::string_view name) const;

 private:
  enum class Kind { kMarked, kPrefixed, kDotted };
  enum class Earlier { kNone, kAnything, kDigits };
  HiddenForm(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  Earlier earlier_ = Earlier::kNone;
};

// A token that no name made by this process carried before: a decimal
// count from 1, shared by every writer and thread.
std::string NewToken();

// This process is working on a name with this token: until Release, a name
// of this process's id and token is not left over. Counted: each Hold is
// undone by one Release.
void Hold(std::string_view token);
void Release(std::string_view token);

// Whether a process with this id runs, another user's included. An id the
// system cannot hold is no process. Nothing is sent to the process.
bool ProcessRuns(int64_t pid);

// Whether the maker of a parsed hidden name is gone (see above). st is the
// name's status (not following a link); without it a name of this
// process's own id is never taken for left, as its age cannot be told.
bool MakerGone(const HiddenForm::Parts& parts, const struct stat* st = nullptr);

// Whether name is of this form and its maker is gone.
bool Left(const HiddenForm& form, std::string_view name, const struct stat* st = nullptr);

// From now on this process counts as started now, so the names of its id
// made so far are an earlier process's: for tests, which play the next
// start in the process that made the leftovers.
void TreatAsRestarted();

// One kind of hidden name a directory may hold of this program's making.
struct SettleRule {
  HiddenForm form;
  // The targets whose hidden names are this program's there; unset for
  // every target.
  std::function<bool(std::string_view target)> targets;
  // The names are working directories, removed with all they hold;
  // otherwise they are files, and only regular files are removed.
  bool dirs = false;
};

// Removes from dir every name of the rules whose maker is gone, and flushes
// the directory when it removed one. A missing dir holds nothing. Every
// leftover is tried; the first failure is returned. *removed, when given,
// is set when a name was removed.
base::Error Settle(const std::string& dir, const std::vector<SettleRule>& rules, bool* removed = nullptr);

// The same in an open directory; shown is its path as the rest of the
// program names it, announced with each removal and used in messages.
base::Error SettleAt(int dir, const std::string& shown, const std::vector<SettleRule>& rules,
                     bool* removed = nullptr);

}  // namespace fsutil
