// Intermediates for fleet masters: a master that manages this machine sends
// a certificate request for a key it holds, and the installation's root
// signs a CA certificate for it that may issue end-entity certificates only.
// The root key is normally off the machine, so this is an occasional act
// the operator prepares by bringing root.key back. Nothing here takes a
// lock, writes a file or keeps anything: the certificate goes back to the
// caller, which hands it to the master.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/x509.h>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"
#include "pki/cert.h"
#include "pki/sign.h"

namespace pki {

// Limits on what a master sends.
inline constexpr size_t kMaxMasterName = 63;
inline constexpr size_t kMaxMasterCSR = 16384;
// The least validity the root must have left to sign a master's intermediate.
inline constexpr int kMasterRootDaysLeft = 30;
// How long a master's intermediate lasts at most.
inline constexpr int kMasterDays = 1825;

// A refusal of a master's request: callers find it with
// err.As<pki::MasterRefusal>() and report ID; the error's text is Reason.
struct MasterRefusal {
  std::string ID;
  std::string Reason;
};

// A parsed certificate request whose self-signature has been checked.
// Copies share one parsed object.
class CSR {
 public:
  CSR() = default;
  static CSR Adopt(ossl::X509ReqPtr r);
  X509_REQ* get() const { return r_.get(); }
  explicit operator bool() const { return r_ != nullptr; }
  // The key the request is for, shared with the request.
  Key PublicKey() const;

 private:
  std::shared_ptr<X509_REQ> r_;
};

struct MasterRequest {
  std::string Name{};
  std::string CSRPEM{};
  pki::Rand Rand{};  // empty: the system's source
  base::Time Now{};  // zero: the current time
};

// What would be signed.
struct MasterPlan {
  std::string Name;
  pki::Subject Subject;  // O: the root's organisations; OU: "master"; CN: "Quorvane fleet master <name>"
  base::Time NotAfter;
  Cert Root;
  CSR Request;
  base::Time Now;
};

// Absent when name may name a master, else a bad-master refusal.
base::Error CheckMasterName(std::string_view name);

// The request of pem, or a bad-csr refusal.
base::Result<CSR> ParseMasterCSR(std::string_view pem);

// What signing req with the authority in dir would give, or the first
// refusal. The root key is asked about before anything the master sent.
base::Result<MasterPlan> PlanMasterIntermediate(const std::string& dir, MasterRequest req);

// Plans, then signs with root.key read for this one signature.
base::Result<std::pair<Cert, MasterPlan>> SignMasterIntermediate(const std::string& dir, MasterRequest req);

}  // namespace pki
