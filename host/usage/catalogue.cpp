/*
 * Builds the series table once, on first use, and answers questions about it from that single
 * copy. Three small makers fix what the series of one scope share, and build() then numbers the
 * rows within their kind. Lookup and Names walk the shared table and hand out copies, so a caller
 * cannot alter it. Spell stands apart from the table and turns a duration into words.
 */
#include "host/usage/catalogue.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace usage {

namespace {

// Only this maker takes a group, as host series come from five of them, and only its rows keep a
// maximum. The final 0 holds the place of the index until build() sets it.
Def host(std::string name, std::string unit, std::string help, Group g) {
  return Def{std::move(name), std::move(unit), std::move(help), g, true, kindHost, 0};
}
Def iface(std::string name, std::string unit, std::string help) {
  return Def{std::move(name), std::move(unit), std::move(help), GroupNetwork, false, kindInterface, 0};
}
Def device(std::string name, std::string unit, std::string help) {
  return Def{std::move(name), std::move(unit), std::move(help), GroupStorage, false, kindDevice, 0};
}

std::vector<Def> build() {
  std::vector<Def> t = {
      host("cpu.busy", "percent", "processor time not idle, all processors together", GroupCPU),
      host("cpu.user", "percent", "processor time in user programs", GroupCPU),
      host("cpu.system", "percent", "processor time in the kernel", GroupCPU),
      host("cpu.interrupt", "percent", "processor time handling interrupts", GroupCPU),
      host("cpu.nice", "percent", "processor time in niced user programs", GroupCPU),
      host("cpu.idle", "percent", "processor time idle", GroupCPU),
      host("load.1", "load", "load average over one minute", GroupLoad),
      host("load.5", "load", "load average over five minutes", GroupLoad),
      host("load.15", "load", "load average over fifteen minutes", GroupLoad),
      host("memory.total", "bytes", "physical memory", GroupMemory),
      host("memory.active", "bytes", "memory in recent use", GroupMemory),
      host("memory.wired", "bytes", "memory that cannot be paged out; includes the ZFS ARC", GroupMemory),
      host("memory.inactive", "bytes", "memory not in recent use", GroupMemory),
      host("memory.laundry", "bytes", "memory waiting to be written out", GroupMemory),
      host("memory.free", "bytes", "memory in use by nothing", GroupMemory),
      host("memory.arc", "bytes", "the ZFS adaptive replacement cache", GroupARC),
      host("swap.used", "bytes", "swap space in use", GroupSwap),
      host("swap.total", "bytes", "swap space configured", GroupSwap),
      iface("network.rx_bytes", "bytes/s", "bytes received"),
      iface("network.tx_bytes", "bytes/s", "bytes sent"),
      iface("network.rx_packets", "packets/s", "packets received"),
      iface("network.tx_packets", "packets/s", "packets sent"),
      iface("network.rx_errors", "errors/s", "receive errors"),
      iface("network.tx_errors", "errors/s", "send errors"),
      iface("network.rx_drops", "drops/s", "received packets dropped"),
      iface("network.tx_drops", "drops/s", "packets dropped before sending"),
      device("storage.read_bytes", "bytes/s", "bytes read"),
      device("storage.write_bytes", "bytes/s", "bytes written"),
      device("storage.read_ops", "operations/s", "read operations"),
      device("storage.write_ops", "operations/s", "write operations"),
  };
  // A series' index is its position among the series of its kind.
  std::array<int, 3> next{};
  // The kind picks the counter, so it must stay within 0 to 2. network.rx_bytes stands at position
  // 18 of the table but gets index 0, and storage.write_ops at 29 gets 3.
  for (auto& d : t) d.index = next[d.kind]++;
  return t;
}

}  // namespace

std::string_view Def::Scope() const {
  switch (kind) {
    case kindInterface:
      return "interface";
    case kindDevice:
      return "device";
    default:
      return "host";
  }
}

const std::vector<Def>& catalogue() {
  // A local static is initialised once even when several threads make the first call.
  static const std::vector<Def> table = build();
  return table;
}

std::optional<Def> Lookup(std::string_view name) {
  for (const auto& d : catalogue()) {
    if (d.Name == name) return d;
  }
  return std::nullopt;
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  out.reserve(catalogue().size());
  for (const auto& d : catalogue()) out.push_back(d.Name);
  return out;
}

int widthOf(uint8_t kind) {
  switch (kind) {
    case kindInterface:
      return kInterfaceSeries;
    case kindDevice:
      return kDeviceSeries;
    // The widths are constants, not counted from the table, so a new row needs its constant raised
    // too. An unknown kind counts as host, as in Scope().
    default:
      return kHostSeries;
  }
}

std::string Spell(std::chrono::nanoseconds d) {
  struct Unit {
    int64_t seconds;
    const char* word;
  };
  static constexpr Unit units[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  const int64_t n = d.count();
  for (const auto& u : units) {
    const int64_t len = u.seconds * 1000000000LL;
    // Units run from longest to shortest and the first that divides evenly wins: 90000 s leaves
    // 3600 after a day, so it becomes "25 hours". The n >= len test keeps out zero, which every
    // unit divides.
    if (n >= len && n % len == 0) {
      const int64_t k = n / len;
      return k == 1 ? std::string(u.word) : fmt::format("{} {}s", k, u.word);
    }
  }
  // Reached by zero, negative durations and those with a fraction of a second.
  return base::FormatDuration(d);
}

}  // namespace usage
