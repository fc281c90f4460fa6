// The agent's side of RFC 8555: registering an account, reading a
// directory's terms, and ordering a certificate through a challenge solver.
// Each operation starts afresh from the directory; nothing is kept between
// calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acme/client/http.h"
#include "acme/client/solvers.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/deadline/deadline.h"
#include "pki/cert.h"

namespace acmecert {

struct Registration {
  std::string Directory{};
  pki::Key Key{};       // the new account's key
  std::string Email{};  // "" for no contact
  bool AgreeTerms = false;
  std::string EABKeyID{};    // "" for no external account binding
  base::Secret EABMACKey{};  // as DecodeEABKey gives it
};

struct Registered {
  std::string AccountURL;
  std::string TermsOfService;  // "" when the directory publishes none
};

struct Terms {
  std::string TermsOfService;  // "" when none
  bool EABRequired = false;
};

// Receives one finished progress line.
using LogFunc = std::function<void(const std::string& line)>;

struct OrderRequest {
  std::string Directory{};
  pki::Key AccountKey{};
  std::string AccountURI{};          // the key id of every signed request
  std::vector<std::string> Names{};  // DNS names ("*." for a wildcard) or IP addresses, in order
  pki::Key Key{};                    // the certificate's key
  std::shared_ptr<acmecert::Solver> Solver{};
  LogFunc Logf{};  // empty: no lines
};

struct Issued {
  pki::Cert Leaf;
  std::vector<pki::Cert> Chain;  // above the leaf, without a self-signed root
  std::string OrderURL;
};

// The error of a directory that needs external account binding when no key
// id was sent.
extern const base::Error ErrNeedsEAB;

class Client {
 public:
  // Absent: each operation makes its own (NewHTTP()).
  std::shared_ptr<acmecert::HTTP> HTTP;

  base::Result<Registered> Register(const deadline::Context& ctx, const Registration& r) const;
  base::Result<Terms> TermsOf(const deadline::Context& ctx, const std::string& directory) const;
  base::Result<Issued> Obtain(const deadline::Context& ctx, const OrderRequest& q) const;

 private:
  std::shared_ptr<acmecert::HTTP> http() const;
};

// The certificate request for names, signed by key: IP addresses as such,
// other names as DNS names, in order; the first DNS name as common name
// when it is at most 64 bytes. DER.
base::Result<std::string> makeCSR(const pki::Key& key, const std::vector<std::string>& names);

// The leaf and the chain above it from the DER certificates an authority
// sent, checked against the certificate's key and the names asked for.
base::Result<Issued> chainOf(const std::vector<std::string>& der, const pki::Key& key,
                             const std::vector<std::string>& names);

// Whether a name is an IP address (it is then ordered and requested as one).
bool isIP(const std::string& name);

}  // namespace acmecert
