#include "internal/dns/resolver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <poll.h>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "internal/base/text.h"
#include "internal/dns/conn.h"
#include "internal/dns/message.h"
#include "internal/fsutil/fd.h"
#include "internal/fsutil/files.h"

namespace dns {

const base::Error ErrNoSuchHost = base::Error::New("no such host");

namespace {

const base::Error& errTimeout = conn::ErrTimeout;

// Larger than any answer a name server sends to a query offering 1232 bytes.
constexpr size_t kMaxUDPAnswer = 4096;
// Hosts files and resolv.conf are small; a larger one is not what we think it is.
constexpr size_t kMaxConfigFile = 1 << 20;

// A line without its comment ("#", and ";" as resolv.conf also allows).
std::string_view uncommented(std::string_view line, bool semicolon) {
  line = line.substr(0, line.find('#'));
  if (semicolon) line = line.substr(0, line.find(';'));
  return line;
}

template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::vector<std::string> hostsFileAddrs(const std::string& path, std::string_view name) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  auto text = fsutil::ReadFileLimited(path, kMaxConfigFile);
  if (!text) return out;
  forEachLine(*text, [&](std::string_view line) {
    auto fields = base::Fields(uncommented(line, false));
    if (fields.size() < 2) return;
    std::string addr = CanonicalIP(fields[0]);
    if (addr.empty()) return;
    for (size_t i = 1; i < fields.size(); ++i) {
      if (dns::SameName(fields[i], name) && std::find(out.begin(), out.end(), addr) == out.end()) {
        out.push_back(addr);
      }
    }
  });
  return out;
}

using conn::dial;
using conn::parseServer;
using conn::waitFor;
using serverAddr = conn::addr;

bool answers(const dns::Message& reply, const dns::Message& query) {
  if (!reply.response || reply.id != query.id || reply.questions.size() != 1) return false;
  const auto& q = query.questions.front();
  const auto& r = reply.questions.front();
  return r.type == q.type && r.cls == q.cls && dns::SameName(r.name, q.name);
}

base::Result<dns::Message> exchangeTCP(const serverAddr& addr, const dns::Message& query,
                                       const std::string& wire, Deadline deadline) {
  auto fd = dial(addr, SOCK_STREAM, deadline);
  if (!fd) return fd.error();
  auto in = conn::exchangeStream(fd->get(), wire, deadline);
  if (!in) return in.error();
  auto reply = dns::Decode(*in);
  if (!reply) return reply.error();
  if (!answers(*reply, query)) return base::Error::New("dns: the answer does not match the question");
  return reply;
}

// Sends every query over one UDP socket and collects their answers; an
// answer cut short is asked again over TCP. Stray datagrams (wrong id, wrong
// question, garbage) are dropped, as an off-path spoofer could send them.
base::Result<std::vector<dns::Message>> exchange(const serverAddr& addr,
                                                 const std::vector<dns::Message>& queries,
                                                 Deadline deadline) {
  std::vector<std::string> wires;
  for (const auto& q : queries) {
    auto wire = dns::Encode(q);
    if (!wire) return wire.error();
    wires.push_back(std::move(*wire));
  }
  auto fd = dial(addr, SOCK_DGRAM, deadline);
  if (!fd) return fd.error();
  for (const auto& w : wires) {
    if (::send(fd->get(), w.data(), w.size(), MSG_NOSIGNAL) < 0)
      return base::Error::FromErrno(errno, "write");
  }
  std::vector<std::optional<dns::Message>> got(queries.size());
  size_t pending = queries.size();
  while (pending > 0) {
    char buf[kMaxUDPAnswer];
    ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Error::FromErrno(errno, "read");
      if (auto err = waitFor(fd->get(), POLLIN, deadline)) return err;
      continue;
    }
    auto reply = dns::Decode(std::string_view(buf, static_cast<size_t>(n)));
    if (!reply) continue;
    for (size_t i = 0; i < queries.size(); ++i) {
      if (got[i] || !answers(*reply, queries[i])) continue;
      got[i] = std::move(*reply);
      --pending;
      break;
    }
  }
  std::vector<dns::Message> out;
  for (size_t i = 0; i < queries.size(); ++i) {
    if (got[i]->truncated) {
      auto full = exchangeTCP(addr, queries[i], wires[i], deadline);
      if (!full) return full.error();
      got[i] = std::move(*full);
    }
    out.push_back(std::move(*got[i]));
  }
  return out;
}

