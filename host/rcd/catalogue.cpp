#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "host/rcd/internal.h"
#include "host/root/dir.h"
#include "host/root/root.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/fsutil/fileid.h"
#include "internal/fsutil/kept.h"
#include "internal/proc/start/start.h"

namespace rcd {

namespace {

// A pidfile's process id: a decimal integer above zero that fits 64 bits.
std::optional<int64_t> pidOf(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), pid);
  if (ec != std::errc() || end != field.data() + field.size() || pid <= 0) return std::nullopt;
  return pid;
}

struct enablement {
  bool enabled = false;
  std::string from;
  std::string note;
};

// Where rc's reading of one variable ends up after every file.
struct settingFound {
  std::optional<rcconf::Value> value;
  std::string source;
  std::vector<std::string> notes;
};

}  // namespace

const base::Error ErrNoSuchService = base::Error::New("no such service");
const base::Error ErrUnavailable = base::Error::New("services are not available");

// The pidfile check asks what rc(8) asks of a pidfile: whether its process
// runs (see proc::Runs).
bool processAlive(int64_t pid) { return proc::Runs(pid); }

Layout FreeBSD() {
  return Layout{
      {"/etc/rc.d", "/usr/local/etc/rc.d"},
      "/etc/defaults/rc.conf",
      {"/etc/rc.conf", "/etc/rc.conf.local"},
      {"/etc/rc.conf.d", "/usr/local/etc/rc.conf.d"},
  };
}

const confCache::entry& confCache::load(const std::string& path) {
  auto it = files.find(path);
  if (it != files.end()) return it->second;
  entry e;
  auto f = rcconf::Load(path);
  if (f) {
    e.file = std::move(*f);
  } else {
    e.err = f.error();
  }
  return files.emplace(path, std::move(e)).first->second;
}

System::System(Layout layout, std::string pidRoot, Alive alive, base::Error unavailable)
    : layout_(std::move(layout)),
      pidRoot_(std::move(pidRoot)),
      alive_(alive ? std::move(alive) : Alive(processAlive)),
      unavailable_(std::move(unavailable)),
      kept_(std::make_unique<fsutil::Kept<listing>>(1)),
      // A few directories hold every pidfile a host's scripts declare.
      pidDirs_(std::make_unique<fsutil::Kept<pidDir>>(16)),
      pidReadings_(std::make_unique<fsutil::Kept<pidReadings>>(1)) {}

System::~System() = default;

uint64_t System::Readings() const { return kept_->Reads(); }
uint64_t System::PidfileReadings() const { return pidReadings_->Reads(); }

base::Error System::Available() const {
  if (unavailable_) return base::Fail("{}: {}", base::Cause(ErrUnavailable), base::Cause(unavailable_));
  return scriptDirs();
}

base::Error System::scriptDirs() const {
  for (const auto& dir : layout_.ScriptDirs) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return base::Fail("{}: none of {} exists", base::Cause(ErrUnavailable),
                    fmt::format("{}", fmt::join(layout_.ScriptDirs, ", ")));
}

base::Result<std::vector<Service>> System::List() const {
  if (unavailable_) return Available();
  // Whether a script directory exists is read with the rest: the reading
  // is kept only while none of them comes or goes.
  auto read = kept_->Get(
      "", [this](fsutil::Watched& w) { return watch(w); }, [this] { return readAll(); },
      [](const listing& l) { return l.whole; });
  if (!read) return read.error();
  if ((*read)->unavailable) return (*read)->unavailable;
  pidfiles reader(pidRoot_, alive_, *pidDirs_);
  const auto held = pidfilesOf(**read, reader);
  std::vector<Service> out;
  out.reserve((*read)->all.size());
  for (const auto& d : (*read)->all) out.push_back(withLiveness(d, reader, held.get()));
  return out;
}

namespace {

// Records dir and, when it exists, every entry in it that keep accepts
// (past kMaxEntries nothing is kept). An entry's coming or going shows in
// the directory's own identity.
bool watchDir(fsutil::Watched& w, const std::string& dir, bool (*keep)(std::string_view)) {
  if (!w.Add(dir)) return false;
  if (!w.entries().back().second.present) return true;
  auto fd = fsutil::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return false;
  auto names = readNames(fd->get(), dir, keep);
  if (!names) return false;
  for (const auto& n : *names) {
    if (!w.Add(fsutil::Join(dir, n))) return false;
  }
  return true;
}

}  // namespace

