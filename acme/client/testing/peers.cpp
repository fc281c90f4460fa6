#include "acme/client/testing/peers.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/libcurl/http.h"
#include "internal/proc/run.h"
#include "pki/authority.h"
#include "testsupport/programs.h"

namespace acmecert::testing {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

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

constexpr const char* kNginxConf = R"(worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location /.well-known/acme-challenge/ {{ default_type text/plain; }}
  }}
}}
)";

}  // namespace

base::Result<std::string> Run(const std::vector<std::string>& argv) {
  auto out = proc::Run({.argv = argv, .timeout = std::chrono::seconds(60)});
  if (!out) return out.error();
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
  n->port_ = FreePort();
  if (n->port_ == 0) return base::Error::New("no free port above 20000 on 127.0.0.1");
  std::string policy;
  std::string conf;
  for (const auto& k : keys) {
    conf += k.keyFile;
    if (k.grant) policy += fmt::format("grant \"{}\" zonesub TXT; ", k.name);
  }
  for (const auto& zone : zones) {
    conf += fmt::format("zone \"{}\" {{ type primary; file \"{}/{}.db\";{} }};\n", zone, dir, zone,
                        policy.empty() ? "" : " update-policy { " + policy + "};");
    writeFile(dir + "/" + zone + ".db", fmt::format(kZone, fmt::arg("zone", zone)));
  }
  writeFile(dir + "/named.conf", fmt::format(kNamedConf, fmt::arg("dir", dir), fmt::arg("port", n->port_),
                                             fmt::arg("zones", conf)));
  auto p = Process::Start({.argv = {testsupport::Program("named"), "-g", "-4", "-c", dir + "/named.conf"},
                           .log = dir + "/named.log",
                           .port = n->port_});
  if (!p) return p.error();
  n->p_ = std::move(*p);
  // named listens before its zones are loaded: wait until each answers.
  for (const auto& zone : zones) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto soa = Run({testsupport::Program("dig"), "@127.0.0.1", "-p", std::to_string(n->port_), "+short",
                      "+tcp", "+tries=1", "+time=1", "SOA", zone});
      if (soa && !soa->empty()) break;
      if (std::chrono::steady_clock::now() > deadline)
        return base::Fail("named did not load zone {}: {}", zone, readFile(dir + "/named.log"));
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
  std::sort(values.begin(), values.end());
  return values;
}

base::Result<std::unique_ptr<WebRoot>> WebRoot::Start(const std::string& dir, const std::string& root) {
  std::unique_ptr<WebRoot> w(new WebRoot());
  w->port_ = FreePort();
  if (w->port_ == 0) return base::Error::New("no free port above 20000 on 127.0.0.1");
  writeFile(dir + "/nginx.conf", fmt::format(kNginxConf, fmt::arg("dir", dir), fmt::arg("port", w->port_),
                                             fmt::arg("root", root)));
  w->dir_ = dir;
  if (auto err = w->Restart()) return err;
  return w;
}

base::Error WebRoot::Restart() {
  if (p_) p_->Stop();
  auto p = Process::Start({.argv = {testsupport::Program("nginx"), "-p", dir_, "-c", dir_ + "/nginx.conf",
                                    "-e", dir_ + "/error.log", "-g", "daemon off;"},
                           .log = dir_ + "/nginx.out",
                           .port = port_});
  if (!p) return p.error();
  p_ = std::move(*p);
  return {};
}

base::Result<std::unique_ptr<Pebble>> Pebble::Start(const std::string& dir, const PebbleOptions& o) {
  std::unique_ptr<Pebble> pb(new Pebble());
  pb->ca_ = dir + "/pebble.crt";
  auto made = Run({testsupport::Program("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir + "/pebble.key", "-out", pb->ca_,
                   "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  if (!made) return made.error();
  pb->port_ = FreePort();
  pb->mgmt_ = FreePort();
  int tls = FreePort();
  if (pb->port_ == 0 || pb->mgmt_ == 0 || tls == 0)
    return base::Error::New("no free port above 20000 on 127.0.0.1");
  std::string keys;
  for (const auto& [kid, key] : o.eab)
    keys += fmt::format("{}\"{}\": \"{}\"", keys.empty() ? "" : ", ", kid, key);
  writeFile(dir + "/pebble.json",
            fmt::format(
                R"({{"pebble": {{"listenAddress": "127.0.0.1:{}", "managementListenAddress": "127.0.0.1:{}",
 "certificate": "{}", "privateKey": "{}", "httpPort": {}, "tlsPort": {}, "ocspResponderURL": "",
 "externalAccountBindingRequired": {}, "externalAccountMACKeys": {{{}}}{}}}}})",
                pb->port_, pb->mgmt_, pb->ca_, dir + "/pebble.key", o.httpPort, tls,
                o.eab.empty() ? "false" : "true", keys,
                o.validitySeconds > 0 ? fmt::format(", \"certificateValidityPeriod\": {}", o.validitySeconds)
                                      : std::string()));
  std::vector<std::string> env{"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=" + std::to_string(o.authzReuse),
                               "PEBBLE_WFE_NONCEREJECT=" + std::to_string(o.nonceReject)};
  env.insert(env.end(), o.env.begin(), o.env.end());
  auto p = Process::Start({.argv = {testsupport::Program("pebble"), "-config", dir + "/pebble.json",
                                    "-dnsserver", "127.0.0.1:" + std::to_string(o.dnsPort)},
                           .env = env,
                           .log = dir + "/pebble.log",
                           .port = pb->port_});
  if (!p) return p.error();
  pb->p_ = std::move(*p);
  return pb;
}

base::Result<std::string> Pebble::RootPEM() const {
  libcurl::Options o;
  o.caFile = ca_;
  libcurl::Session s(o);
  auto r = s.Do(deadline::Context(), {.url = "https://127.0.0.1:" + std::to_string(mgmt_) + "/roots/0"});
  if (!r) return r.error();
  if (r->status != 200) return base::Fail("pebble's root: HTTP {}", r->status);
  return r->body;
}

base::Error Pebble::RegisterAccount(const Client& client, const Accounts& accounts,
                                    const std::string& name) const {
  auto key = pki::NewServiceKey();
  if (!key) return key.error();
  auto reg = client.Register(deadline::Context::WithTimeout(deadline::Context(), std::chrono::seconds(60)),
                             {.Directory = Directory(), .Key = *key, .AgreeTerms = true});
  if (!reg) return reg.error();
  std::error_code ec;
  std::filesystem::remove_all(accounts.Dir + "/" + name, ec);
  Account a;
  a.Name = name;
  a.Provider = "custom";
  a.Directory = Directory();
  a.URI = reg->AccountURL;
  a.KeyType = "ECDSA P-256";
  return accounts.Add(a, *key);
}

}  // namespace acmecert::testing
