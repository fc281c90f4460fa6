// A real nginx for the store's tests: its own prefix in a temporary
// directory, one TLS server on 127.0.0.1 above port 20000, started as a
// child of the test and stopped by its pid.
#pragma once

#include <string>

#include <sys/types.h>

namespace certstore::testing {

class Nginx {
 public:
  // A configuration in prefix serving cert and key.
  Nginx(std::string prefix, const std::string& cert, const std::string& key);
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

 private:
  std::string prefix_;
  std::string conf_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace certstore::testing
