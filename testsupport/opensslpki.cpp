/*
 * Drives the openssl command to build a small tree of authorities and leaf certificates for tests,
 * with its working files in one temporary directory under names the caller picks. Root or
 * Intermediate has to make an authority before Issue, Revoke or CRL can use it as issuer. What was
 * issued and revoked lives in openssl's own database files. Chains grow downward: a new
 * certificate is put in front of its issuer's chain. A failing command marks the test failed but
 * does not stop the steps after it.
 */
#include "testsupport/opensslpki.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "internal/proc/run.h"
#include "testsupport/programs.h"

namespace testsupport {

namespace {

// One database per authority: what it issued, what it revoked, and the
// number of its next list. Extensions come from the file given to each
// issue, nothing from the request.
std::string caConfig(const std::string& name) {
  // dir is relative, so the config works only when openssl runs in the PKI's directory, as Run has
  // it do. unique_subject = no lets one subject be issued twice, as for a renewal. The policy
  // refuses a request without a commonName.
  return "[ca]\n"
         "default_ca = d\n"
         "[d]\n"
         "dir = " +
         name +
         ".db\n"
         "database = $dir/index.txt\n"
         "serial = $dir/serial\n"
         "crlnumber = $dir/crlnumber\n"
         "new_certs_dir = $dir\n"
         "default_md = sha256\n"
         "default_days = 3650\n"
         "default_crl_days = 7\n"
         "policy = any\n"
         "unique_subject = no\n"
         "copy_extensions = none\n"
         "email_in_dn = no\n"
         "[any]\n"
         "organizationalUnitName = optional\n"
         "commonName = supplied\n";
}

// A serial as openssl's serial file holds it: hexadecimal, an even number
// of digits.
std::string serialFile(long serial) {
  std::string hex = fmt::format("{:X}", serial);
  // 257 formats as "101" and is padded to "0101"; 255 is "FF" and stays.
  if (hex.size() % 2 != 0) hex.insert(0, "0");
  return hex + "\n";
}

}  // namespace

std::string OpenSSLTime(base::Time t) {
  std::string out;
  for (char c : base::FormatRFC3339(t)) {
    if (c != '-' && c != ':' && c != 'T') out += c;
  }
  return out;
}

OpenSSLPKI::OpenSSLPKI() = default;

std::string OpenSSLPKI::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{Program("openssl")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r =
      proc::Run(proc::Command{argv, {"PATH=/usr/bin:/bin"}, dir_.path(), std::chrono::seconds(30), 1 << 20});
  // EXPECT and not ASSERT: a fatal assertion needs a function that returns void. The caller gets
  // an empty string and goes on.
  EXPECT_TRUE(r.ok()) << r.error().Text();
  if (!r.ok()) return "";
  EXPECT_EQ(r->exit_code, 0) << "openssl " << args[0] << ": " << r->output;
  return r->output;
}

void OpenSSLPKI::keyFor(const std::string& name, const std::string& spec) {
  std::vector<std::string> args{"genpkey", "-out", name + ".key"};
  // "rsa:2048" gives 2048 bits. Anything else is taken as "ec:" and a curve and loses its first
  // three characters, so "ec:P-256" gives P-256.
  if (spec.rfind("rsa:", 0) == 0) {
    args.insert(args.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + spec.substr(4)});
  } else {
    args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + spec.substr(3)});
  }
  Run(args);
}

void OpenSSLPKI::database(const std::string& name) {
  dir_.Write(name + ".cnf", caConfig(name));
  // Starts with nothing issued, so calling this again for a name forgets its certificates. No
  // serial file is made here: each issue writes it just before openssl ca reads it.
  dir_.Write(name + ".db/index.txt", "");
  dir_.Write(name + ".db/crlnumber", "01\n");
}

