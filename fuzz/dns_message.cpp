// What the stub resolver reads from outside: a name server's answer (the
// wire form, with compression pointers), and the resolv.conf and hosts
// files. The first input byte picks which.
#include <chrono>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "internal/dns/message.h"
#include "internal/dns/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 3) {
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
