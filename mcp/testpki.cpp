/*
 * Makes short-lived certificates and revocation lists with the openssl program, and sends HTTPS
 * requests that can present them. The certificate authority's state lives in files in one
 * directory, laid out by the constructor, and each later openssl command reads and updates them.
 * Order therefore matters: a certificate must be issued before it can be revoked, and a revocation
 * shows only in a list generated afterwards. The TLS client makes its connection and handshake
 * once, and requests then run over it one at a time.
 */
#include "mcp/testpki.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/proc/run.h"
#include "mcp/paths.h"

namespace mcp::testing_pki {

namespace {

// Shared by the authority and the server pair; DIR is replaced by the real directory before use.
// The two client sections differ only in the CRL address. copy_extensions = none makes the chosen
// section the only source of extensions, whatever the request asks for, and unique_subject = no
// lets several certificates share a subject.
constexpr const char* kConfig = R"([req]
distinguished_name = req_dn
[req_dn]
[ca]
default_ca = fleet
[fleet]
dir = DIR
database = $dir/index.txt
new_certs_dir = $dir/newcerts
serial = $dir/serial
crlnumber = $dir/crlnumber
certificate = $dir/ca.crt
private_key = $dir/ca.key
default_md = sha256
default_days = 30
default_crl_days = 7
policy = anything
unique_subject = no
copy_extensions = none
[anything]
organizationalUnitName = optional
commonName = supplied
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[client_dp]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = clientAuth
crlDistributionPoints = URI:http://crl.fleet.example/masters.crl
[client_nodp]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = clientAuth
[server_ext]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
)";

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Keeps only the digits and puts the Z back: 2026-10-19T08:05:03Z becomes 20261019080503Z. This
// relies on a UTC time with whole seconds, as a fraction or an offset would add digits.
std::string openSSLTime(base::Time t) {
  // YYYYMMDDHHMMSSZ
  std::string s = base::FormatRFC3339(t);  // 2026-10-19T08:05:03Z
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out + "Z";
}

}  // namespace

// args must not be empty, since its first entry names the command in the failure text. A failure
// is recorded with EXPECT, so the test goes on and the caller may find files missing.
std::string OpenSSL(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::Run(proc::Command{argv, {"PATH=/usr/bin:/bin"}, dir, std::chrono::seconds(30), 1 << 20});
  EXPECT_TRUE(r.ok()) << r.error().Text();
  if (!r.ok()) return "";
  EXPECT_EQ(r->exit_code, 0) << args[0] << ": " << r->output;
  return r->output;
}