bool System::watch(fsutil::Watched& w) const {
  // The directories that hold the script directories, the rc.conf files
  // and the settings directories are recorded too: what lies in a recorded
  // directory is then asked of the kernel's watch, not stat'ed at each call.
  std::set<std::string> parents;
  for (const auto& dir : layout_.ScriptDirs) parents.insert(fsutil::Dir(dir));
  if (!layout_.Defaults.empty()) parents.insert(fsutil::Dir(layout_.Defaults));
  for (const auto& f : layout_.ConfFiles) parents.insert(fsutil::Dir(f));
  for (const auto& dir : layout_.ConfDirs) parents.insert(fsutil::Dir(dir));
  for (const auto& dir : parents) {
    if (!w.Add(dir)) return false;
  }
  for (const auto& dir : layout_.ScriptDirs) {
    if (!watchDir(w, dir, [](std::string_view n) { return ValidName(n); })) return false;
  }
  if (!layout_.Defaults.empty() && !w.Add(layout_.Defaults)) return false;
  for (const auto& f : layout_.ConfFiles) {
    if (!w.Add(f)) return false;
  }
  // A settings file is named by what its script declares, which is only
  // known once read: every entry of a settings directory is recorded.
  for (const auto& dir : layout_.ConfDirs) {
    if (!watchDir(w, dir, [](std::string_view) { return true; })) return false;
  }
  return true;
}

base::Result<System::listing> System::readAll() const {
  confCache cache;
  std::set<std::string> seen;
  listing l;
  l.unavailable = scriptDirs();
  if (l.unavailable) return l;
  std::vector<described>& out = l.all;
  for (const auto& dir : layout_.ScriptDirs) {
    auto listed = scriptNames(dir);
    if (!listed) return listed.error();
    for (const auto& name : listed->names) {
      if (seen.count(name) != 0) continue;
      auto script = readScript(listed->fd(), name);
      if (!script && notAScript(script.error())) continue;
      seen.insert(name);
      if (!script) {
        described d;
        d.service.Name = d.service.ScriptName = name;
        d.service.Path = fsutil::Join(dir, name);
        d.notes.push_back("the script could not be read: " + script.error().Text());
        out.push_back(std::move(d));
        l.whole = false;
        continue;
      }
      out.push_back(declared(dir, name, script->bytes, cache, nullptr));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const described& a, const described& b) { return a.service.Name < b.service.Name; });
  std::set<std::string> pidfiles;
  for (const auto& d : out) {
    if (!d.pidfile.empty()) pidfiles.insert(d.pidfile);
  }
  l.pidfiles.assign(pidfiles.begin(), pidfiles.end());
  for (const auto& p : l.pidfiles) l.pidKey.append(p).push_back('\0');
  for (const auto& [path, e] : cache.files) {
    if (e.err) l.whole = false;
  }
  return l;
}

base::Result<System::found> System::find(std::string_view name) const {
  if (auto err = CheckName(name)) return err;
  if (auto err = Available()) return err;
  const std::string n(name);
  for (const auto& dir : layout_.ScriptDirs) {
    auto fd = openDir(dir);
    if (!fd) {
      if (fd.error().Errno() == ENOENT) continue;
      return base::Fail("{}: the script could not be read: {}", fsutil::Join(dir, n),
                        base::Cause(fd.error()));
    }
    auto script = readScript(fd->get(), n);
    if (script) return found{dir, std::move(script->bytes)};
    if (notAScript(script.error())) continue;
    return base::Fail("{}: the script could not be read: {}", fsutil::Join(dir, n),
                      base::Cause(script.error()));
  }
  return base::Fail("{}: {} is not a script in {}", base::Cause(ErrNoSuchService), n,
                    fmt::format("{}", fmt::join(layout_.ScriptDirs, " or ")));
}

base::Result<Service> System::Get(std::string_view name) const {
  auto f = find(name);
  if (!f) return f.error();
  confCache cache;
  return describe(f->dir, std::string(name), f->bytes, cache);
}

std::vector<std::string> System::settings(const std::string& scriptName) const {
  std::vector<std::string> out = layout_.ConfFiles;
  for (const auto& dir : layout_.ConfDirs) out.push_back(fsutil::Join(dir, scriptName));
  return out;
}

