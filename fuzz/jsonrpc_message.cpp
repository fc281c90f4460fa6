// One JSON-RPC message body, decoded as the transports decode it and
// dispatched as they dispatch it (ping, initialize, the lists, resources,
// prompts and tools/call with its arguments through the strict decoders),
// the response then written. The first input byte picks the session's
// protocol version.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support.h"
#include "fuzz/toolserver.h"
#include "mcp/protocol.h"
#include "mcp/rpc.h"

namespace {

std::shared_ptr<mcp::Server> server;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  server = fuzz::NewToolServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view version = mcp::kProtocolVersions[data[0] % mcp::kProtocolVersions.size()];
  std::string_view body = fuzz::Text(data + 1, size - 1);
  mcp::RPCRequest req;
  if (mcp::DecodeRequest(body, req)) return 0;
  mcp::Context ctx;
  ctx.caller = mcp::Caller{};
  mcp::RPCResponse resp = server->Dispatch(ctx, version, req);
  auto out = mcp::EncodeResponse(resp);
  if (out) {
    mcphttp::Response w;
    mcp::WriteRPC(w, resp);
  }
  return 0;
}
