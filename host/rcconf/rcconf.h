// rc.conf-style files (/etc/defaults/rc.conf, /etc/rc.conf, rc.conf.local,
// a service's own file in rc.conf.d) as a line-preserving model. The model
// never runs shell: it finds the simple NAME=value assignments, tells
// whether rc would read each value exactly as written (a literal) or whether
// the shell computes it, and changes one variable by rewriting a single line
// so that everything else in the file comes back byte for byte. The same
// parser reads the declarations of rc.d scripts.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/made.h"

namespace rcconf {

// The most bytes of a file this reads (and parses).
inline constexpr size_t kMaxBytes = 1048576;

// What a variable is set to.
struct Value {
  std::string Text{};    // as written, without its quotes; escapes left as they are
  bool Literal = false;  // rc reads Text exactly as written
  int Line = 0;          // the line the assignment begins on, counted from 1
};

// How rc reads a yes/no setting.
enum class Answer { kNeither, kYes, kNo };

// "yes", "true", "on", "1" (any letter case) are yes; "no", "false", "off",
// "0" are no; anything else, blanks around a word included, is neither.
Answer YesNo(std::string_view text);

// One or more letters, digits and underscores, not beginning with a digit.
bool ValidName(std::string_view name);

// Wrapped by the refusal to set a variable whose value the shell computes.
extern const base::Error ErrComputed;

class File;

// Parses a file's bytes. Refuses more than kMaxBytes and any NUL byte.
base::Result<File> Parse(std::string_view text);

class File {
 public:
  // The value of the last assignment of name, if any (names compare exactly).
  std::optional<Value> Lookup(std::string_view name) const;
  // Every assignment of name, in file order.
  std::vector<Value> All(std::string_view name) const;
  // Whether the file holds anything but blank lines, comments and the starts
  // of assignments, or a quote that is never closed.
  bool HasLogic() const { return logic_; }

  // Sets name to value by rewriting the line of its last assignment as
  // NAME="value" (keeping the line's indent and what follows the value), or
  // by appending such a line. Refuses, changing nothing, a bad name, a value
  // of other than letters, digits, blanks and "_./:@%+,-", a last assignment
  // the shell computes, and an append after an unclosed quote.
  base::Error Set(std::string_view name, std::string_view value);

  // The file's text: the lines joined with line feeds, one more at the end
  // when the text ended with one.
  std::string Bytes() const;

 private:
  struct assignment {
    std::string name;
    Value value;
    size_t first = 0;    // index of the line it begins on
    std::string indent;  // blanks and tabs before the name
    std::string tail;    // what follows the value on its line; empty for a value over lines
  };

  friend base::Result<File> Parse(std::string_view text);
  size_t scan(size_t i);
  size_t quoted(size_t i, size_t valueAt, assignment& a);

  std::vector<std::string> lines_;
  bool final_ = false;  // the text ended with a line feed
  std::vector<assignment> assigns_;
  bool logic_ = false;
  bool open_ = false;  // the text ends inside a quoted value
};

// Reads a file for looking only; a missing file is an empty one and symbolic
// links are followed. Errors name the path.
base::Result<File> Load(const std::string& path);

// An edit of a parsed file; its error stops the update before anything is
// written.
using Edit = std::function<base::Error(File&)>;

// The one way the agent changes such a file: reads it through a handle on
// its directory (a symbolic link in its place is refused), edits it in
// memory, and when the bytes differ replaces it atomically, keeping its
// owner and permission bits, unless someone else changed or removed it
// meanwhile. A missing file is edited as an empty one and created (0644)
// when the edit adds anything. Updates of every file are serialised within
// the process.
//
// Gives whether the file was replaced. An error means the file is as it
// was; one of the write itself (its temporary, the rename) says nothing
// was changed (base::Unchanged). Once the rename is made the update stands:
// a failed flush of the directory after it is an "unflushed" warning in
// made.
base::Result<bool> Update(const std::string& path, const Edit& edit, base::Made& made);

// Settles what an update cut short by a crash can leave beside path: its
// temporary files (".<base>.<pid>.<stamp>.<attempt>.tmp"), written partly
// or whole and never renamed. The file itself is always whole, since only a
// rename replaces it. Which temporaries are leftovers is the one rule of
// fsutil/hidden.h: one whose maker still runs belongs to an update under
// way in another agent and is kept; one whose maker is gone (no process has
// its id, or the one that has it started at another time) is a leftover.
// Every leftover is tried; the first failure is returned.
base::Error Settle(const std::string& path);

// The same for every file of a directory of per-service settings files.
base::Error SettleDir(const std::string& dir);

}  // namespace rcconf
