// What the DNS code reads from outside: a name server's answer (the wire
// form, with compression pointers), the resolv.conf and hosts files, and
// the answer to a dynamic update with its transaction signature, checked
// against a fixed key (3), or signed with that key by the harness first,
// which must then verify (4). The first input byte picks which.
#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "internal/dns/message.h"
#include "internal/dns/resolver.h"
#include "internal/dns/tsig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in = fuzz::Text(data + 1, size - 1);
  static const dns::TSIGKey key{"update-key.", "hmac-sha256.",
                                base::Secret("0123456789abcdef0123456789abcdef")};
  constexpr std::string_view kRequestMAC = "the request's mac, 32 bytes long";
  constexpr uint64_t kNow = 1800000000;
  switch (data[0] % 5) {
    case 0:
      if (auto m = dns::Decode(in)) {
        if (auto wire = dns::Encode(*m)) {
          auto again = dns::Decode(*wire);
          fuzz::Check(again && again->answers.size() == m->answers.size(),
                      "a message written again reads back");
        }
      }
      break;
    case 1:
      fuzz::Check(!dns::NameServers(in).empty(), "a resolv.conf always gives a server");
      break;
    case 3:
      if (auto m = dns::Decode(in)) {
        (void)dns::ReadTSIG(in, *m);
        (void)dns::VerifyTSIG(in, *m, key, kRequestMAC, kNow);
      }
      break;
    case 4:
      if (auto m = dns::Decode(in)) {
        auto signedMsg = dns::SignTSIG(*m, key, kNow, 300, kRequestMAC);
        if (!signedMsg) break;
        auto back = dns::Decode(signedMsg->wire);
        fuzz::Check(static_cast<bool>(back), "a signed message reads");
        fuzz::Check(!dns::VerifyTSIG(signedMsg->wire, *back, key, kRequestMAC, kNow),
                    "what is signed verifies");
      }
      break;
    default: {
      // The hosts file alone: a name it does not hold goes to no server.
      dns::ResolverConfig cfg;
      cfg.hostsPath = fuzz::WriteScratch("hosts", in);
      (void)dns::LookupHost(cfg, "host.example", std::chrono::steady_clock::now());
      break;
    }
  }
  return 0;
}
