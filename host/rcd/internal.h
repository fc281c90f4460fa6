// What the catalogue's files share and no caller sees: reading scripts and
// pidfiles through confined directory handles, what one script declares, and
// the rc.conf files of one call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "host/rcconf/rcconf.h"
#include "host/rcd/rcd.h"
#include "internal/base/error.h"
#include "internal/fsutil/fd.h"

namespace rcd {

// Limits: entries read from one script directory, bytes of a script and of
// a pidfile.
inline constexpr size_t kMaxEntries = 4096;
inline constexpr size_t kMaxScript = 262144;
inline constexpr size_t kMaxPidfile = 64;

// Marks an entry that is not a script.
extern const base::Error errNotScript;

struct regular {
  std::string bytes;
  struct stat st {};
};

// Opens a directory as the handle names are read through.
base::Result<fsutil::Fd> openDir(const std::string& dir);
// Reads name below dir (links followed only inside it, a named pipe never
// waited on), at most limit bytes; anything but a regular file is
// errNotScript.
base::Result<regular> readRegular(int dir, const std::string& name, size_t limit);
// readRegular of an rc.d script: a service name and an execute bit.
base::Result<regular> readScript(int dir, const std::string& name);
// Whether err marks an entry that is no script: not one, missing, or a link
// leading out of its directory. Such entries are skipped without a word.
bool notAScript(const base::Error& err);
// The names in the open directory d (dir, for messages) that keep accepts,
// "." and ".." left out, in the directory's order, through the one lister;
// more than kMaxEntries entries is an error.
base::Result<std::vector<std::string>> readNames(int d, const std::string& dir,
                                                 bool (*keep)(std::string_view));
// A directory of scripts as one listing read it: its names that are
// service names, sorted (none when it is missing), and the open directory
// the scripts are then read through.
struct scriptDir {
  std::vector<std::string> names;
  fsutil::Fd dir;

  int fd() const { return dir.get(); }
};
base::Result<scriptDir> scriptNames(const std::string& dir);

// What one script declares.
struct meta {
  std::string name;  // starts as the file name
  std::string description;
  std::string rcvar;
  std::string pidfile;
  std::optional<std::string> fallback;  // the script's own default for rcvar
  bool unreadable = false;
  std::vector<std::string> notes;

  void note(std::string n) { notes.push_back(std::move(n)); }
};

meta readMeta(const std::string& file, std::string_view bytes);

// Replaces ${name} and $name (not followed by a name character) by name;
// clean when no $, ` or \ is left.
std::string expand(std::string_view text, std::string_view name, bool& clean);

// The rc.conf files loaded during one call, each at most once.
struct confCache {
  struct entry {
    std::optional<rcconf::File> file;
    base::Error err;
  };
  std::map<std::string, entry> files;

  const entry& load(const std::string& path);
};

// A service as its script and the rc.conf files describe it: everything but
// whether its process runs, which only its pidfile tells, at the moment it
// is asked.
struct System::described {
  Service service;                 // Running and Pid not yet filled
  std::vector<std::string> notes;  // the script's and the enablement's
  std::string pidfile;             // cleaned; empty when there is none
};

// Every script as the files describe it, sorted by name; whole when every
// file was read (a failure to read one, unlike what a file says, may not
// recur and is not kept).
struct System::listing {
  std::vector<described> all;
  // Every pidfile a script names, sorted, once each, and them joined: the
  // key of what they hold.
  std::vector<std::string> pidfiles;
  std::string pidKey;
  bool whole = true;
  // Why the catalogue could not work when read (no script directory), and
  // then nothing else was read.
  base::Error unavailable;
};

// A script that was found: its directory and bytes.
struct System::found {
  std::string dir;
  std::string bytes;
};

// Joins notes as the Note of a service reads them.
std::string joinNotes(const std::vector<std::string>& notes);

}  // namespace rcd
