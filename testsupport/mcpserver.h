// A tool server for tests: 127.0.0.1 port 0, the bearer token kToken, and
// the tools test.echo (its arguments back), test.fail (an error) and
// test.who (the caller's records), serving in a thread of its own until
// Stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/error.h"
#include "mcp/fleetgate.h"
#include "mcp/server.h"
#include "testsupport/http.h"

namespace testsupport {

// A fleet gate that only names the authority whose certificates handshakes
// ask for (the PEM certificates given), and reads and refuses nothing.
class AuthorityGate final : public mcp::FleetGate {
 public:
  explicit AuthorityGate(std::string pem) : pem_(std::move(pem)) {}
  base::Result<ossl::X509StorePtr> ClientAuthority() override;
  void Read(const mcphttp::Request&, mcp::Context&) const override {}
  base::Error Check(const mcp::Context&) override { return {}; }

 private:
  std::string pem_;
};

class TestServer {
 public:
  static constexpr const char* kToken = "secret-token-1";
  using Configure = std::function<void(mcp::ServerSettings& settings, mcp::ServerParts& parts)>;
  // configure adjusts the settings and parts before the server is made.
  explicit TestServer(const Configure& configure = {});
  ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Shuts the server down and waits for ListenAndServe to return; gives its
  // result and how long the wait took.
  std::pair<base::Error, std::chrono::milliseconds> Stop();

  const std::string& addr() const { return addr_; }
  mcp::Server& server() { return *srv_; }
  // Why the server did not start; no error when it serves.
  const base::Error& listenError() const { return listenErr_; }

  // The bearer token's header, then more.
  Headers Auth(Headers more = {}) const;

  // One request on a new connection.
  Response Do(const std::string& method, const std::string& target, const Headers& headers,
              const std::string& body = "", bool withBody = false);

  // initialize on the streamable endpoint; the new session's id.
  std::string Initialize(const std::string& version = "2025-06-18");

 private:
  std::shared_ptr<mcp::Server> srv_;
  std::thread thread_;
  std::string addr_;
  base::Error listenErr_;
  bool stopped_ = false;
  base::Error result_;
};

}  // namespace testsupport
