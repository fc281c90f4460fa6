// A real nginx for tests: its own prefix in a temporary directory, one TLS
// server on 127.0.0.1 above port 20000, its master process started as a
// child of the test (a reload is a SIGHUP to that pid; nginx without a
// master does not come back whole from one) and stopped by its pid.
#pragma once

#include <memory>
#include <string>

#include "testsupport/peer.h"

namespace testsupport {

class Nginx {
 public:
  // A configuration, prefix/nginx.conf, serving cert and key; extra goes
  // into its http block as it is (an include, say).
  Nginx(std::string prefix, const std::string& cert, const std::string& key, const std::string& extra = "");
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // nginx -t on the configuration; its output goes to *out.
  bool Test(std::string* out) const;
  // Starts it and waits until it accepts connections.
  bool Start(std::string* out);
  // openssl s_client to it for serverName: whether the chain it sends
  // verifies to caFile alone and names serverName.
  bool Verify(const std::string& caFile, const std::string& serverName, std::string* out) const;
  // The SHA-256 fingerprint of the certificate it serves now, as openssl
  // x509 -fingerprint prints it ("AB:CD:..."); empty, with *out saying why,
  // when there is none.
  std::string Served(std::string* out) const;

  const std::string& prefix() const { return prefix_; }
  const std::string& conf() const { return conf_; }
  std::string pidFile() const { return prefix_ + "/nginx.pid"; }
  int port() const { return port_; }

 private:
  std::string prefix_;
  std::string conf_;
  int port_ = 0;
  std::unique_ptr<Process> running_;
};

}  // namespace testsupport
