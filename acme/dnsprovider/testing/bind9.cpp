/*
 * Runs a real bind9 for the tests: it writes zone files and a configuration into the caller's
 * directory, starts named on a free loopback port and returns once each zone answers. Keys come
 * first, since their clauses and grants go into the configuration that named reads at its start.
 * Readiness and TXT values are both read with dig through Run, so they are seen as an outside
 * client sees them.
 */
#include "acme/dnsprovider/testing/bind9.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/fsutil/files.h"
#include "internal/proc/run.h"
#include "testsupport/programs.h"

namespace dnsprovider::testing {

namespace {

// A fmt template, so braces meant for named are doubled. The pid file and session key go into the
// caller's directory rather than the system's, and the empty controls clause opens no control
// channel.
constexpr const char* kNamedConf = R"(options {{
  directory "{dir}";
  listen-on port {port} {{ 127.0.0.1; }};
  listen-on-v6 {{ none; }};
  pid-file "{dir}/named.pid";
  session-keyfile "{dir}/session.key";
  managed-keys-directory "{dir}";
  recursion no;
  dnssec-validation no;
}};
controls {{ }};
{zones})";

constexpr const char* kZone = R"($TTL 60
@ IN SOA ns.{zone}. admin.{zone}. 1 60 60 60 60
@ IN NS ns.{zone}.
ns IN A 127.0.0.1
* IN A 127.0.0.1
)";

}  // namespace

base::Result<std::string> Run(const std::vector<std::string>& argv) {
  auto out = proc::Run({.argv = argv, .timeout = std::chrono::seconds(60)});
  if (!out) return out.error();
  // A nonzero exit becomes an error that carries the command's output. argv must not be empty, as
  // argv[0] names the program.
  if (out->exit_code != 0) return base::Fail("{} exited {}: {}", argv[0], out->exit_code, out->output);
  return out->output;
}

base::Result<NamedKey> MakeTSIGKey(const std::string& algorithm, const std::string& name) {
  auto out = Run({testsupport::Program("tsig-keygen"), "-a", algorithm, name});
  if (!out) return out.error();
  return NamedKey{name, *out};
}

std::string KeySecret(const NamedKey& k) {
  auto at = k.keyFile.find("secret \"");
  if (at == std::string::npos) return "";
  // Steps over the eight characters of secret ", so that secret "QUJD"; yields QUJD. A text
  // without the clause gives an empty string.
  at += 8;
  return k.keyFile.substr(at, k.keyFile.find('"', at) - at);
}

base::Result<std::unique_ptr<Named>> Named::Start(const std::string& dir, const std::string& zone) {
  return Start(dir, std::vector<std::string>{zone}, {});
}

base::Result<std::unique_ptr<Named>> Named::Start(const std::string& dir,
                                                  const std::vector<std::string>& zones,
                                                  const std::vector<NamedKey>& keys) {
  std::unique_ptr<Named> n(new Named());
  n->port_ = testsupport::FreePort();
  if (n->port_ == 0) return base::Error::New("no free port above 20000 on 127.0.0.1");
  std::string policy;
  std::string conf;
  // Each key's clause is written, but only granted keys enter the policy, for example: grant
  // "acme-hmac-sha256" zonesub TXT;. Without a granted key the zones get no update-policy at all.
  for (const auto& k : keys) {
    conf += k.keyFile;
    if (k.grant) policy += fmt::format("grant \"{}\" zonesub TXT; ", k.name);
  }
  for (const auto& zone : zones) {
    conf += fmt::format("zone \"{}\" {{ type primary; file \"{}/{}.db\";{} }};\n", zone, dir, zone,
                        policy.empty() ? "" : " update-policy { " + policy + "};");
    if (auto err = fsutil::WriteFileAtomic(dir + "/" + zone + ".db",
                                           fmt::format(kZone, fmt::arg("zone", zone)), 0644)) {
      return err;
    }
  }
  if (auto err = fsutil::WriteFileAtomic(
          dir + "/named.conf",
          fmt::format(kNamedConf, fmt::arg("dir", dir), fmt::arg("port", n->port_), fmt::arg("zones", conf)),
          0644)) {
    return err;
  }
  // With -g named stays in the foreground, so the process started here is the server itself, and
  // it logs to stderr.
  auto p = testsupport::Process::Start(
      {.argv = {testsupport::Program("named"), "-g", "-4", "-c", dir + "/named.conf"},
       .log = dir + "/named.log",
       .port = n->port_});
  if (!p) return p.error();
  n->p_ = std::move(*p);
  // named listens before its zones are loaded: wait until each answers.
  for (const auto& zone : zones) {
    // Each zone has 20 seconds of its own. A single one-second try per dig leaves the repeating to
    // this loop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto soa = Run({testsupport::Program("dig"), "@127.0.0.1", "-p", std::to_string(n->port_), "+short",
                      "+tcp", "+tries=1", "+time=1", "SOA", zone});
      // dig can exit with 0 and print nothing when the server answers with an error, so output is
      // required too.
      if (soa && !soa->empty()) break;
      if (std::chrono::steady_clock::now() > deadline) {
        auto log = fsutil::ReadFile(dir + "/named.log");
        return base::Fail("named did not load zone {}: {}", zone, log.ok() ? *log : log.error().Text());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return n;
}

base::Result<std::vector<std::string>> Named::TXT(const std::string& name) const {
  auto out = Run({testsupport::Program("dig"), "@127.0.0.1", "-p", std::to_string(port_), "+short", "+tcp",
                  "TXT", name});
  if (!out) return out.error();
  std::vector<std::string> values;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) values.push_back(line);
  }
  // The order of records in an answer is not fixed; sorting lets callers compare whole lists.
  std::sort(values.begin(), values.end());
  return values;
}

}  // namespace dnsprovider::testing