namespace {

settingFound setting(confCache& cache, const std::string& defaults, const std::vector<std::string>& files,
                     const std::string& rcvar) {
  settingFound s;
  std::vector<std::string> order;
  if (!defaults.empty()) order.push_back(defaults);
  order.insert(order.end(), files.begin(), files.end());
  for (const auto& path : order) {
    const auto& e = cache.load(path);
    if (e.err) {
      s.notes.push_back("could not read " + path + ": " + e.err.Text());
      continue;
    }
    if (auto v = e.file->Lookup(rcvar)) {
      s.value = std::move(v);
      s.source = path;
    }
    if (path == defaults) continue;  // it normally does both
    if (!e.file->All("rc_conf_files").empty()) {
      s.notes.push_back(path + " sets rc_conf_files; rc reads files this does not, and one may set " + rcvar);
    }
    if (e.file->HasLogic()) {
      s.notes.push_back(path + " holds shell logic as well as settings; rc may read " + rcvar +
                        " differently");
    }
  }
  return s;
}

enablement enabled(confCache& cache, const Layout& layout, const std::vector<std::string>& files,
                   const meta& m) {
  if (m.unreadable) return {};
  if (m.rcvar.empty()) {
    for (const auto& n : m.notes) {
      if (n.find("rcvar") != std::string::npos) return {};
    }
    return {true, "no rcvar", ""};
  }
  settingFound s = setting(cache, layout.Defaults, files, m.rcvar);
  if (!s.value) {
    if (!m.fallback) return {false, "", joinNotes(s.notes)};
    s.value = rcconf::Value{*m.fallback, true, 0};
    s.source = "script default";
  }
  if (!s.value->Literal) {
    s.notes.push_back(
        fmt::format("{} is computed by the shell in {} and was not evaluated", m.rcvar, s.source));
    return {false, s.source, joinNotes(s.notes)};
  }
  switch (rcconf::YesNo(s.value->Text)) {
    case rcconf::Answer::kYes:
      return {true, s.source, joinNotes(s.notes)};
    case rcconf::Answer::kNo:
      return {false, s.source, joinNotes(s.notes)};
    case rcconf::Answer::kNeither:
      break;
  }
  s.notes.push_back(fmt::format("{} is {} in {}, which rc does not read as yes", m.rcvar,
                                base::Quote(s.value->Text), s.source));
  return {false, s.source, joinNotes(s.notes)};
}

}  // namespace

// The pidfile is a FreeBSD path (cleaned, absolute) read beneath root: the
// directories on the way are resolved inside the root, links included, so
// a link planted there cannot make the agent probe a file elsewhere. Each
// directory is opened once for all the pidfiles of a call, and kept open
// for the calls after it while the directories on its way stay as they
// were. What the pidfiles hold is kept the same way, while none of them
// changes (pidfilesOf); whether the process a pidfile names is alive is
// asked at every call.
System::pidfiles::pidfiles(std::string root, const Alive& alive, fsutil::Kept<pidDir>& kept)
    : root_(std::move(root)), alive_(alive), kept_(kept) {}

namespace {

// Records the root and each directory on the way to dir (a FreeBSD path)
// beneath it, up to the first that is missing: what the walk to dir went
// through. False where the way holds a link, which the walk follows inside
// the root and a check of the paths would follow outside it: such a
// directory is walked to at every call.
bool watchWay(fsutil::Watched& w, const std::string& root, const std::string& dir) {
  if (!w.Add(root)) return false;
  std::string host = root == "/" ? "" : root;
  for (std::string_view rest = dir; !rest.empty();) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) break;
    const size_t slash = rest.find('/');
    host += "/" + std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) return errno == ENOENT && w.Add(host);
    if (S_ISLNK(st.st_mode) || !w.Add(host)) return false;
    if (!S_ISDIR(st.st_mode)) return true;
  }
  return true;
}

}  // namespace

base::Result<int> System::pidfiles::dir(const std::string& path) {
  auto it = dirs_.find(path);
  if (it == dirs_.end()) {
    const std::string root = root_.empty() ? "/" : root_;
    auto opened = kept_.Get(
        path, [&](fsutil::Watched& w) { return watchWay(w, root, path); },
        [&]() -> base::Result<pidDir> {
          auto top = hostroot::RootDir::Open(root);
          if (!top) return top.error();
          auto fd = top->OpenDir(path);
          if (fd) return pidDir{std::move(*fd)};
          if (fd.error().Errno() == ENOENT) return pidDir{};
          return fd.error();
        });
    it = dirs_.emplace(path, std::move(opened)).first;
  }
  if (!it->second) return it->second.error();
  const pidDir& d = **it->second;
  if (!d.fd) return base::Error::FromErrno(ENOENT, "open " + root_ + path);
  return d.fd.get();
}

System::pidRead System::pidfiles::read(const std::string& pidfile) {
  pidRead out;
  auto d = dir(fsutil::Dir(pidfile));
  if (!d) {
    if (d.error().Errno() != ENOENT) out.err = d.error();
    return out;
  }
  auto r = readRegular(*d, fsutil::Base(pidfile), kMaxPidfile);
  if (!r) {
    if (r.error().Errno() != ENOENT) out.err = r.error();
    return out;
  }
  out.present = true;
  out.bytes = std::move(r->bytes);
  return out;
}

