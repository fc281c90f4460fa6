// Judging material offered to be kept as one of this machine's own
// certificates: which certificate is meant, whether the key belongs to it,
// whether it is usable now and for its purpose, and where its chain ends.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "internal/base/timefmt.h"
#include "internal/jsonio/describe.h"
#include "pki/cert.h"
#include "pki/finding.h"
#include "pki/material.h"

namespace pki {

// What a certificate is for: "server", "client" or "server-and-client".
// Any other word stands for no usage at all.
using Purpose = std::string;

inline const Purpose kPurposeServer = "server";
inline const Purpose kPurposeClient = "client";
inline const Purpose kPurposeServerAndClient = "server-and-client";

// A certificate that ends within this many days is kept with a warning.
inline constexpr int kExpiryWarningDays = 30;

// The three purposes, in the order server, client, server-and-client.
const std::vector<Purpose>& Purposes();

// The extended key usages (NIDs) a purpose stands for, in order; empty for
// an unknown word.
std::vector<int> usages(const Purpose& p);

// The judgement of CheckKept. The material is acceptable exactly when
// Blocks is empty.
struct Checked {
  Cert Leaf;                // the certificate meant, or empty
  std::vector<Cert> Chain;  // intermediates of the verified chain, from the leaf's issuer up
  pki::Key Key;             // the key that came with the material
  std::string ChainStatus;  // "trusted", "untrusted-root", "self-signed", "incomplete" or ""
  std::vector<Finding> Blocks;
  std::vector<Finding> Warnings;

  template <class... Args>
  void block(std::string id, fmt::format_string<Args...> f, Args&&... args) {
    Blocks.push_back({std::move(id), fmt::format(f, std::forward<Args>(args)...)});
  }
  template <class... Args>
  void warn(std::string id, fmt::format_string<Args...> f, Args&&... args) {
    Warnings.push_back({std::move(id), fmt::format(f, std::forward<Args>(args)...)});
  }
};

// Judges material for the purpose at now. roots is the pool of trusted
// roots (the machine's trust store), or null when there is none. Never
// fails: every problem is a finding.
Checked CheckKept(const Material& m, const Purpose& purpose, const std::vector<Cert>* roots, base::Time now);

// The chain from leaf to an anchor among roots (any certificate of the pool
// ends a chain), through intermediates, valid at now, in which every
// certificate allows one same usage of usages. The error is the verifier's.
base::Result<std::vector<Cert>> verifyChain(const Cert& leaf, const std::vector<Cert>& roots,
                                            const std::vector<Cert>& intermediates,
                                            const std::vector<int>& usages, base::Time now);

}  // namespace pki
