// tools/call on the tool pool: the network thread that read the call hands
// it to a tool worker and goes back to serving other connections; the
// worker's answer is written by the connection once it is whole.
#include <fmt/format.h>

#include "audit/audit.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/raw.h"
#include "mcp/audit_call.h"
#include "mcp/server.h"

namespace mcp {
namespace {

struct NamedCall {
  std::string name;
  jsonio::Verbatim arguments;
  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("name", &NamedCall::name), jsonio::F("arguments", &NamedCall::arguments)};
  }
};

}  // namespace

void Server::callOnPool(mcphttp::Response& w, Context ctx, std::string version, RPCRequest req,
                        const mcphttp::Later& later, Answer answer) {
  // What both the tool's run and its refusal need, shared by the two rather
  // than copied into each.
  struct Call {
    Context ctx;
    std::string version;
    RPCRequest req;
    Answer answer;
    mcphttp::Resume resume;
  };
  auto call = std::make_shared<Call>(
      Call{std::move(ctx), std::move(version), std::move(req), std::move(answer), later()});
  bool queued = pool_->TrySubmit([self = shared_from_this(), call, &w] {
    CallRecord record;
    RPCResponse resp = self->Dispatch(call->ctx, call->version, call->req, &record);
    if (!record.entry) {
      call->answer(w, resp);
      return call->resume();
    }
    // The answer still waits for the call's line to be on disk, but no
    // worker waits for another's flush: on an idle trail this worker flushes
    // the line and answers; behind a flush, the trail's answering thread
    // answers once the line is on disk.
    auto out = std::make_shared<RPCResponse>(std::move(resp));
    self->audit_->Submit(std::move(*record.entry),
                         [self, out, name = std::move(record.name), &w, call](const base::Error& err) {
                           LogAuditFailure(name, err);
                           call->answer(w, *out);
                           call->resume();
                         });
  });
  if (queued) return;
  // The refusal is audited like any failed call, and its answer waits for
  // its line; writing the line may wait for the disk, so it is done off the
  // network threads too, on a lane of its own. Only when that lane is full
  // as well does the network thread write it, which slows the flood down.
  auto refuse = [self = shared_from_this(), call, &w] {
    std::string why = fmt::format(
        "the server is busy: all {} tool workers are in use and {} more calls are waiting for one; retry in "
        "a few seconds",
        self->pool_->workers(), self->pool_->queue());
    NamedCall p;
    if (!jsonio::Decode(call->req.params.text, p) && !p.name.empty()) {
      self->auditCall(call->ctx, p.name, p.arguments.text, audit::kFailure, why);
    }
    call->answer(w, RPCResponse::Error(call->req.id, kServerBusy, std::move(why)));
    call->resume();
  };
  if (audit_ && refusals_->TrySubmit(refuse)) return;
  refuse();
}

}  // namespace mcp