System::liveness System::pidfiles::judge(const std::string& pidfile, const pidRead& r) const {
  liveness l;
  if (pidfile.empty()) return l;
  const std::string shown = root_ + pidfile;
  if (r.err) {
    l.note = "could not read " + shown + ": " + r.err.Text();
    return l;
  }
  if (!r.present) return liveness{"no", 0, ""};
  auto fields = base::Fields(r.bytes);
  if (fields.empty()) return liveness{"no", 0, ""};
  auto pid = pidOf(fields.front());
  if (!pid) {
    l.note = shown + " does not hold a process id";
    return l;
  }
  if (alive_(*pid)) return liveness{"yes", *pid, ""};
  return liveness{"no", 0, ""};
}

std::shared_ptr<const System::pidReadings> System::pidfilesOf(const listing& l, pidfiles& reader) const {
  if (l.pidfiles.empty()) return nullptr;
  const std::string root = pidRoot_.empty() ? "/" : pidRoot_;
  auto held = pidReadings_->Get(
      l.pidKey,
      [&](fsutil::Watched& w) {
        std::set<std::string> dirs;
        for (const auto& p : l.pidfiles) dirs.insert(fsutil::Dir(p));
        for (const auto& d : dirs) {
          if (!watchWay(w, root, d)) return false;
        }
        // A pidfile that is a link is read beneath the root, where a check
        // of its path would follow it outside: such pidfiles are read at
        // every call.
        for (const auto& p : l.pidfiles) {
          const std::string host = pidRoot_ + p;
          struct stat st {};
          if (::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
          if (!w.Add(host)) return false;
        }
        return true;
      },
      [&]() -> base::Result<pidReadings> {
        pidReadings r;
        for (const auto& p : l.pidfiles) r.byFile.emplace(p, reader.read(p));
        return r;
      },
      // A failed read (for want of descriptors, say) is tried again.
      [](const pidReadings& r) {
        for (const auto& [p, read] : r.byFile) {
          if (read.err) return false;
        }
        return true;
      });
  return held ? *held : nullptr;
}

Service System::describe(const std::string& dir, const std::string& file, std::string_view bytes,
                         confCache& cache, meta* out) const {
  pidfiles reader(pidRoot_, alive_, *pidDirs_);
  return withLiveness(declared(dir, file, bytes, cache, out), reader);
}

System::described System::declared(const std::string& dir, const std::string& file, std::string_view bytes,
                                   confCache& cache, meta* out) const {
  meta m = readMeta(file, bytes);
  described d;
  Service& s = d.service;
  s.Name = file;
  s.Path = fsutil::Join(dir, file);
  s.ScriptName = m.name;
  s.Description = m.description;
  s.Rcvar = m.rcvar;
  s.Pidfile = m.pidfile;
  d.notes = m.notes;
  enablement e = enabled(cache, layout_, settings(m.name), m);
  s.Enabled = e.enabled;
  s.EnabledFrom = e.from;
  if (!e.note.empty()) d.notes.push_back(e.note);
  // The pidfile is read beneath the host root after cleaning, so neither a
  // ".." a script declares nor a link on the way reaches above it.
  if (!m.pidfile.empty()) d.pidfile = base::CleanPath(m.pidfile);
  if (out) *out = std::move(m);
  return d;
}

Service System::withLiveness(const described& d, pidfiles& reader, const pidReadings* held) const {
  Service s = d.service;
  const pidRead* read = nullptr;
  if (held != nullptr) {
    if (auto it = held->byFile.find(d.pidfile); it != held->byFile.end()) read = &it->second;
  }
  liveness l = read != nullptr ? reader.judge(d.pidfile, *read) : reader.running(d.pidfile);
  s.Running = l.running;
  s.Pid = l.pid;
  if (l.note.empty()) {
    s.Note = joinNotes(d.notes);
  } else {
    std::vector<std::string> notes = d.notes;
    notes.push_back(l.note);
    s.Note = joinNotes(notes);
  }
  return s;
}

std::shared_ptr<System> NewSystem(Layout layout) { return std::make_shared<System>(std::move(layout)); }

std::shared_ptr<Services> Default() {
  Layout l = FreeBSD();
  auto root = hostroot::Root();
  if (!root) return std::make_shared<System>(FreeBSD(), std::string(), System::Alive(), root.error());
  const std::string prefix = *root == "/" ? std::string() : *root;
  auto place = [&prefix](std::string& p) { p = prefix + p; };
  for (auto& p : l.ScriptDirs) place(p);
  place(l.Defaults);
  for (auto& p : l.ConfFiles) place(p);
  for (auto& p : l.ConfDirs) place(p);
  return std::make_shared<System>(std::move(l), prefix);
}

}  // namespace rcd
