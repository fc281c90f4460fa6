// The host's rc.d services, read from the scripts and rc.conf files as text:
// which scripts exist, what each declares (name, description, enable
// variable, pidfile), whether rc.conf enables it and from which file, and
// whether its process runs. Nothing is run; enabling and disabling is the
// one operation that writes. A listing's reading of the scripts and rc.conf
// files is kept while none of them changes, so a call that finds them as
// they were parses nothing; whether each process runs is asked every time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/rcd/names.h"
#include "host/root/dir.h"
#include "internal/base/error.h"
#include "internal/base/made.h"
#include "internal/fsutil/fd.h"
#include "internal/jsonio/describe.h"

namespace fsutil {
template <class T>
class Kept;
class Watched;
}  // namespace fsutil

namespace rcd {

// Where rc keeps things.
struct Layout {
  std::vector<std::string> ScriptDirs;  // rc.d script directories, in search order
  std::string Defaults;                 // the defaults file rc reads first
  std::vector<std::string> ConfFiles;   // rc.conf files in reading order; the first takes new settings
  std::vector<std::string> ConfDirs;    // per-service settings directories
};

// FreeBSD's layout, as paths on the machine itself.
Layout FreeBSD();

// One service as the tools report it.
struct Service {
  std::string Name{};         // the script's file name: what service(8) is called with
  std::string Path{};         // the script's directory joined with its file name
  std::string ScriptName{};   // the name the script declares, else the file name
  std::string Description{};  // the script's desc; empty when it has none or computes it
  std::string Rcvar{};        // the enable variable; empty when it declares none or computes it
  bool Enabled = false;       // whether rc would start it at boot, as far as can be read
  std::string EnabledFrom{};  // the file that decided, "script default", "no rcvar", or empty
  std::string Running{};      // "yes", "no" or "unknown"
  std::string Pidfile{};      // the pidfile the script declares, or empty
  int64_t Pid = 0;            // the running process when Running is "yes"
  std::string Protected{};    // filled by the control tools with the guard's class
  std::string Note{};         // what could not be read or evaluated, sentences joined by "; "

  bool operator==(const Service&) const = default;

  static constexpr auto json_fields() {
    using S = Service;
    using jsonio::F;
    return std::tuple{F("name", &S::Name),
                      F("path", &S::Path),
                      F("script_name", &S::ScriptName),
                      F("description", &S::Description),
                      F("rcvar", &S::Rcvar),
                      F("enabled", &S::Enabled),
                      F("enabled_from", &S::EnabledFrom),
                      F("running", &S::Running),
                      F("pidfile", &S::Pidfile),
                      F("pid", &S::Pid),
                      F("protected", &S::Protected),
                      F("note", &S::Note)};
  }
};

// The outcome of enabling or disabling one service.
struct Change {
  std::string Rcvar{};   // the enable variable that was set
  std::string File{};    // the rc.conf file written (or that would have been)
  bool Was = false;      // enabled before
  bool Enabled = false;  // enabled as read again afterwards
  bool Changed = false;  // whether the file's bytes were replaced

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("rcvar", &Change::Rcvar), F("file", &Change::File), F("was", &Change::Was),
                      F("enabled", &Change::Enabled), F("changed", &Change::Changed)};
  }
};

struct meta;
struct confCache;

// No script of the asked name; the service runner wraps the same value.
extern const base::Error ErrNoSuchService;
// The catalogue cannot work here.
extern const base::Error ErrUnavailable;

// The service catalogue as the tools see it.
class Services {
 public:
  virtual ~Services() = default;
  // Absent when the catalogue can work here, else why not.
  virtual base::Error Available() const = 0;
  virtual base::Result<Service> Get(std::string_view name) const = 0;
  // Every service, sorted by name.
  virtual base::Result<std::vector<Service>> List() const = 0;
  // Sets the service's enable variable to YES or NO in the rc.conf file rc
  // obeys for it. change is filled once the file was written, and made
  // records the rewrite and what failed after it (a flush: "unflushed").
  // An error with an empty change means no file was changed (a write that
  // failed says so, base::Unchanged); one with a filled change means the
  // write landed but does not read back as asked, and names the file.
  virtual base::Error SetEnabled(std::string_view name, bool enable, Change& change,
                                 base::Made& made) const = 0;
  // Settles what an edit cut short by a crash of an earlier run left beside
  // the settings files: their temporary files. Run once at start. A
  // catalogue that writes nothing has nothing to settle.
  virtual base::Error Settle() const { return {}; }
};

