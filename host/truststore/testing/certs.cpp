/*
 * Builds throwaway certificates and a fake trust store for tests, and runs the openssl program on
 * them. Attr, RDN and Name encode a subject from the inside out; Make decodes it, signs a
 * certificate and parses the result back through Certificate::FromDER, so tests hold what the real
 * parser produced. Root then files the PEM text under names taken from SubjectHash, and Verifies
 * asks openssl whether a leaf chains to what was filed. A failed build step throws, while a failed
 * command comes back as an exit code and text.
 */
#include "host/truststore/testing/certs.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "internal/proc/run.h"
#include "testsupport/programs.h"

namespace truststore::testing {

namespace fs = std::filesystem;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + ": " + ossl::TakeError());
}

// Only RSA uses bits. A failed quick keygen returns null, which Make's key check turns into an
// exception; the DSA branch checks its own steps.
ossl::EVPPKeyPtr keyFor(KeyKind kind, int bits) {
  switch (kind) {
    case KeyKind::P256:
      return ossl::EVPPKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case KeyKind::P224:
      return ossl::EVPPKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-224"));
    case KeyKind::P521:
      return ossl::EVPPKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
    case KeyKind::RSA:
      // The size is a variadic argument that OpenSSL reads as a size_t, so passing the int without
      // the cast would be undefined behavior.
      return ossl::EVPPKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    case KeyKind::Ed25519:
      return ossl::EVPPKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    // DSA keys are generated from domain parameters, so those are made first and the key context
    // is opened on them.
    case KeyKind::DSA: {
      ossl::EVPPKeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
      EVP_PKEY* params = nullptr;
      check(pctx && EVP_PKEY_paramgen_init(pctx.get()) == 1 &&
                EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 1024) == 1 &&
                EVP_PKEY_paramgen(pctx.get(), &params) == 1,
            "dsa parameters");
      ossl::EVPPKeyPtr p(params);
      ossl::EVPPKeyCtxPtr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p.get(), nullptr));
      EVP_PKEY* key = nullptr;
      check(kctx && EVP_PKEY_keygen_init(kctx.get()) == 1 && EVP_PKEY_keygen(kctx.get(), &key) == 1,
            "dsa key");
      return ossl::EVPPKeyPtr(key);
    }
  }
  return nullptr;
}

// The value is in OpenSSL's extension config syntax, such as "critical,CA:TRUE". X509_add_ext
// stores a copy, so ext still frees its own object.
void addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  ossl::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext && X509_add_ext(x, ext.get(), -1) == 1, "extension");
}

// Writes the shortest DER length form: 5 bytes give 05, 200 give 81 c8, 300 give 82 01 2c. Content
// must stay below 65536 bytes, the limit of the two-byte form.
std::string tlv(unsigned char tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  size_t len = content.size();
  if (len < 0x80) {
    out += static_cast<char>(len);
  } else if (len < 0x100) {
    out += '\x81';
    out += static_cast<char>(len);
  } else {
    out += '\x82';
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xff);
  }
  out.append(content);
  return out;
}

}  // namespace

