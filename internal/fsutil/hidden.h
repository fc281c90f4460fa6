// Hidden names this program makes beside what it writes, and the one rule
// for which of them a crash left behind.
//
// Every temporary file of the one writer (write.h), every working directory
// built whole and then renamed into place, and every record naming who is
// at work (the trust store's journal) carries its maker: the process id and
// a stamp of that process's start (internal/proc/start), then a token
// (".cert.pem.tmp-812-s1f0c2a9b7e44-3"). Such a name is left over when its
// maker is gone: no process has its id, or the process that has it now has
// another start. No clock is compared, so a step of the wall clock never
// makes a live maker look gone, and a process that got the id of a crashed
// one (after a reboot the agent often gets the id it had before, or another
// program gets it) never keeps its leftovers alive. One exception, on
// FreeBSD alone: a start there is known only as the time since the boot (no
// boot is named), so a process started after a reboot with the crashed
// one's id in the same microsecond since boot has its stamp, takes its
// leftovers for its own, and leaves them to the next start to settle.
//
// Names of the earlier form carry the id and a token alone
// (".cert.pem.tmp-812-3"). They are still recognised, and left over when no
// process has the id, or when the process that has it started after the
// name was last changed (the name's change time against the start on the
// wall clock): without the name's status, such a name of a running id is
// never taken for left.
//
// This process's names are judged the same way: a name carrying its id and
// its own stamp is its own, at work; one carrying its id with another stamp,
// or of the earlier form and older than this process, is an earlier
// process's. When a process's start cannot be read but its id runs, the
// maker counts as alive.
//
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

// Who made a hidden name or a record.
struct Maker {
  int64_t pid = 0;    // 0: a name made before names carried a process id
  std::string stamp;  // "": a name of the earlier form, without a stamp
  bool operator==(const Maker&) const = default;
};

// The one text of a maker, in every hidden name and record that carries
// one: the process id in decimal, "-" and the stamp of its start
// ("812-s1f0c2a9b7e44"); the id alone for a maker without a stamp.
std::string MakerText(const Maker& m);

// Reads exactly one maker text: an id of 1 to 10 digits without a leading
// zero, then "-" and a stamp, or nothing. nullopt for any other text.
std::optional<Maker> ParseMaker(std::string_view text);

// This process as a maker. Its stamp is empty when its own start cannot be
// read; its names then take the earlier form.
Maker Self();

// How one kind of hidden name is formed around its maker and a token.
class HiddenForm {
 public:
  // "." + target + mark + maker + "-" + token:
  // ".cert.pem.tmp-812-s1f0c2a9b7e44-3".
  static HiddenForm Marked(std::string_view mark);
  // prefix + maker + "-" + token, whatever the target: ".sync-812-s…-3".
  static HiddenForm Prefixed(std::string_view prefix);
  // "." + target + "." + maker + "." + attempt + ".tmp", the attempt 0 to
  // 99: ".rc.conf.812-s1f0c2a9b7e44.0.tmp". Names an earlier version made
  // with the maker's id and stamp apart (".rc.conf.812.s1f0c2a9b7e44.0.tmp")
  // are read too.
  static HiddenForm Dotted();

  // The same form, where a name this program made before its names carried
  // a process id also counts as left (nothing of this version works on it):
  // a marked name with anything else after the mark, a prefixed one with
  // digits alone after the prefix.
  HiddenForm WithEarlierNames() const;

  // Whether names are numbered by attempts (0 to 99) rather than tokens.
  bool Attempts() const { return kind_ == Kind::kDotted; }

  // The name for target made by this process with token.
  std::string Name(std::string_view target, std::string_view token) const;
  // The name for target made by maker: for tests, which play other makers.
  std::string NameBy(std::string_view target, const Maker& maker, std::string_view token) const;

  struct Parts {
    std::string target;  // "" for a prefixed form
    Maker maker;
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

// Which of forms reads name, where more than one may (a target can hold
// another form's mark: the entry "x.old-y" being added is ".x.old-y.new-…"):
// the one that reads a maker, and of those the one whose mark comes last
// (the longest target). nullopt when none reads it.
struct ParsedAmong {
  size_t form;  // its index in forms
  HiddenForm::Parts parts;
};
std::optional<ParsedAmong> ParseAmong(const std::vector<HiddenForm>& forms, std::string_view name);

// A token that no name made by this process carried before: a decimal
// count from 1, shared by every writer and thread.
std::string NewToken();

// Whether the maker is gone (see above). st is the status of the name or
// record it was read from (not following a link), which only names of the
// earlier form need.
bool MakerGone(const Maker& maker, const struct stat* st);

// What a leftover of a rule is.
enum class Leftover {
  kFile,  // a regular file, removed
  kDir,   // a working directory, removed with all it holds
  kLink,  // a symbolic link, removed (never followed)
};

// One kind of hidden name a directory may hold of this program's making.
struct SettleRule {
  HiddenForm form;
  // The targets whose hidden names are this program's there; unset for
  // every target.
  std::function<bool(std::string_view target)> targets;
  Leftover kind = Leftover::kFile;
  // What is done with a leftover instead of removing it: given the open
  // directory, the name, its path as shown and its parts.
  std::function<base::Error(int dir, const std::string& name, const std::string& path,
                            const HiddenForm::Parts& parts)>
      settle;
};

// Settles in dir every name of the rules whose maker is gone, and flushes
// the directory (FlushDir) when it changed one. A missing dir holds
// nothing. Every leftover is tried; the first failure is returned, a failed
// flush among them. *removed, when given, gets the path of each name
// removed.
base::Error Settle(const std::string& dir, const std::vector<SettleRule>& rules,
                   std::vector<std::string>* removed = nullptr);

// The same in an open directory; shown is its path as the rest of the
// program names it, announced with each removal and used in messages.
base::Error SettleAt(int dir, const std::string& shown, const std::vector<SettleRule>& rules,
                     std::vector<std::string>* removed = nullptr);

}  // namespace fsutil