// Whether a process of that id exists (one of another user's counts). An id
// that the system's process ids cannot hold is no process.
bool processAlive(int64_t pid);

class System : public Services {
 public:
  using Alive = std::function<bool(int64_t pid)>;

  // A catalogue over layout. Every pidfile a script declares is read
  // beneath pidRoot (the host root; empty on FreeBSD), links on its way
  // resolved inside that root; alive defaults to
  // processAlive. unavailable, when set, is why no layout could be placed on
  // this machine at all.
  explicit System(Layout layout, std::string pidRoot = {}, Alive alive = {}, base::Error unavailable = {});
  ~System() override;

  base::Error Available() const override;
  base::Result<Service> Get(std::string_view name) const override;
  base::Result<std::vector<Service>> List() const override;
  base::Error SetEnabled(std::string_view name, bool enable, Change& change,
                         base::Made& made) const override;
  // Every rc.conf file's and settings directory's leftovers; a catalogue
  // that could not be placed on this machine touches nothing.
  base::Error Settle() const override;

  const Layout& layout() const { return layout_; }
  // How many times List read the files, and the pidfiles they name, for
  // tests that show a kept reading was used.
  uint64_t Readings() const;
  uint64_t PidfileReadings() const;

 private:
  struct found;
  struct described;
  base::Result<found> find(std::string_view name) const;
  Service describe(const std::string& dir, const std::string& file, std::string_view bytes, confCache& cache,
                   meta* out = nullptr) const;
  described declared(const std::string& dir, const std::string& file, std::string_view bytes,
                     confCache& cache, meta* out) const;
  // A call's reader of pidfiles, which opens the root and each directory
  // once.
  struct liveness {
    std::string running = "unknown";
    int64_t pid = 0;
    std::string note;
  };
  // A pidfiles' directory as the walk beneath the root opened it, or that
  // there is none (fd empty).
  struct pidDir {
    fsutil::Fd fd;
  };
  // What a pidfile held when read: nothing (no file, or no directory),
  // its bytes, or why it could not be read.
  struct pidRead {
    bool present = false;
    std::string bytes;
    base::Error err;
  };
  // What every pidfile a listing names held, by cleaned path.
  struct pidReadings {
    std::map<std::string, pidRead> byFile;
  };
  class pidfiles {
   public:
    pidfiles(std::string root, const Alive& alive, fsutil::Kept<pidDir>& kept);
    liveness running(const std::string& pidfile) {
      return pidfile.empty() ? liveness{} : judge(pidfile, read(pidfile));
    }
    pidRead read(const std::string& pidfile);
    // Whether the process r names runs now: asked of the kernel each time.
    liveness judge(const std::string& pidfile, const pidRead& r) const;

   private:
    base::Result<int> dir(const std::string& path);
    std::string root_;
    const Alive& alive_;
    fsutil::Kept<pidDir>& kept_;
    std::map<std::string, base::Result<std::shared_ptr<const pidDir>>> dirs_;
  };
  // held, when given, holds what d's pidfile held, read for the listing.
  Service withLiveness(const described& d, pidfiles& reader, const pidReadings* held = nullptr) const;
  struct listing;
  // What the listing's pidfiles hold, as last read while none of them and
  // no directory on their way changed; null when it cannot be had.
  std::shared_ptr<const pidReadings> pidfilesOf(const listing& l, pidfiles& reader) const;
  base::Result<listing> readAll() const;
  // Available, past the layout's own error: whether a script directory
  // exists.
  base::Error scriptDirs() const;
  // Records the identity of everything readAll reads, before it reads it;
  // false when one cannot be had, and the reading is then not kept.
  bool watch(fsutil::Watched& w) const;
  std::vector<std::string> settings(const std::string& scriptName) const;

  Layout layout_;
  std::string pidRoot_;
  Alive alive_;
  base::Error unavailable_;
  std::unique_ptr<fsutil::Kept<listing>> kept_;
  std::unique_ptr<fsutil::Kept<pidDir>> pidDirs_;
  std::unique_ptr<fsutil::Kept<pidReadings>> pidReadings_;
};

std::shared_ptr<System> NewSystem(Layout layout);

// The catalogue the agent installs: FreeBSD's layout under the host root.
std::shared_ptr<Services> Default();

}  // namespace rcd
