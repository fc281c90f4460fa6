/*
 * Starts the local servers the ACME client's tests talk to, by writing each one's config into the
 * caller's directory and then launching the program on it. Both Start functions ask FreePort for
 * their ports first, because the config text needs the numbers, and treat 0 as failure. A WebRoot
 * keeps its port and directory so that Restart can launch nginx again on the same config. A Pebble
 * keeps two ports and the path of its certificate, from which the directory URL, the root download
 * and account registration are all derived.
 */
#include "acme/client/testing/peers.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/libcurl/http.h"
#include "pki/authority.h"
#include "testsupport/programs.h"

namespace acmecert::testing {

namespace {

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// This is a fmt format string, so nginx's own braces are doubled and single ones name arguments.
// The pid, log and temp paths all point into dir, which keeps nginx away from its compiled-in
// locations.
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

base::Result<std::unique_ptr<WebRoot>> WebRoot::Start(const std::string& dir, const std::string& root) {
  std::unique_ptr<WebRoot> w(new WebRoot());
  w->port_ = FreePort();
  if (w->port_ == 0) return base::Error::New("no free port above 20000 on 127.0.0.1");
  writeFile(dir + "/nginx.conf", fmt::format(kNginxConf, fmt::arg("dir", dir), fmt::arg("port", w->port_),
                                             fmt::arg("root", root)));
  w->dir_ = dir;
  // The config, dir_ and port_ must be in place by now, since Restart reads all three.
  if (auto err = w->Restart()) return err;
  return w;
}

// On the first call, from Start, p_ is still null and there is nothing to stop. Later the old
// process has to go first, because the new one listens on the same port.
base::Error WebRoot::Restart() {
  if (p_) p_->Stop();
  // With "daemon off;" nginx stays in the foreground, so the process started here is the master
  // itself and not a parent that exits at once.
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
  // This port only goes into pebble's config and is not kept in pb.
  int tls = FreePort();
  if (pb->port_ == 0 || pb->mgmt_ == 0 || tls == 0)
    return base::Error::New("no free port above 20000 on 127.0.0.1");
  // Builds the inside of a JSON object: keys a and b with values x and y give "a": "x", "b": "y".
  // The comma goes in front of every entry but the first.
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
                           .port = pb->port_,
                           // The root is read from the management listener, which
                           // pebble opens on its own, after or before the other.
                           .alsoPorts = {pb->mgmt_}});
  if (!p) return p.error();
  pb->p_ = std::move(*p);
  return pb;
}

// Reads from the management port, which presents the same certificate as the ACME one, so ca_ is
// what the session trusts here too. A status other than 200 becomes an error, so that an error
// page is not handed back as PEM.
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
  // The 60 seconds bound the registration as a whole.
  auto reg = client.Register(deadline::Context::WithTimeout(deadline::Context(), std::chrono::seconds(60)),
                             {.Directory = Directory(), .Key = *key, .AgreeTerms = true});
  if (!reg) return reg.error();
  std::error_code ec;
  // The old account is removed only after the new registration has succeeded, so a failed one
  // leaves it in place. A directory that does not exist is no error for remove_all.
  std::filesystem::remove_all(accounts.Dir + "/" + name, ec);
  Account a;
  a.Name = name;
  a.Provider = "custom";
  a.Directory = Directory();
  a.URI = reg->AccountURL;
  // A fixed label, not read from the key: it has to change along with the kind of key made above.
  a.KeyType = "ECDSA P-256";
  base::Made made;
  return accounts.Add(a, *key, made);
}

}  // namespace acmecert::testing
