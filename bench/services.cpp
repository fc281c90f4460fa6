// The service catalogue's listing (what host.service_list reads), run by hand:
//   build/bench/bench_services
// A layout shaped like a FreeBSD machine's: base scripts in etc/rc.d and a
// few ports' scripts in usr/local/etc/rc.d, each declaring a name, an
// enable variable and a description as base scripts do, a third of them a
// pidfile under var/run (half of those written, by a process that runs),
// rc.conf enabling a few and the defaults file listing every variable.
// cold: a new catalogue each call, so every file is read and parsed; warm:
// one catalogue whose kept reading is checked at each call, every file
// aged first so that the reading is kept.
#include <unistd.h>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "host/rcd/testing/layout.h"
#include "testsupport/tempdir.h"

namespace {

struct Fixture {
  rcd::TestLayout t;
  int scripts = 0;

  explicit Fixture(int n) {
    const int local = n / 10;
    std::string defaults, conf;
    for (int i = 0; i < n; ++i) {
      const std::string name = fmt::format("svc{:03}", i);
      const std::string dir = i < n - local ? "etc/rc.d" : "usr/local/etc/rc.d";
      const bool pid = i % 3 == 0;
      t.service(dir, name, pid ? "/var/run/${name}.pid" : "");
      if (pid && i % 2 == 0) t.root.Write("var/run/" + name + ".pid", fmt::format("{}\n", ::getpid()));
      defaults += name + "_enable=\"NO\"\n";
      if (i % 7 == 0) conf += name + "_enable=\"YES\"\n";
    }
    t.root.Write("etc/defaults/rc.conf", defaults);
    t.root.Write("etc/rc.conf", conf);
    t.root.Mkdir("etc/rc.conf.d");
    t.live = {::getpid()};
    testsupport::AgeTree(t.root.path(), {1700000000, 0});
    scripts = n;
  }
};

void BM_ListCold(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto list = f.t.system().List();
    if (!list.ok() || static_cast<int>(list->size()) != f.scripts) {
      state.SkipWithError("the listing is short");
      return;
    }
  }
  state.counters["scripts"] = f.scripts;
}
BENCHMARK(BM_ListCold)->Arg(3)->Arg(170)->Unit(benchmark::kMicrosecond);

void BM_ListWarm(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  rcd::System sys = f.t.system();
  (void)sys.List();
  for (auto _ : state) {
    auto list = sys.List();
    if (!list.ok() || static_cast<int>(list->size()) != f.scripts) {
      state.SkipWithError("the listing is short");
      return;
    }
  }
  if (sys.Readings() != 1) state.SkipWithError("the reading was not kept");
  state.counters["scripts"] = f.scripts;
}
BENCHMARK(BM_ListWarm)->Arg(3)->Arg(170)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