void OpenSSLPKI::Root(const std::string& name, const std::string& cn) {
  keyFor(name, "ec:P-256");
  Run({"req", "-new", "-x509", "-key", name + ".key", "-out", name + ".crt", "-subj", "/CN=" + cn, "-days",
       "3650", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"});
  database(name);
  // The root is left out of what a client presents. With root r, intermediate i and leaf l, i's
  // chain is i alone and l's is l, then i.
  dir_.Write(name + ".chain.pem", "");
}

void OpenSSLPKI::Intermediate(const std::string& name, const std::string& cn, const std::string& issuer) {
  // Shared by all objects in the process and raised before use, so the first intermediate gets
  // 0x101, out of the way of small leaf serials: openssl ca refuses a serial its database already
  // holds.
  static long serial = 0x100;
  keyFor(name, "ec:P-256");
  Run({"req", "-new", "-key", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn});
  dir_.Write(name + ".ext",
             "[x]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
  dir_.Write(issuer + ".db/serial", serialFile(++serial));
  Run({"ca", "-batch", "-notext", "-config", issuer + ".cnf", "-cert", issuer + ".crt", "-keyfile",
       issuer + ".key", "-in", name + ".csr", "-out", name + ".crt", "-extfile", name + ".ext", "-extensions",
       "x", "-preserveDN"});
  database(name);
  // What a client sends above its own certificate: every authority up to
  // the root.
  dir_.Write(name + ".chain.pem", dir_.Read(name + ".crt") + dir_.Read(issuer + ".chain.pem"));
}

void OpenSSLPKI::Issue(const Leaf& l) {
  keyFor(l.name, l.key);
  Run({"req", "-new", "-key", l.name + ".key", "-out", l.name + ".csr", "-subj", l.subject});
  std::string ext = "[x]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature";
  if (l.key.rfind("rsa:", 0) == 0) ext += ",keyEncipherment";
  ext += "\n";
  if (!l.eku.empty()) ext += "extendedKeyUsage=" + l.eku + "\n";
  if (l.withDP) ext += "crlDistributionPoints=URI:http://crl.fleet.example/masters.crl\n";
  if (l.serverName127) ext += "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  // Written only to leave the identifier out; otherwise openssl's own default decides.
  if (!l.authorityKeyID) ext += "authorityKeyIdentifier=none\n";
  dir_.Write(l.name + ".ext", ext);
  dir_.Write(l.issuer + ".db/serial", serialFile(l.serial));
  std::vector<std::string> args{"ca",
                                "-batch",
                                "-notext",
                                "-config",
                                l.issuer + ".cnf",
                                "-cert",
                                l.issuer + ".crt",
                                "-keyfile",
                                l.issuer + ".key",
                                "-in",
                                l.name + ".csr",
                                "-out",
                                l.name + ".crt",
                                "-extfile",
                                l.name + ".ext",
                                "-extensions",
                                "x",
                                "-preserveDN"};
  if (!l.startDate.empty()) args.insert(args.end(), {"-startdate", l.startDate});
  if (!l.endDate.empty()) args.insert(args.end(), {"-enddate", l.endDate});
  Run(args);
  dir_.Write(l.name + ".chain.pem", dir_.Read(l.name + ".crt") + dir_.Read(l.issuer + ".chain.pem"));
}

void OpenSSLPKI::Revoke(const std::string& issuer, const std::string& name) {
  // Changes the database only: a revocation shows in lists generated after it. name.crt must still
  // hold the certificate meant, so revoke before issuing again under that name.
  Run({"ca", "-batch", "-config", issuer + ".cnf", "-cert", issuer + ".crt", "-keyfile", issuer + ".key",
       "-revoke", name + ".crt", "-crl_reason", "keyCompromise"});
}

void OpenSSLPKI::CRL(const std::string& issuer, const std::string& path, const std::string& lastUpdate,
                     const std::string& nextUpdate, long number) {
  // openssl raises the file after each list, so number 10 is written as "0A" and the next list is
  // 11. Zero or less leaves the count as it is.
  if (number > 0) dir_.Write(issuer + ".db/crlnumber", serialFile(number));
  std::vector<std::string> args{"ca",      "-batch",        "-config",  issuer + ".cnf",
                                "-cert",   issuer + ".crt", "-keyfile", issuer + ".key",
                                "-gencrl", "-out",          path};
  if (!lastUpdate.empty()) args.insert(args.end(), {"-crl_lastupdate", lastUpdate});
  if (!nextUpdate.empty()) args.insert(args.end(), {"-crl_nextupdate", nextUpdate});
  Run(args);
}

}  // namespace testsupport