// The encoded OID already carries its own tag and length, so only the value is wrapped: commonName
// "x" as UTF8String gives 30 08 06 03 55 04 03 0c 01 78. The value is not checked against the tag,
// which lets tests build malformed strings.
std::string Attr(int nid, int tag, std::string_view value) {
  const ASN1_OBJECT* obj = OBJ_nid2obj(nid);
  unsigned char* der = nullptr;
  int n = i2d_ASN1_OBJECT(obj, &der);
  ossl::BytesPtr own(der);
  std::string oid(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  return tlv(0x30, oid + tlv(static_cast<unsigned char>(tag), value));
}

// Keeps the given order instead of sorting as DER asks of a SET OF, so tests can encode the same
// attributes in different orders.
std::string RDN(const std::vector<std::string>& attrs) {
  std::string body;
  for (const auto& a : attrs) body += a;
  return tlv(0x31, body);
}

std::string Name(const std::vector<std::string>& rdns) {
  std::string body;
  for (const auto& r : rdns) body += r;
  return tlv(0x30, body);
}

Shape CA(std::string cn) {
  Shape s;
  s.cn = std::move(cn);
  return s;
}

Shape Leaf(std::string cn) {
  Shape s = CA(std::move(cn));
  s.ca = false;
  return s;
}

Made Make(const Shape& shape, const Made* issuer, const EVP_PKEY* reuse) {
  Made m;
  if (reuse != nullptr) {
    // m.key releases one reference when destroyed, so the caller's key needs an extra one to stay
    // valid.
    EVP_PKEY_up_ref(const_cast<EVP_PKEY*>(reuse));
    m.key.reset(const_cast<EVP_PKEY*>(reuse));
  } else {
    m.key = keyFor(shape.key, shape.rsaBits);
  }
  check(m.key != nullptr, "key");
  ossl::X509Ptr x(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(x && X509_set_version(x.get(), 2) == 1, "version");
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // Dropping two bits keeps the serial below 2^62, so it encodes as a positive INTEGER of at most
  // eight bytes.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial >> 2);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), shape.notBeforeSecs);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), shape.notAfterSecs);

  std::string subject = shape.subject;
  if (subject.empty()) {
    subject = Name(
        {RDN({Attr(NID_organizationName, 12, "Quorvane Test")}), RDN({Attr(NID_commonName, 12, shape.cn)})});
  }
  // d2i advances the pointer it is given, hence a separate p rather than the string's own data
  // pointer.
  const auto* p = reinterpret_cast<const unsigned char*>(subject.data());
  ossl::X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject.size())));
  check(name != nullptr, "subject");
  check(X509_set_subject_name(x.get(), name.get()) == 1, "set subject");
  X509_NAME* issuerName = issuer ? X509_get_subject_name(issuer->cert.get()) : name.get();
  check(X509_set_issuer_name(x.get(), issuerName) == 1, "set issuer");
  check(X509_set_pubkey(x.get(), m.key.get()) == 1, "pubkey");
  addExt(x.get(), NID_basic_constraints, shape.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (shape.ca) addExt(x.get(), NID_key_usage, "critical,keyCertSign,cRLSign");

  EVP_PKEY* signer = issuer ? issuer->key.get() : m.key.get();
  const EVP_MD* md = shape.md;
  // Ed25519 takes no separate digest. The signer's key decides, not the new certificate's: a P-256
  // leaf under an Ed25519 issuer is also signed with a null md.
  if (md == nullptr && EVP_PKEY_get_base_id(signer) != EVP_PKEY_ED25519) md = EVP_sha256();
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, or 0 on failure.
  check(X509_sign(x.get(), signer, md) > 0, "sign");

  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  ossl::BytesPtr own(der);
  auto cert = Certificate::FromDER(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  check(cert.ok(), "parse");
  m.cert = *cert;
  m.pem = CertPEM({m.cert});
  return m;
}

// A run that yields no result returns -1 with the error's text, so a caller testing for 0 sees a
// failure.
std::pair<int, std::string> Command(const std::vector<std::string>& argv) {
  proc::Command c;
  c.argv = argv;
  auto out = proc::Run(c);
  if (!out.ok()) return {-1, out.error().Text()};
  return {out->exit_code, out->output};
}

std::pair<int, std::string> OpenSSL(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testsupport::Program("openssl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return Command(argv);
}

// The TempDir base is constructed before the store member, so path() is ready for it.
Root::Root() : store{path(), "/usr/local"} { Mkdir("etc/ssl/certs"); }

std::string Root::Hash(const Made& m) const {
  auto h = SubjectHash(m.cert.RawSubject());
  if (!h.ok()) throw std::runtime_error(h.error().Text());
  return *h;
}

std::string Root::Base(const std::string& file, const Made& m, bool linked) {
  Write("usr/share/certs/trusted/" + file, m.pem, 0444);
  if (!linked) return "";
  std::string hash = Hash(m);
  int n = 0;
  // symlink_status looks at the link itself. Following it would report a dangling link as absent
  // and pick a name already taken: with hash.0 and hash.1 present, n must end at 2.
  while (fs::symlink_status(Sub("etc/ssl/certs/" + hash + "." + std::to_string(n))).type() !=
         fs::file_type::not_found) {
    ++n;
  }
  std::string copy = hash + "." + std::to_string(n);
  // The target is absolute and lacks the temporary root, so opening the link directly leads to the
  // host's own tree, not to the file written above.
  fs::create_symlink("/usr/share/certs/trusted/" + file, Sub("etc/ssl/certs/" + copy));
  return copy;
}

// OpenSSL tries hash.0, hash.1 and so on until one is missing, so certificates sharing a subject
// need numbers without gaps.
std::string Root::Copy(const std::string& dir, const Made& m) {
  std::string hash = Hash(m);
  int n = 0;
  while (fs::symlink_status(Sub(dir + "/" + hash + "." + std::to_string(n))).type() !=
         fs::file_type::not_found)
    ++n;
  std::string copy = hash + "." + std::to_string(n);
  Write(dir + "/" + copy, m.pem, 0444);
  return copy;
}

void Root::SetBundle(const std::string& content, unsigned mode) { Write("etc/ssl/cert.pem", content, mode); }

std::vector<std::string> Root::Entries(const std::string& rel) const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Sub(rel), ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Root::Leftovers() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path(), ec); it != fs::recursive_directory_iterator();
       ++it) {
    std::string name = it->path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.starts_with(".quorvane-removing-")) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

// Uses lstat, so a link reports its own mode; the mask drops the file type but keeps the setuid,
// setgid and sticky bits.
unsigned Root::Mode(const std::string& rel) const {
  struct stat st {};
  ::lstat(Sub(rel).c_str(), &st);
  return st.st_mode & 07777;
}

bool Root::Verifies(const Made& leaf) const {
  std::error_code ec;
  // Clears the leaf of an earlier call; the error code absorbs its absence on the first.
  fs::remove(Sub("leaf.pem"), ec);
  Write("leaf.pem", leaf.pem);
  // Turning off the default CA file and store keeps the host's own trusted roots from making the
  // check pass.
  auto [code, out] =
      OpenSSL({"verify", "-no-CAfile", "-no-CAstore", "-CApath", Sub("etc/ssl/certs"), Sub("leaf.pem")});
  return code == 0;
}

// A dangling link counts as existing, since the link is not followed.
bool Root::Exists(const std::string& rel) const {
  return fs::symlink_status(Sub(rel)).type() != fs::file_type::not_found;
}

}  // namespace truststore::testing