// Gives the first path that can be executed, or "" when there is none.
std::string CurlPath() {
  for (const char* p : {"/usr/bin/curl", "/usr/local/bin/curl", "/bin/curl"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

FleetCA::FleetCA(std::string dir, const std::string& cn) : dir_(std::move(dir)) {
  // "openssl ca" stores a copy of each certificate it signs here and fails without the directory.
  // The call creates dir_ as well.
  std::filesystem::create_directories(dir_ + "/newcerts");
  std::string config = kConfig;
  // Only the first DIR is replaced; the other paths in the section build on $dir.
  config.replace(config.find("DIR"), 3, dir_);
  writeFile(Path("openssl.cnf"), config);
  // An empty index means that nothing has been issued yet; the file itself must exist.
  writeFile(Path("index.txt"), "");
  // Serials are hexadecimal, so the first certificate gets 0x1000, which is 4096, and openssl
  // counts the file up from there.
  writeFile(Path("serial"), "1000\n");
  writeFile(Path("crlnumber"), "1000\n");
  // With -x509 the request signs itself, which makes it the root; ca_ext allows it to sign
  // certificates and CRLs.
  OpenSSL(dir_, {"req",    "-x509",   "-new",    "-newkey",     "ec",          "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", "ca.key",  "-out",        "ca.crt",      "-subj",    "/CN=" + cn,
                 "-days",  "30",      "-config", "openssl.cnf", "-extensions", "ca_ext"});
}

// Creates a key and a request first, then has the authority sign it, which also records it in
// index.txt. The subject needs a CN, as the policy demands one, while the OU may be absent. withDP
// decides whether the certificate names a CRL address.
void FleetCA::Issue(const std::string& name, const std::string& subject, bool withDP) {
  OpenSSL(dir_, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 name + ".key", "-out", name + ".csr", "-subj", subject, "-config", "openssl.cnf"});
  // -batch signs without asking for confirmation, which no one could answer here.
  OpenSSL(dir_, {"ca", "-batch", "-notext", "-config", "openssl.cnf", "-extensions",
                 withDP ? "client_dp" : "client_nodp", "-in", name + ".csr", "-out", name + ".crt"});
}

// Only marks the certificate in index.txt. Lists written earlier stay as they are until GenCRL
// runs again.
void FleetCA::Revoke(const std::string& name) {
  OpenSSL(dir_, {"ca", "-config", "openssl.cnf", "-revoke", name + ".crt"});
}

// Lists everything revoked so far. Without times the list starts now and lasts the 7 days from the
// config; a next in the past gives a list that is already out of date.
void FleetCA::GenCRL(const std::string& out, std::optional<base::Time> last, std::optional<base::Time> next) {
  std::vector<std::string> args{"ca", "-config", "openssl.cnf", "-gencrl", "-out", out};
  if (last) {
    args.push_back("-crl_lastupdate");
    args.push_back(openSSLTime(*last));
  }
  if (next) {
    args.push_back("-crl_nextupdate");
    args.push_back(openSSLTime(*next));
  }
  OpenSSL(dir_, args);
}

// Self-signed, so it needs no authority, and valid for 2 days. The directory must exist already.
// The name server.cnf keeps it from overwriting an authority's openssl.cnf in the same place.
void ServerPair(const std::string& dir, const std::string& name, const std::string& cn) {
  std::string config = kConfig;
  config.replace(config.find("DIR"), 3, dir);
  writeFile(dir + "/server.cnf", config);
  OpenSSL(dir, {"req",    "-x509",   "-new",        "-newkey",    "ec",          "-pkeyopt",  "ec_paramgen_curve:P-256",
                "-nodes", "-keyout", name + ".key", "-out",       name + ".crt", "-subj",     "/CN=" + cn,
                "-days",  "2",       "-config",     "server.cnf", "-extensions", "server_ext"});
}

ossl::X509Ptr ReadCert(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The BIO reads straight from pem without a copy, so pem must outlive it. When the file is
  // missing or holds no certificate, the PEM call below gives null.
  ossl::BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return ossl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Drops a leading time such as "2026/10/19 08:05:03 ", which is 20 characters with a slash at 4
// and a space at 19, and one closing newline. The size is checked first, so a short line is never
// indexed past its end.
std::string LogMessage(std::string_view line) {
  if (line.size() >= 20 && line[4] == '/' && line[19] == ' ') line.remove_prefix(20);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return std::string(line);
}

// ok_ is set only by a finished handshake; on an earlier return Do answers with status 0. An empty
// cert connects without a client certificate.
TLSClient::TLSClient(const std::string& addr, const std::string& cert, const std::string& key) {
  auto hp = netaddr::SplitHostPort(addr);
  if (!hp) return;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
  ::inet_pton(AF_INET, hp->host.c_str(), &sa.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
  // Reads give up after 5 seconds of silence, so a server that doesn't answer can't hang the test.
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!cert.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      // OpenSSL keeps errors in a queue for each thread; one left behind could be taken for the
      // failure of a later call.
      ERR_clear_error();
      return;
    }
  }
  ssl_.reset(SSL_new(ctx_.get()));
  SSL_set_fd(ssl_.get(), fd_);
  // Under TLS 1.3 this can succeed although the server goes on to reject the client certificate;
  // the refusal then shows up at the first read.
  ok_ = SSL_connect(ssl_.get()) == 1;
  ERR_clear_error();
}

TLSClient::~TLSClient() {
  // The TLS object goes before its socket. SSL_set_fd doesn't take over the descriptor, so it is
  // closed here by hand.
  ssl_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// False stands for a close, a timeout or an error alike.
bool TLSClient::readSome(std::string& buf) {
  char tmp[16384];
  int n = SSL_read(ssl_.get(), tmp, sizeof tmp);
  ERR_clear_error();
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

testing_http::Response TLSClient::Do(const std::string& method, const std::string& target,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     const std::string& body) {
  testing_http::Response r;
  if (!ok_) return r;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST always states its length, 0 included, so the server knows that no body follows.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (SSL_write(ssl_.get(), req.data(), static_cast<int>(req.size())) <= 0) {
    ERR_clear_error();
    return r;
  }
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readSome(buf)) return r;
  }
  std::string head = buf.substr(0, end);
  // The last read may have brought the start of the body along; what follows the blank line stays
  // in buf.
  buf.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string status = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters, the least that holds a full status code.
  if (status.size() < 12) return r;
  r.status = std::stoi(status.substr(9, 3));
  size_t length = 0;
  // pos stands on the CRLF before a header line, so the line starts at pos + 2 and is next - pos -
  // 2 long. The last line has no CRLF after it and runs to the end of head; a head without headers
  // skips the loop.
  for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(name, value);
      if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
    }
    pos = next;
  }
  // Without a Content-Length nothing more is read and the body is empty. If the connection ends
  // early, the part that came is returned.
  while (buf.size() < length) {
    if (!readSome(buf)) break;
  }
  r.body = buf.substr(0, length);
  return r;
}

}  // namespace mcp::testing_pki
