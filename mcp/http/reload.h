// The serving certificate, looked at again during handshakes: a renewed
// certificate takes effect for new connections without a restart. The files
// are read at most once a second, and only when a handshake asks; a pair
// that cannot be read or does not load never replaces the last good one.
// The key is read through the one key reader (fsutil::ReadKeyFile), judged
// on the file opened, a symbolic link followed. A key its group or others
// may read is served all the same, since deployments may share it with a
// group, and logged as a WARNING when first seen so and when its mode
// changes.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "internal/base/error.h"
#include "mcp/http/tls.h"

namespace mcphttp {

class CertReloader {
  struct Key {};

 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  CertReloader(Key, std::string certFile, std::string keyFile, Clock now);

  // The reloader with the pair loaded, or why it cannot be: "mcp: tls
  // certificate: ...", "mcp: tls key: ..." or "mcp: tls key pair: ...". now
  // replaces the clock (tests); empty is the steady clock.
  static base::Result<std::shared_ptr<CertReloader>> New(std::string certFile, std::string keyFile,
                                                         Clock now = {});

  // The pair to serve now. When a second has passed since the last look,
  // the files are looked at again first. Never fails.
  std::shared_ptr<const KeyPair> Get();

 private:
  using Sum = std::array<unsigned char, 32>;
  struct Contents {
    std::string cert;
    std::string key;  // wiped when dropped
    mode_t keyPerm = 0;  // the key file's permission bits
    Sum sum{};
    Contents() = default;
    Contents(Contents&&) = default;
    Contents& operator=(Contents&&) = default;
    ~Contents();
  };

  base::Result<Contents> read() const;
  void refresh();
  void warnIfShared(mode_t keyPerm);

  const std::string certFile_;
  const std::string keyFile_;
  std::mutex mu_;  // guards cert_, lastCheck_ and refreshing_, never held across a look at the files
  std::shared_ptr<const KeyPair> cert_;
  std::chrono::steady_clock::time_point lastCheck_;
  bool refreshing_ = false;  // a handshake is looking at the files
  // Only the one handshake looking at the files reads and writes these.
  Sum sum_{};
  Sum badSum_{};
  // Why the files could not be read at the last look; empty when they
  // could. A failure is logged when it begins or changes, not at every look.
  std::string readFailure_;
  // The key file's mode last warned about; 0 while it is the owner's alone.
  mode_t warnedPerm_ = 0;
  Clock now_;
};

}  // namespace mcphttp
