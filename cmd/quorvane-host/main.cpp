// quorvane-host: the host agent of a FreeBSD appliance. One program, five
// modes: -version, -authority-renew, -authority-ensure, -check, or serve.
#include "agentsvc/main.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "acme/renewal/wiring.h"
#include "agentsvc/signals.h"
#include "cmd/quorvane-host/check.h"
#include "cmd/quorvane-host/wiring.h"
#include "config/config.h"
#include "host/root/root.h"
#include "host/svcrun/svcrun.h"
#include "internal/base/log.h"
#include "internal/base/version.h"
#include "internal/flagset/flagset.h"
#include "pki/certreload/certreload.h"
#include "tools/certs/jobs.h"
#include "tools/metrics/sampler.h"

namespace cmd {

namespace {

// The certificate authority jobs: the configuration gives the names, the
// host root the paths; every line goes to standard output.
int authorityJob(bool renew, bool trust, bool dry, const std::string& configPath) {
  auto cfg = config::LoadAgent(configPath, "host", true);
  if (!cfg) {
    base::Log(cfg.error().Text());
    return 1;
  }
  tools::certcore::certDeps cd = tools::certcore::newCertDeps(cfg->fqdn, cfg->hostname);
  if (cd.unplaced) {
    std::cout << "quorvane-host: " << (renew ? "certificate renewal: " : "certificate authority: ")
              << cd.unplaced.Text() << "\n";
    return 1;
  }
  if (!renew) return tools::certs::ensureAtBoot(std::cout, trust, dry, cd);
  auto program = svcrun::Default();
  return tools::certs::renewDaily(std::cout, certreload::ServiceRunner(*program), cd);
}

// Whatever the runtime returned, the usage sampler is stopped, which saves
// its history, before the process ends.
base::Error serve(const agentsvc::Options& opts) {
  base::Error err = agentsvc::Main(opts);
  tools::metrics::stopUsage();
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  // This process is the agent: the FreeBSD layout it manages is the
  // system's (on FreeBSD the machine's own). Nothing else takes it, so no
  // test can reach it.
  hostroot::UseSystemRoot();
  // OpenSSL frees its own state at exit unless told not to, and threads the
  // process does not wait for (a tool's worker, a network thread on its way
  // out) may be freeing their part of that state at the same moment: the
  // two frees race, which can corrupt the heap as the process ends. The
  // system takes all of it back at exit anyway. First, before anything else
  // starts OpenSSL with its defaults.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // Before any thread starts: every thread inherits the blocked signal mask,
  // and SIGINT/SIGTERM keep their default effect until the runtime listens.
  agentsvc::InstallSignalHub();

  flagset::FlagSet flags("quorvane-host");
  std::string& config = flags.String("config", "", "path to JSON config");
  bool& version = flags.Bool("version", false, "print the version and exit");
  bool& check = flags.Bool("check", false,
                           "report which adapter answers each tool, and exit non-zero if host facts, package "
                           "ownership or the package inventory has none; whether the service and power tools "
                           "are offered here is reported and does not change the status");
  bool& ensure =
      flags.Bool("authority-ensure", false,
                 "the first-boot step: make this installation's certificate authority if it has none, "
                 "issue or renew its services' certificates, and exit; uses no network");
  bool& dryRun =
      flags.Bool("authority-dry-run", false,
                 "with -authority-ensure, say what it would do and what stops it, and change nothing");
  bool& trust =
      flags.Bool("authority-trust", true,
                 "with -authority-ensure, also trust the installation's root in this machine's trust store");
  bool& renew = flags.Bool(
      "authority-renew", false,
      "the daily job: what -authority-ensure does, then reload every service that uses a certificate it "
      "renewed (nginx after a configuration test, an agent by restarting it), putting the old certificate "
      "back for one that fails; then ask each ACME certificate's provider again when it is due, falling back "
      "to the authority's near its end. The authority's part uses no network; only ACME certificates reach "
      "their provider");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case flagset::ParseOutcome::kHelp:
      return 0;
    case flagset::ParseOutcome::kError:
      return 2;
    case flagset::ParseOutcome::kOk:
      break;
  }

  if (version) {
    std::cout << base::kVersion << "\n";
    return 0;
  }
  // Before any certDeps is made: the ACME wiring reads its object from it.
  acmerenewal::configPath() = config;
  if (renew) return authorityJob(true, false, false, config);
  if (ensure) return authorityJob(false, trust, dryRun, config);
  if (check) return checkAdapters(std::cout, adapterTable(buildDeps(defaultHostControl(), {}, {})));

  agentsvc::Options opts;
  opts.Service = "host";
  opts.Version = base::kVersion;
  opts.ConfigPath = config;
  opts.AllowMissingConfig = true;
  // The host's part of the start, step by step: build the host adapters,
  // settle what a crash left, start the background work, register the
  // tool groups.
  opts.ServiceSteps = serviceSteps();
  opts.ResourceReporter = reportResources;
  if (const char* dev = std::getenv("QUORVANE_DEV_TOKEN")) opts.DevToken = dev;
  if (base::Error err = serve(opts)) {
    base::Log(err.Text());
    return 1;
  }
  return 0;
}

}  // namespace cmd

int main(int argc, char** argv) { return cmd::main(argc, argv); }