// The addresses of the question's type held by the answer for the name or
// for the names its CNAME records lead to.
std::vector<std::string> addressesOf(const dns::Message& reply) {
  const auto& q = reply.questions.front();
  std::vector<std::string> names{q.name};
  auto known = [&](const std::string& n) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& k) { return dns::SameName(k, n); });
  };
  // Each pass can only add names, and a chain is at most as long as the answer.
  for (size_t pass = 0; pass < reply.answers.size(); ++pass) {
    size_t before = names.size();
    for (const auto& rr : reply.answers) {
      if (rr.type == dns::kTypeCNAME && known(rr.name) && !known(rr.target)) names.push_back(rr.target);
    }
    if (names.size() == before) break;
  }
  std::vector<std::string> out;
  for (const auto& rr : reply.answers) {
    if (rr.type != q.type || rr.cls != dns::kClassIN || !known(rr.name)) continue;
    char text[INET6_ADDRSTRLEN];
    if (rr.type == dns::kTypeA && rr.data.size() == 4) {
      ::inet_ntop(AF_INET, rr.data.data(), text, sizeof text);
    } else if (rr.type == dns::kTypeAAAA && rr.data.size() == 16) {
      ::inet_ntop(AF_INET6, rr.data.data(), text, sizeof text);
    } else {
      continue;
    }
    std::string addr = CanonicalIP(text);
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  return out;
}

uint16_t newID() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

}  // namespace

std::vector<std::string> HostsFileAddrs(const std::string& path, std::string_view name) {
  return hostsFileAddrs(path, name);
}

std::vector<std::string> AnswerAddresses(const dns::Message& reply) {
  if (reply.questions.size() != 1) return {};
  return addressesOf(reply);
}

std::string CanonicalIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    return ::inet_ntop(AF_INET, buf, out, sizeof out);
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, sizeof kMapped) == 0)
      return ::inet_ntop(AF_INET, buf + 12, out, sizeof out);
    return ::inet_ntop(AF_INET6, buf, out, sizeof out);
  }
  return "";
}

std::vector<std::string> NameServers(std::string_view resolvConf) {
  std::vector<std::string> out;
  forEachLine(resolvConf, [&](std::string_view line) {
    auto fields = base::Fields(uncommented(line, true));
    if (fields.size() >= 2 && fields[0] == "nameserver") out.emplace_back(fields[1]);
  });
  if (out.empty()) out = {"127.0.0.1", "::1"};
  return out;
}

ResolverConfig FileResolverConfig(const std::string& resolvConf, const std::string& hosts) {
  ResolverConfig cfg;
  auto conf = fsutil::ReadFileLimited(resolvConf, kMaxConfigFile);
  cfg.servers = NameServers(conf ? std::string_view(*conf) : std::string_view());
  cfg.hostsPath = hosts;
  return cfg;
}

base::Result<std::vector<std::string>> LookupHost(const ResolverConfig& cfg, std::string_view name,
                                                  Deadline deadline) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return base::Fail("lookup : {}", base::Cause(ErrNoSuchHost));
  if (std::string ip = CanonicalIP(name); !ip.empty()) return std::vector<std::string>{ip};
  if (auto local = hostsFileAddrs(cfg.hostsPath, name); !local.empty()) return local;

  std::vector<dns::Message> queries{dns::NewQuery(newID(), name, dns::kTypeA),
                                    dns::NewQuery(newID(), name, dns::kTypeAAAA)};
  while (queries[1].id == queries[0].id) queries[1].id = newID();

  base::Error last = base::Fail("lookup {}: no name server to ask", name);
  for (const auto& server : cfg.servers) {
    if (std::chrono::steady_clock::now() >= deadline) {
      last = base::Fail("lookup {} on {}: {}", name, server, base::Cause(errTimeout));
      break;
    }
    auto addr = parseServer(server);
    if (!addr) {
      last = base::Fail("lookup {}: name server {} is not an address", name, base::Quote(server));
      continue;
    }
    auto replies = exchange(*addr, queries, deadline);
    if (!replies) {
      last = base::Fail("lookup {} on {}: {}", name, server, base::Cause(replies.error()));
      continue;
    }
    std::vector<std::string> addrs;
    bool missing = false;
    bool failed = false;
    for (const auto& reply : *replies) {
      if (reply.rcode == dns::kRcodeNXDomain) {
        missing = true;
      } else if (reply.rcode == dns::kRcodeNoError) {
        for (auto& a : addressesOf(reply)) addrs.push_back(std::move(a));
      } else {
        failed = true;
      }
    }
    if (!addrs.empty()) return addrs;
    if (missing) return base::Fail("lookup {} on {}: {}", name, server, base::Cause(ErrNoSuchHost));
    if (!failed) return addrs;
    last = base::Fail("lookup {} on {}: server misbehaving", name, server);
  }
  return last;
}

}  // namespace dns
