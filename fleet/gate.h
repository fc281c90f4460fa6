// The fleet's gate over tool calls, as the tool server asks it: it reads
// each request's fleet claim and master's transport, and refuses a master's
// call that does not come with that master's own certificate, then one the
// term fence refuses. It also reads the masters' authority whose
// certificates TLS handshakes ask for.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "fleet/fence.h"
#include "internal/ossl/ossl.h"
#include "mcp/fleetgate.h"

namespace fleet {

struct GateSettings {
  std::string mastersFile;  // the fleet masters' authority (PEM); empty: none
  bool byProxy = false;     // a proxy in front of the agent verifies the masters' certificates
};

class Gate final : public mcp::FleetGate {
 public:
  // fence may be absent (the fence is switched off).
  Gate(std::shared_ptr<TermFence> fence, GateSettings settings)
      : fence_(std::move(fence)), settings_(std::move(settings)) {}

  // The masters' authority: none without a file; the fence's own when it
  // proves claims (the file is parsed once, and the one store is shared);
  // else read here by the one reader (ReadMasters, whose sentence an
  // unusable file stops the start with). Each authority in it that is not
  // self-signed is logged as the anchor it becomes.
  base::Result<ossl::X509StorePtr> ClientAuthority() override;

  void Read(const mcphttp::Request& r, mcp::Context& ctx) const override;

  // The master's transport first, then the fence.
  base::Error Check(const mcp::Context& ctx) override;

  const GateSettings& settings() const { return settings_; }

 private:
  ossl::X509StorePtr masters() const;  // shared; null until the authority is read

  const std::shared_ptr<TermFence> fence_;
  const GateSettings settings_;
  mutable std::mutex mu_;  // guards masters_
  ossl::X509StorePtr masters_;
};

}  // namespace fleet
