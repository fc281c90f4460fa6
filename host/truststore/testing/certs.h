// Tests only: certificates shaped as each test needs (subject bytes, key
// kind, validity, signature digest), a fake trust store laid out as certctl
// leaves it, and the openssl command.
#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "host/truststore/cert.h"
#include "host/truststore/store.h"
#include "internal/ossl/ossl.h"
#include "testsupport/tempdir.h"

namespace truststore::testing {

enum class KeyKind { P256, P224, P521, RSA, Ed25519, DSA };

struct Shape {
  std::string cn = "Test CA";
  // The subject as DER; empty means O=Quorvane Test, CN=cn.
  std::string subject;
  bool ca = true;
  KeyKind key = KeyKind::P256;
  int rsaBits = 2048;
  long notBeforeSecs = -3600;  // from now
  long notAfterSecs = 365L * 86400;
  const EVP_MD* md = nullptr;  // nullptr: SHA-256 (none for Ed25519)
};

// An authority, or a leaf (no CA flag), named cn.
Shape CA(std::string cn);
Shape Leaf(std::string cn);

struct Made {
  Certificate cert;
  ossl::EVPPKeyPtr key;
  std::string pem;
};

// Signed by issuer, or by itself when issuer is null. The same key is used
// again when reuse is given.
Made Make(const Shape& shape, const Made* issuer = nullptr, const EVP_PKEY* reuse = nullptr);

// What a change made, for a test that reads only its answer: a record of
// this thread's, emptied at each call.
inline base::Made& Unread() {
  thread_local base::Made made;
  made = base::Made{};
  return made;
}

// DER helpers for subjects.
std::string Attr(int nid, int tag, std::string_view value);
std::string RDN(const std::vector<std::string>& attrs);
std::string Name(const std::vector<std::string>& rdns);

// A command's exit status and output; OpenSSL runs the openssl program
// named in the tree's program list (testsupport::Program).
std::pair<int, std::string> Command(const std::vector<std::string>& argv);
std::pair<int, std::string> OpenSSL(const std::vector<std::string>& args);

// A trust store under a temporary root, with helpers that lay files out as
// certctl and packages do.
class Root : public testsupport::TempDir {
 public:
  Root();
  Store store;

  std::string Hash(const Made& m) const;
  // A base source usr/share/certs/trusted/<file> and, when linked, a
  // certctl-style copy in etc/ssl/certs: an absolute link to the source.
  // Returns the copy's name.
  std::string Base(const std::string& file, const Made& m, bool linked = true);
  // A hash-named regular copy in dir (etc/ssl/certs or etc/ssl/untrusted)
  // with the lowest free number; returns its name.
  std::string Copy(const std::string& dir, const Made& m);
  // Writes content to etc/ssl/cert.pem.
  void SetBundle(const std::string& content, unsigned mode = 0644);
  std::string Bundle() const { return Read("etc/ssl/cert.pem"); }
  // Entries of a directory, sorted; empty when it is missing.
  std::vector<std::string> Entries(const std::string& rel) const;
  // Every name under the root that is a temporary or set-aside file.
  std::vector<std::string> Leftovers() const;
  unsigned Mode(const std::string& rel) const;
  // Whether the openssl command verifies leaf against the hashed trust
  // directory alone.
  bool Verifies(const Made& leaf) const;
  bool Exists(const std::string& rel) const;
};

}  // namespace truststore::testing
