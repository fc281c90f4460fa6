#include "internal/dns/update.h"

#include "internal/base/text.h"
#include "internal/dns/conn.h"
#include "internal/netaddr/netaddr.h"

namespace dns {

namespace {

// The answer to a context that ended during the exchange: the wait's own
// words, with the context's identity kept beside them.
base::Error withContext(const base::Error& err, const deadline::Context& ctx) {
  base::Error e = ctx.Err();
  // The waits end at the context's own deadline, a moment before the
  // context itself may see that it has passed.
  if (auto at = ctx.Deadline(); !e && at && err.Is(conn::ErrTimeout) && deadline::Clock::now() >= *at)
    e = deadline::ErrExpired;
  if (e && !err.Is(e)) return base::Error::Wrap(err.Text(), {err, e});
  return err;
}

}  // namespace

base::Result<std::string> ExchangeTCP(const ResolverConfig& cfg, const std::string& server,
                                      std::string_view msg, const deadline::Context& ctx) {
  auto hp = netaddr::SplitHostPort(server);
  if (!hp) return hp.error();
  // Read before anything is asked or sent: a port past 65535 is refused,
  // never cut down to another port.
  auto port = netaddr::ParsePort(hp->port);
  if (!port || *port == 0) {
    return base::Fail("{}: the port {} is not a number from 1 to 65535", server, base::Quote(hp->port));
  }
  if (auto e = ctx.Err()) return e;
  auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::now() + std::chrono::hours(1));
  std::vector<std::string> hosts{hp->host};
  if (!conn::numeric(hp->host, 0)) {
    auto addrs = LookupHost(cfg, hp->host, deadline);
    if (!addrs) return withContext(addrs.error(), ctx);
    if (addrs->empty()) return base::Fail("lookup {}: no address", hp->host);
    hosts = std::move(*addrs);
  }
  base::Error last;
  for (const auto& host : hosts) {
    auto a = conn::numeric(host, *port);
    if (!a) return base::Fail("{}: {} is not an address", server, base::Quote(host));
    auto sock = conn::dial(*a, SOCK_STREAM, deadline, &ctx);
    if (!sock) {
      last = sock.error();
      if (ctx.Err() || last.Is(conn::ErrTimeout) || last.Is(fdbudget::ErrSpent)) break;
      continue;
    }
    auto answer = conn::exchangeStream(sock->fd.get(), msg, deadline, &ctx);
    if (!answer) return withContext(answer.error(), ctx);
    return answer;
  }
  return withContext(last, ctx);
}

}  // namespace dns
