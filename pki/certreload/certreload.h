// Making the services that use renewed certificates load them: the
// renewed entries are grouped by the service whose configuration names
// them, nginx is tested and reloaded, the appliance's agent services are
// restarted, a service that fails gets its old certificate back, and a
// service that already took a certificate which was put back is asked
// again. Every command goes through the service runner; putting files back
// is the caller's function. Nothing here locks or keeps state between calls.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "host/svcrun/svcrun.h"
#include "internal/base/error.h"
#include "internal/jsonio/describe.h"
#include "pki/certstore/usage.h"

namespace certreload {

// How a service loads a new certificate.
inline constexpr std::string_view kConfigtestReload = "configtest-reload";  // nginx
inline constexpr std::string_view kRestart = "restart";                     // an agent service

// What happened to one service.
inline constexpr std::string_view kLeftToOperator = "left-to-operator";
inline constexpr std::string_view kNotRunning = "not-running";
inline constexpr std::string_view kWouldReload = "would-reload";
inline constexpr std::string_view kReloaded = "reloaded";
inline constexpr std::string_view kFailedKeptOld = "failed-kept-old";

// The longest tail of a command's output a detail carries.
inline constexpr size_t kTailBytes = 400;

// One service to reload.
struct Target {
  std::string Service;
  std::vector<std::string> Entries;  // sorted, each once
  std::string How;
  std::vector<std::string> Configs;  // one per entry and file that named it; not in the JSON form

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("service", &Target::Service), F("entries", &Target::Entries), F("how", &Target::How)};
  }
};

// What happened to one target.
struct Outcome {
  std::string Service;
  std::vector<std::string> Entries;
  std::string How;
  std::string Result;  // one of the words above
  std::string Detail;
  // A failed-kept-old whose old certificate could not be put back: the
  // new one stays (the detail says why). Not in the JSON form.
  bool NotPutBack = false;

  static constexpr auto json_fields() {
    using jsonio::F;
    return std::tuple{F("service", &Outcome::Service), F("entries", &Outcome::Entries),
                      F("how", &Outcome::How), F("outcome", &Outcome::Result), F("detail", &Outcome::Detail)};
  }
};

// The one thing a reload needs of the service runner.
class Runner {
 public:
  virtual ~Runner() = default;
  // A command that fails or is killed is a Result; an error means nothing ran.
  virtual base::Result<svcrun::Result> Run(std::string_view service, std::string_view verb) const = 0;
};

// The host's service runner as a reload runner.
class ServiceRunner final : public Runner {
 public:
  explicit ServiceRunner(const svcrun::Runner& r) : r_(r) {}
  base::Result<svcrun::Result> Run(std::string_view service, std::string_view verb) const override {
    return r_.Run(service, verb);
  }

 private:
  const svcrun::Runner& r_;
};

// Puts the previous certificate files of the named entries back.
using PutBackFunc = std::function<base::Error(const std::vector<std::string>& entries)>;

struct Options {
  std::string OwnService{};      // the agent's own service: "quorvane_host"
  bool LeaveOwnService = false;  // leave it to the operator (the agent cannot restart itself from a tool)
  bool Preview = false;          // only say what would be done
  PutBackFunc PutBack{};         // none with Preview
};

// The service a configuration file belongs to and how it loads a new
// certificate; the last member is false when the agent does not know.
std::tuple<std::string, std::string, bool> ServiceOf(std::string_view configPath);

// The targets for the entries (name to entry directory), nginx first, then
// by service name; and the configuration files no service was found for.
base::Result<std::pair<std::vector<Target>, std::vector<std::string>>> Plan(
    const std::map<std::string, std::string>& entries, const certstore::Usage& usage);

// One outcome per target, in order. Never fails as a whole.
std::vector<Outcome> Run(const std::vector<Target>& targets, const Runner& runner, const Options& options);

// The end of a command's output for a detail: trimmed, at most the last
// kTailBytes bytes after "... ", or "(it printed nothing)".
std::string tail(std::string_view output);

// What a preview says would be done for a target.
std::string describe(const Target& t);

}  // namespace certreload
