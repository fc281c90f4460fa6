/*
 * Runs one rc.d verb through the service(8) command and turns what happened into a Result. Run()
 * first refuses unknown verbs, malformed names and missing scripts, then asks Available() about
 * the command itself, and only then builds the process. Past that point each run leaves one log
 * line, whether the command started or not. Default() places the command and the script
 * directories under the host root, and a failure to do so travels inside the Program until
 * Available() reports it.
 */
#include "host/svcrun/svcrun.h"

#include <cerrno>

#include <fmt/format.h>
#include <sys/stat.h>

#include "host/rcd/rcd.h"
#include "host/root/root.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/fsutil/files.h"
#include "internal/proc/run.h"

namespace svcrun {

namespace {

// stat follows links, so a link to an executable script counts. One execute bit of the three is
// enough; whether this process may use it is not asked.
bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

const base::Error ErrUnavailable = base::Error::New("services cannot be run here");

const std::vector<Verb>& Verbs() {
  static const std::vector<Verb> verbs = {"onestatus", "start",      "onestart",      "onestop",
                                          "restart",   "onerestart", "oneconfigtest", "onereload"};
  return verbs;
}

bool known(std::string_view verb) {
  for (const auto& v : Verbs()) {
    if (v == verb) return true;
  }
  return false;
}

// A bad byte decodes as the replacement character with length 1, while a real U+FFFD in the input
// is three bytes long and is copied as it is. The bytes a, FF, FE, b thus become a, one U+FFFD, b.
std::string validText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool inBad = false;
  for (size_t i = 0; i < bytes.size();) {
    auto [r, n] = base::DecodeRune(bytes, i);
    if (r == base::kReplacementChar && n == 1) {
      if (!inBad) base::AppendUTF8(out, base::kReplacementChar);
      inBad = true;
      i += 1;
      continue;
    }
    inBad = false;
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

Program::Program(ProgramSettings s, base::Error unavailable)
    : s_(std::move(s)), unavailable_(std::move(unavailable)) {}

// The reason given at construction comes first, since the path may then be unplaced. Both causes
// are wrapped, so a caller can match either sentinel.
base::Error Program::Available() const {
  if (unavailable_) return base::Fail("{}: {}", base::Cause(ErrUnavailable), base::Cause(unavailable_));
  if (s_.Path.empty() || s_.Path[0] != '/') {
    return base::Fail("{}: {} is not an absolute path", base::Cause(ErrUnavailable), base::Quote(s_.Path));
  }
  struct stat st {};
  if (::stat(s_.Path.c_str(), &st) != 0) {
    auto cause = base::Error::FromErrno(errno, "stat " + s_.Path);
    return base::Fail("{}: {}", base::Cause(ErrUnavailable), base::Cause(cause));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    return base::Fail("{}: {} is not an executable file", base::Cause(ErrUnavailable), s_.Path);
  }
  return {};
}

bool Program::exists(const std::string& name) const {
  for (const auto& dir : s_.Dirs) {
    if (executableFile(fsutil::Join(dir, name))) return true;
  }
  return false;
}

void Program::log(const std::string& line) const {
  if (s_.Logf) {
    s_.Logf(line);
  } else {
    base::Log(line);
  }
}

base::Result<Result> Program::Run(std::string_view name, std::string_view verb) const {
  if (!known(verb)) {
    return base::Error::New(
        fmt::format("{} is not something a service can be asked to do", base::QuoteN(verb, 40)));
  }
  // The name must be checked before exists() joins it to a directory; "../foo" stops here.
  if (!rcd::ValidName(name))
    return base::Error::New(fmt::format("{} is not a service name", base::QuoteN(name, 80)));
  const std::string n(name);
  const std::string v(verb);
  if (!exists(n)) {
    return base::Fail("{}: {} is not a script in {}", base::Cause(rcd::ErrNoSuchService), n,
                        fmt::format("{}", fmt::join(s_.Dirs, " or ")));
  }
  if (auto err = Available()) return err;

  proc::Command c;
  c.argv = {s_.Path, n, v};
  c.env = {"PATH=/sbin:/bin:/usr/sbin:/usr/bin", "HOME=/"};
  c.dir = "/";
  c.timeout = s_.Timeout;
  c.max_output = s_.MaxOutput;
  // Only the command is killed at the limit, as a service stop would do;
  // what it started is left to the service's own scripts.
  c.kill_group = false;
  c.output_wait = kWaitDelay;
  auto out = proc::Run(c);
  if (!out) {
    log(fmt::format("host: service(8): {} {} {}: not run: {}", s_.Path, n, v, out.error().Text()));
    return base::Fail("{} {} {}: {}", s_.Path, n, v, base::Cause(out.error()));
  }
  Result r;
  r.ExitCode = out->exit_code;
  // The repair follows the cap, so Output can be longer than MaxOutput: a two-byte character cut
  // in half leaves one byte, which grows to three.
  r.Output = validText(out->output);
  r.Truncated = out->truncated;
  r.TookMs = out->elapsed.count();
  // Both conditions are needed: -1 alone may be a signal from elsewhere, and a command that still
  // reported its own exit code is not counted as timed out.
  r.TimedOut = out->timed_out && r.ExitCode == -1;
  log(fmt::format("host: service(8): {} {} {}: exit {} in {}ms (timed out: {})", s_.Path, n, v, r.ExitCode,
                  r.TookMs, r.TimedOut));
  return r;
}

// The result is not null even without a host root; the placing error is then what Available()
// returns.
std::shared_ptr<Program> Default() {
  ProgramSettings s;
  s.Path = "/usr/sbin/service";
  s.Dirs = rcd::FreeBSD().ScriptDirs;
  auto placed = hostroot::Path(s.Path);
  if (!placed) return std::make_shared<Program>(s, placed.error());
  s.Path = *placed;
  for (auto& d : s.Dirs) {
    auto dir = hostroot::Path(d);
    if (!dir) return std::make_shared<Program>(s, dir.error());
    d = *dir;
  }
  return std::make_shared<Program>(std::move(s));
}

}  // namespace svcrun
