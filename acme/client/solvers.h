// Challenge solvers: they put the answer to one challenge where the
// certificate authority looks for it, and take it away afterwards. http-01
// answers are files in the web root nginx publishes; dns-01 answers are TXT
// records published through a DNS provider.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "acme/dnsprovider/provider.h"
#include "internal/base/error.h"
#include "internal/deadline/deadline.h"

namespace acmecert {

// The domain is the name being validated ("*." in front for a wildcard);
// the key authorization is the token, "." and the account key's thumbprint.
class Solver {
 public:
  virtual ~Solver() = default;
  virtual base::Error CleanUp(const deadline::Context& ctx, const std::string& domain,
                              const std::string& token, const std::string& keyAuth) = 0;
  virtual base::Error Present(const deadline::Context& ctx, const std::string& domain,
                              const std::string& token, const std::string& keyAuth) = 0;
  // The challenge type answered, as RFC 8555 names it.
  virtual std::string Type() const = 0;
};

// Whether a token may name a file: 1 to 256 characters of the base64url
// alphabet.
bool tokenOK(std::string_view token);

// http-01 through files under Dir/.well-known/acme-challenge/, which nginx
// serves. Files are 0644 and the directories made for them 0755, whatever
// the umask: nginx reads them as another user.
class Webroot : public Solver {
 public:
  explicit Webroot(std::string dir) : Dir(std::move(dir)) {}

  std::string Dir;

  base::Error CleanUp(const deadline::Context& ctx, const std::string& domain, const std::string& token,
                      const std::string& keyAuth) override;
  base::Error Present(const deadline::Context& ctx, const std::string& domain, const std::string& token,
                      const std::string& keyAuth) override;
  std::string Type() const override { return "http-01"; }

  // Why the web root cannot serve answers; absent when it can. Whether it
  // is writable is not tested.
  base::Error Available() const;

  // Where the answer for token goes.
  base::Result<std::string> path(std::string_view token) const;

  // Removes what writing an answer that a crash cut short left among the
  // answers. Part of the agent's settling at start.
  base::Error Settle() const;
};

// dns-01 through a provider: the TXT record is published, then Wait passes
// before the authority is asked to look. The order wiring wraps it in a
// solver that picks the provider per name.
struct DNS {
  std::shared_ptr<dnsprovider::Provider> Provider;
  std::chrono::nanoseconds Wait{0};

  // A wait cut short by the context returns the context's error and leaves
  // the record published; no clean-up follows a failed Present.
  base::Error Present(const deadline::Context& ctx, const std::string& domain, const std::string& token,
                      const std::string& keyAuth) const;
  base::Error CleanUp(const deadline::Context& ctx, const std::string& domain, const std::string& token,
                      const std::string& keyAuth) const;
};

// "_acme-challenge." and the domain without a leading "*.".
std::string DNS01Name(std::string_view domain);

// The base64url SHA-256 of the key authorization, without fill.
std::string DNS01Value(std::string_view keyAuth);

}  // namespace acmecert
