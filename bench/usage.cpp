// Benchmarks of the usage sampler and its history (Google Benchmark; run by
// hand, figures in the README):
//
//   build/bench/bench_usage [--benchmark_filter=...]
//
// Decode: one reading of 1,024 interfaces and 1,024 devices, from bytes
// already in memory. Sample: a whole sampling step (read, decode, frame,
// store) of a host with 64 interfaces and 64 devices, with the heap
// allocations each step makes counted by a replaced operator new. Add: the
// store at the real 10-second cadence, and at frames 60 and 900 seconds
// apart, each of which completes a day point (and a month point). Points: a
// full month tier cut to 360 and 2,000 points. Encode, Save, Decode: the
// history file of a full store.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <new>

#include <benchmark/benchmark.h>

#include "host/usage/historyfile.h"
#include "host/usage/kernel.h"
#include "host/usage/recorder.h"
#include "host/usage/records.h"
#include "host/usage/store.h"

namespace {
std::atomic<uint64_t> gAllocs{0};
}

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace usage {
namespace {

constexpr int64_t kNoon = 1767614400000;

class NoLinks : public Links {
 public:
  base::Error Members(const std::string&, std::vector<std::string>&, const NameFn&) override { return {}; }
  base::Result<std::string> Parent(const std::string&, const NameFn&) override { return std::string(); }
};

// A FreeBSD host's sysctl values held in memory; cp_time moves at every read.
struct MemoryKernel {
  std::map<std::string, std::string, std::less<>> values;
  CPUTicks ticks{1000, 0, 500, 0, 8500};
  std::string cpTime;

  explicit MemoryKernel(int interfaces, int devices) {
    values["kern.cp_time"] = records::cpTime(ticks);
    values["vm.loadavg"] = records::loadavg({2048, 1024, 512}, 2048);
    values["vm.stats.vm.v_page_size"] = records::number32(4096);
    values["hw.physmem"] = records::number64(8ULL << 30);
    for (const char* n :
         {"vm.stats.vm.v_active_count", "vm.stats.vm.v_wire_count", "vm.stats.vm.v_inactive_count",
          "vm.stats.vm.v_laundry_count", "vm.stats.vm.v_free_count"}) {
      values[n] = records::number32(100000);
    }
    values["kstat.zfs.misc.arcstats.size"] = records::number64(1ULL << 30);
    values["vm.swap_info"] = records::swapDevice(1 << 20, 1000);
    std::string ifs;
    for (int i = 0; i < interfaces; ++i) {
      const std::string name = "igb" + std::to_string(i);
      records::appendIfInfo(ifs, {name, 6, 0x1, static_cast<uint16_t>(i + 1), {1, 2, 3, 4, 5, 6, 7, 8}});
    }
    values["net.routetable"] = ifs;
    values["kern.devstat.version"] = records::number32(6);
    std::string devs;
    records::devstatHeader(devs, 1);
    for (int i = 0; i < devices; ++i)
      records::appendDevstat(devs, {"nda", static_cast<uint32_t>(i), {1, 2, 3, 4}, 0});
    values["kern.devstat.all"] = devs;
  }

  Sysctl fn() {
    return [this](std::string_view name, std::span<const int> extra, std::string& out) -> base::Error {
      if (name == "vm.swap_info" && extra.size() == 1 && extra[0] > 0) return sysErr(ENOENT);
      if (name == "kern.cp_time") {
        ticks.User += 3;
        ticks.Idle += 7;
        out.assign(8 * 5, '\0');
        const uint64_t v[5] = {ticks.User, ticks.Nice, ticks.System, ticks.Interrupt, ticks.Idle};
        for (int i = 0; i < 5; ++i) {
          for (int b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<char>(v[i] >> (8 * b));
        }
        return {};
      }
      auto it = values.find(name);
      if (it == values.end()) return sysErr(ENOENT);
      out.assign(it->second);
      return {};
    };
  }
};

void BM_Decode(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  MemoryKernel mk(n, n);
  Kernel k(mk.fn(), std::make_shared<NoLinks>());
  Reading r;
  k.Read(r);
  for (auto _ : state) {
    k.Read(r);
    benchmark::DoNotOptimize(r.Interfaces.data());
  }
  if (r.Interfaces.size() != static_cast<size_t>(n) || r.Devices.size() != static_cast<size_t>(n)) {
    state.SkipWithError("the reading lost interfaces or devices");
  }
}
BENCHMARK(BM_Decode)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

void BM_Sample(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  MemoryKernel mk(n, n);
  auto src = std::make_shared<Kernel>(mk.fn(), std::make_shared<NoLinks>());
  Instant now{base::Time::FromUnixMilli(kNoon), std::chrono::hours(1)};
  auto clock = [&now] {
    now.wall = now.wall.Add(std::chrono::seconds(10));
    now.mono += std::chrono::seconds(10);
    return now;
  };
  auto rec = New(src, clock, "", [](std::string_view) {});
  // Warm: the first hour of samples fills the store's rings and every
  // buffer reaches its size.
  for (int i = 0; i < 400; ++i) rec->Sample();
  const uint64_t before = gAllocs.load();
  for (auto _ : state) rec->Sample();
  state.counters["allocs_per_sample"] = benchmark::Counter(static_cast<double>(gAllocs.load() - before) /
                                                           static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Sample)->Arg(64)->Unit(benchmark::kMicrosecond);

// Frames with 32 named interfaces and devices (the most kept) and both totals.
Frame busyFrame() {
  Frame f;
  f.Reset(0);
  f.Host.fill(42);
  for (int i = 0; i < 32; ++i) {
    f.row(kindInterface, "igb" + std::to_string(i)).vals.fill(1000);
    f.row(kindDevice, "nda" + std::to_string(i)).vals.fill(500);
  }
  f.row(kindInterface, "").vals.fill(32000);
  f.row(kindDevice, "").vals.fill(16000);
  return f;
}

void BM_StoreAdd(benchmark::State& state) {
  const int64_t stride = state.range(0) * 1000;
  auto s = NewStore();
  Frame f = busyFrame();
  f.At = kNoon;
  for (int i = 0; i < 3000; ++i) {
    f.At += stride;
    s->Add(f);
  }
  const uint64_t before = gAllocs.load();
  for (auto _ : state) {
    f.At += stride;
    benchmark::DoNotOptimize(s->Add(f));
  }
  state.counters["allocs_per_add"] = benchmark::Counter(static_cast<double>(gAllocs.load() - before) /
                                                        static_cast<double>(state.iterations()));
}
BENCHMARK(BM_StoreAdd)->Arg(10)->Arg(60)->Arg(900)->Unit(benchmark::kMicrosecond);

// Every tier full: 2,881 frames a quarter-hour apart, 1,441 a minute apart,
// 361 ten seconds apart.
std::unique_ptr<Store> fullStore() {
  auto s = NewStore();
  Frame f = busyFrame();
  f.At = kNoon;
  for (auto [n, stride] : {std::pair{2881, 900000}, std::pair{1441, 60000}, std::pair{361, 10000}}) {
    for (int i = 0; i < n; ++i) {
      f.At += stride;
      f.Host[0] = i % 100;
      s->Add(f);
    }
  }
  return s;
}

void BM_PointsMonth(benchmark::State& state) {
  auto s = fullStore();
  const Def d = *Lookup(state.range(1) == 0 ? "cpu.busy" : "network.rx_bytes");
  const std::string instance = state.range(1) == 0 ? "" : "igb7";
  size_t n = 0;
  for (auto _ : state) {
    auto pts = s->Points(tierMonth, d, 0, instance, static_cast<int>(state.range(0)));
    n = pts.size();
    benchmark::DoNotOptimize(pts.data());
  }
  state.counters["points"] = static_cast<double>(n);
}
BENCHMARK(BM_PointsMonth)
    ->Args({360, 0})
    ->Args({2000, 0})
    ->Args({360, 1})
    ->ArgNames({"maxPoints", "instance"})
    ->Unit(benchmark::kMicrosecond);

void BM_Encode(benchmark::State& state) {
  auto s = fullStore();
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    s->Encode(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["bytes"] = static_cast<double>(buf.size());
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// Encode and write with the flushes a save makes, into a directory on the
// disk under $TMPDIR (or /var/tmp, which is usually not memory-backed).
void BM_Save(benchmark::State& state) {
  auto s = fullStore();
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/var/tmp") + "/quorvane-bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    s->Encode(buf);
    base::Made made;
    if (auto err = Save(tmpl, buf, made)) state.SkipWithError(err.Text().c_str());
  }
  std::system(("rm -rf " + tmpl).c_str());
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeFile(benchmark::State& state) {
  std::string buf;
  fullStore()->Encode(buf);
  for (auto _ : state) {
    auto d = Decode(buf);
    if (!d) state.SkipWithError(d.error().Text().c_str());
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecodeFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace usage

BENCHMARK_MAIN();
