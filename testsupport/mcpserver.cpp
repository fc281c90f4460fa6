/*
 * Builds a tool server on a port the kernel picks and runs it in its own thread. The constructor
 * returns only when the bound address is known or the start has failed, so a test can connect at
 * once or read the listen error. Requests each open a new connection to that address, and stopping
 * joins the thread before the result is read.
 */
#include "testsupport/mcpserver.h"

#include <atomic>
#include <future>
#include <map>

#include "auth/auth.h"
#include "internal/jsonio/raw.h"
#include "internal/ossl/x509.h"

namespace testsupport {

base::Result<ossl::X509StorePtr> AuthorityGate::ClientAuthority() {
  // No PEM text gives a null store without an error; text that yields no certificate is an error.
  if (pem_.empty()) return ossl::X509StorePtr();
  ossl::X509StorePtr pool(X509_STORE_new());
  if (!pool || ossl::AddPEMCertificates(pool.get(), pem_) == 0) {
    return base::Error::New("the test's authority holds no PEM certificate");
  }
  return pool;
}

TestServer::TestServer(const Configure& configure) {
  auto reg = mcp::NewRegistry();
  reg->Register("test.echo", "echoes its arguments", nullptr,
                [](std::string_view args) -> base::Result<mcp::Reply> {
                  return mcp::Reply(jsonio::Verbatim{std::string(args)});
                });
  reg->Register("test.fail", "always fails", nullptr, [](std::string_view) -> base::Result<mcp::Reply> {
    return base::Error::New("refused: the <test> tool never works");
  });
  reg->RegisterCtx("test.who", "the caller", nullptr,
                   [](const mcp::Context& ctx, std::string_view) -> base::Result<mcp::Reply> {
                     const mcp::Caller* c = mcp::CallerOf(ctx);
                     std::map<std::string, std::string> out{{"agent", mcp::Agent(ctx)},
                                                            {"claim", mcp::FleetClaimOf(ctx).Master}};
                     // Without a caller record the reply holds only agent and claim.
                     if (c) {
                       out["tokenID"] = c->TokenID;
                       out["tokenFP"] = c->TokenFP;
                       out["remote"] = c->RemoteAddr;
                     }
                     return mcp::Reply(out);
                   });
  mcp::ServerSettings settings;
  settings.http.addr = "127.0.0.1:0";
  mcp::ServerParts parts;
  parts.tools = reg;
  parts.validator = *auth::NewValidatorFromString(kToken);
  // Runs after the defaults are set, so it can replace the address, the tools or the validator;
  // later both structs are moved away.
  if (configure) configure(settings, parts);
  srv_ = mcp::NewServer(std::move(settings), std::move(parts));
  // The watcher and the serving thread may both signal. A promise set twice throws, so the
  // exchange lets only the first one through.
  struct Start {
    std::promise<void> started;
    std::atomic<bool> signalled{false};
    void signal() {
      if (!signalled.exchange(true)) started.set_value();
    }
  };
  // Shared ownership keeps this alive for the serving thread, which signals again long after the
  // constructor has returned.
  auto st = std::make_shared<Start>();
  auto ready = st->started.get_future();
  thread_ = std::thread([this, st] {
    // ListenAndServe returns only at the end; the address shows it started.
    std::thread watch([this, st] {
      // Polls for about 5 s (2500 times 2 ms) and stops early when ListenAndServe has already
      // returned.
      for (int i = 0; i < 2500 && srv_->BoundAddr().empty() && !st->signalled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      st->signal();
    });
    result_ = srv_->ListenAndServe();
    // When listening fails, this releases the constructor and ends the watcher's loop before the
    // join.
    st->signal();
    watch.join();
  });
  ready.wait();
  addr_ = srv_->BoundAddr();
  // The join makes result_ readable here, and stopped_ keeps Stop from joining a second time.
  if (addr_.empty()) {
    thread_.join();
    stopped_ = true;
    listenErr_ = result_;
  }
}

std::pair<base::Error, std::chrono::milliseconds> TestServer::Stop() {
  // A repeated call, such as the destructor's after a test's own, gives the same result and a wait
  // of zero.
  if (stopped_) return {result_, std::chrono::milliseconds(0)};
  stopped_ = true;
  auto t0 = std::chrono::steady_clock::now();
  (void)srv_->Shutdown();
  thread_.join();
  return {result_,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
}

Headers TestServer::Auth(Headers more) const {
  more.emplace(more.begin(), "Authorization", std::string("Bearer ") + kToken);
  return more;
}

Response TestServer::Do(const std::string& method, const std::string& target, const Headers& headers,
                        const std::string& body, bool withBody) {
  Client c(addr_);
  return c.Do(method, target, headers, body, withBody);
}

std::string TestServer::Initialize(const std::string& version) {
  auto r = Do(
      "POST", "/mcp", Auth({{"Content-Type", "application/json"}}),
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + version + R"("}})");
  return r.Header("Mcp-Session-Id");
}

}  // namespace testsupport
