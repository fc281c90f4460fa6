// The tool server: the agent's one HTTP listener, on the HTTP core. Every
// tool call passes through it: the core's admission middleware (CORS,
// revoked client certificates, bearer token), then the streamable HTTP
// transport or the older event-stream transport, which hand each JSON-RPC
// message to the dispatcher; tools/call asks the fleet gate before a tool
// runs and writes the audit trail.
//
// Order of use: NewServer with its settings and parts; ListenAndServe
// (once, in a task of its own), or its four steps one by one (Prepare,
// Listen, LoadTLS, then Serve in a task of its own); Shutdown (once, from
// another task).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audit/audit.h"
#include "internal/base/error.h"
#include "mcp/context.h"
#include "mcp/http/handler.h"
#include "mcp/http/listener.h"
#include "mcp/http/server.h"
#include "mcp/registry.h"
#include "mcp/rpc.h"
#include "mcp/session.h"
#include "mcp/settings.h"
#include "mcp/toolpool.h"

namespace mcp {

// What ListenAndServe returns once Shutdown closed a server that was serving.
using mcphttp::ErrServerClosed;

class Server final : public mcphttp::Handler, public std::enable_shared_from_this<Server> {
  struct Key {};

 public:
  Server(Key, ServerSettings settings, ServerParts parts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() override;

  // Listens and serves until the listener fails (its error) or Shutdown
  // (ErrServerClosed; no error when Shutdown came before listening began).
  // Every configuration error is returned before anything is served.
  base::Error ListenAndServe();

  // ListenAndServe's steps, for a caller that runs them as steps of its own
  // start, each of which a signal may stop before it begins. Prepare checks
  // the paths, takes the fleet masters' authority and reads the client
  // revocation lists; Listen binds the address (false, and nothing bound,
  // when Shutdown came first), logs it and starts the session reaper;
  // LoadTLS reads the certificate and key (nothing without them); Serve
  // serves. An error of any is returned before anything is served.
  base::Error Prepare();
  base::Result<bool> Listen();
  base::Error LoadTLS() { return http_.LoadTLS(); }
  base::Error Serve() { return http_.Serve(); }

  // Stops the session reaper and the revocation poller, drops the tool
  // calls still waiting for a worker, ends every session, and closes the
  // listener and every open connection at once, without draining requests
  // in flight (a tool already running finishes on its own). Returns the
  // error of closing the listening socket.
  base::Error Shutdown();

  // Whether the streamable endpoint is on.
  bool StreamEnabled() const { return streamOn_; }

  // The listener's actual address once listening ("127.0.0.1:40123"); empty
  // before.
  std::string BoundAddr() const { return http_.BoundAddr(); }

  // The revocation checker of client certificates (null without a list
  // folder): Refresh reads a changed folder at once, before the poller.
  std::shared_ptr<crlcheck::Checker> ClientCRL() const { return http_.ClientCRL(); }

  // Tool calls running or waiting for a worker.
  size_t ToolCalls() const { return pool_->Load(); }

  const ServerSettings& settings() const { return settings_; }
  Registry& Tools() const { return *tools_; }

  // A tools/call's line for the audit trail, left to the dispatcher's caller
  // to write: the tool pool writes it without holding a worker to wait.
  struct CallRecord {
    std::optional<audit::Entry> entry;
    std::string name;
  };

  // The JSON-RPC dispatcher: one decoded request to one response, with the
  // protocol version of the session. Never fails. With record, a tools/call's
  // audit line is put there instead of written.
  RPCResponse Dispatch(const Context& ctx, std::string_view version, const RPCRequest& req,
                       CallRecord* record = nullptr);

  // The HTTP core's handler: admission on the header, the body limit of a
  // route, and the routes.
  bool Admit(mcphttp::Request& r, mcphttp::Response& w) override;
  size_t BodyLimit(const mcphttp::Request& r) const override;
  void Serve(mcphttp::Request& r, mcphttp::Response& w, const mcphttp::Later& later) override;

 private:
  friend std::shared_ptr<Server> NewServer(ServerSettings settings, ServerParts parts);

  void route(mcphttp::Request& r, mcphttp::Response& w, Context& ctx, const mcphttp::Later& later);
  bool originOK(const mcphttp::Request& r) const { return http_.OriginOK(r); }
  bool warnIfStreamDisabled() const;

  // Streamable transport (streamable.cpp).
  void handleStreamPost(mcphttp::Request& r, mcphttp::Response& w, Context& ctx, const mcphttp::Later& later);
  void handleStreamGet(mcphttp::Request& r, mcphttp::Response& w);
  void handleStreamDelete(mcphttp::Request& r, mcphttp::Response& w);
  // Legacy transport (sse.cpp).
  void handleSSE(mcphttp::Request& r, mcphttp::Response& w);
  void handleMessage(mcphttp::Request& r, mcphttp::Response& w, Context& ctx, const mcphttp::Later& later);

  // Runs a tools/call on the tool pool: answer fills w from the dispatcher's
  // response on a worker, and the connection writes it. A pool with no room
  // refuses the call at once (answer gets the refusal) and the refusal is
  // audited as a failed call.
  using Answer = std::function<void(mcphttp::Response& w, const RPCResponse& resp)>;
  void callOnPool(mcphttp::Response& w, Context ctx, std::string version, RPCRequest req,
                  const mcphttp::Later& later, Answer answer);

  // Dispatch steps (dispatch.cpp). The call into the fleet gate and the
  // audit trail sit here and nowhere else.
  std::string initializeResult(std::string_view version) const;
  RPCResponse toolCall(const Context& ctx, RPCResponse resp, std::string_view params, CallRecord* record);
  void auditCall(const Context& ctx, std::string_view name, std::string_view args, std::string_view result,
                 std::string_view reason, CallRecord* record = nullptr) const;

  const ServerSettings settings_;
  const std::string path_;         // the legacy path in effect
  const std::string streamPath_;   // the streamable path in effect
  const std::string messagePath_;  // the legacy message path
  const bool streamOn_;
  const SessionTiming timing_;
  const std::shared_ptr<Registry> tools_;
  const std::shared_ptr<audit::Sink> audit_;
  const std::shared_ptr<FleetGate> fleet_;
  const ConsoleHandler console_;
  mcphttp::Server http_;
  const std::shared_ptr<ToolPool> pool_;
  // Audits and answers the calls pool_ had no room for.
  const std::shared_ptr<ToolPool> refusals_;

  SessionTable sessions_;
  Reaper reaper_;
  std::atomic<uint64_t> seq_{0};  // event ids of streamable streams
};

// A new server with these settings and parts.
std::shared_ptr<Server> NewServer(ServerSettings settings, ServerParts parts = {});

}  // namespace mcp
