/*
 * Wraps one libcurl session in the HTTP interface, with its limits and allowed protocols fixed
 * when it is built.
 */
#include "acme/client/http.h"

namespace acmecert {

namespace {

class curlHTTP : public HTTP {
 public:
  explicit curlHTTP(libcurl::Options o) : s_(std::move(o)) {}
  base::Result<libcurl::Response> Do(const deadline::Context& ctx, const libcurl::Request& r) override {
    // Held for the whole transfer, so concurrent callers take turns on the session.
    std::lock_guard lock(mu_);
    return s_.Do(ctx, r);
  }

 private:
  std::mutex mu_;
  libcurl::Session s_;
};

}  // namespace

std::shared_ptr<HTTP> NewHTTP(std::string caFile) {
  libcurl::Options o;
  o.caFile = std::move(caFile);
  o.perRequest = std::chrono::seconds(30);
  o.maxBody = kMaxAnswer;
  o.protocols = "http,https";
  return std::make_shared<curlHTTP>(std::move(o));
}

}  // namespace acmecert
