/*
 * Asks each target's service to load its renewed certificate and puts the old one back when that
 * fails. Run makes a first pass in the order of the targets, where reload sends the commands
 * through step and hands failures to fail. The set of restored entries collects what was put back,
 * and a second pass uses it to ask again the services that had already loaded one of those
 * certificates.
 */
#include <set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "pki/certreload/certreload.h"

namespace certreload {

namespace {

using Restored = std::set<std::string>;

struct Step {
  bool ok = false;
  std::string detail;
};

// Folds the ways a command can go wrong into one text. The timeout is tested before the exit code,
// since a command that ran out of time has no meaningful code to report.
Step step(const Runner& runner, const std::string& service, std::string_view verb) {
  auto r = runner.Run(service, verb);
  if (!r.ok()) return {false, fmt::format("{} {} was not run: {}", service, verb, r.error().Text())};
  if (r->TimedOut) return {false, fmt::format("{} {} did not finish in time", service, verb)};
  if (r->ExitCode != 0)
    return {false, fmt::format("{} {} exited {}: {}", service, verb, r->ExitCode, tail(r->Output))};
  return {true, ""};
}

// An error or a timeout counts as not running, so such a service gets no further command.
bool running(const Runner& runner, const std::string& service) {
  auto r = runner.Run(service, "onestatus");
  return r.ok() && !r->TimedOut && r->ExitCode == 0;
}

bool anyIn(const std::vector<std::string>& entries, const Restored& restored) {
  for (const auto& e : entries) {
    if (restored.count(e) != 0) return true;
  }
  return false;
}

Outcome start(const Target& t) { return Outcome{t.Service, t.Entries, t.How, "", ""}; }

// Marks the outcome failed and puts the target's old certificates back.
void fail(Outcome& o, const Target& t, std::string detail, const PutBackFunc& putBack, Restored& restored) {
  o.Result = kFailedKeptOld;
  o.Detail = std::move(detail);
  // Without a PutBack function the failure is reported like any failed put-back, and an empty
  // function is not called.
  base::Error err = putBack ? putBack(t.Entries)
                            : base::Error::New("nothing was given to put the old certificate back with");
  if (err) {
    o.Detail += "; putting the old certificate back failed too: " + err.Text();
    o.NotPutBack = true;
    return;
  }
  // Reached just when the put-back worked; otherwise the second pass would ask services to reload
  // files that had not changed.
  restored.insert(t.Entries.begin(), t.Entries.end());
  o.Detail += "; the old certificate is back in place";
}

Outcome reload(const Target& t, const Runner& runner, const PutBackFunc& putBack, Restored& restored) {
  Outcome o = start(t);
  if (t.How == kConfigtestReload) {
    if (Step s = step(runner, t.Service, "oneconfigtest"); !s.ok) {
      // Returns before onereload, so nginx is not told to load a configuration that failed its
      // test.
      fail(o, t, s.detail, putBack, restored);
      return o;
    }
    if (Step s = step(runner, t.Service, "onereload"); !s.ok) {
      fail(o, t, s.detail + "; nginx goes on serving what it had", putBack, restored);
      return o;
    }
    o.Result = kReloaded;
    o.Detail = "configuration tested and nginx reloaded";
    return o;
  }
  Step s = step(runner, t.Service, "onerestart");
  if (s.ok) {
    o.Result = kReloaded;
    o.Detail = "restarted";
    return o;
  }
  // Comes before the second restart, so that the service starts on the old files. That restart is
  // tried even if the put-back failed.
  fail(o, t, s.detail, putBack, restored);
  // The service is down after a failed restart: bring it up on the old
  // certificate.
  if (Step again = step(runner, t.Service, "onerestart"); again.ok) {
    o.Detail += "; restarted again with it";
  } else {
    o.Detail += "; restarting it again failed as well: " + again.detail;
  }
  return o;
}

}  // namespace

std::string tail(std::string_view output) {
  std::string_view t = base::TrimSpace(output);
  if (t.empty()) return "(it printed nothing)";
  if (t.size() <= kTailBytes) return std::string(t);
  // Keeps the end of the output: with a limit of 400, 1000 bytes are cut at 600.
  size_t cut = t.size() - kTailBytes;
  // Start at a character, not inside one.
  while (cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) ++cut;
  return "... " + std::string(t.substr(cut));
}

std::string describe(const Target& t) {
  if (t.How == kConfigtestReload)
    return "nginx: oneconfigtest, then onereload; the old certificate is put back if either fails";
  return t.Service + ": onerestart; the old certificate is put back, and it is restarted again, if it fails";
}

std::vector<Outcome> Run(const std::vector<Target>& targets, const Runner& runner, const Options& options) {
  std::vector<Outcome> out;
  Restored restored;
  for (const auto& t : targets) {
    Outcome o = start(t);
    // Tested before the status, so the agent's own service receives no command at all in this
    // case.
    if (options.LeaveOwnService && t.Service == options.OwnService) {
      o.Result = kLeftToOperator;
      o.Detail = "the host agent does not restart itself from its own tool; run service " + t.Service +
                 " restart, or let the daily job do it, to load the renewed certificate";
    } else if (!running(runner, t.Service)) {
      o.Result = kNotRunning;
      o.Detail = t.Service + " is not running; it reads the renewed certificate when it starts";
    } else if (options.Preview) {
      o.Result = kWouldReload;
      o.Detail = describe(t);
    } else {
      o = reload(t, runner, options.PutBack, restored);
    }
    out.push_back(std::move(o));
  }
  // A service that took a certificate which a later failure put back now
  // serves a certificate whose files are gone: ask it again.
  for (size_t i = 0; i < out.size(); ++i) {
    // Every target pushed exactly one outcome, so i names the same service in both vectors.
    if (out[i].Result != kReloaded || !anyIn(targets[i].Entries, restored)) continue;
    // A separate set, so a failure in this pass does not widen the set that the loop is testing
    // against.
    Restored fresh;
    // The old files are already in place, so a failure here has nothing left to restore, and
    // reporting success keeps the detail correct.
    const PutBackFunc nothing = [](const std::vector<std::string>&) { return base::Error(); };
    Outcome again = reload(targets[i], runner, nothing, fresh);
    out[i].Detail += "; asked again after another service's failure put a certificate back: " + again.Result;
    if (again.Result != kReloaded) {
      out[i].Result = kFailedKeptOld;
      out[i].Detail += " (" + again.Detail + ")";
    }
  }
  return out;
}

}  // namespace certreload
