// Test doubles for the recorder: a source that answers a scripted reading,
// a clock moved by hand, and a log that keeps its lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/usage/recorder.h"

namespace usage::testing {

// 2026-01-05T12:00:00Z.
inline const base::Time kStart = base::Time::FromUnix(1767614400);

class FakeSource : public Source {
 public:
  base::Error down;
  Reading state;  // copied into every reading taken

  base::Error Available() override { return down; }
  void Read(Reading& r) override { r = state; }

  Interface& iface(const std::string& name, bool loopback = false) {
    for (auto& i : state.Interfaces) {
      if (i.Name == name) return i;
    }
    Interface& i = state.Interfaces.emplace_back();
    i.Name = name;
    i.Type = 6;
    i.Loopback = loopback;
    return i;
  }
  Device& device(const std::string& name) {
    for (auto& d : state.Devices) {
      if (d.Name == name) return d;
    }
    Device& d = state.Devices.emplace_back();
    d.Name = name;
    return d;
  }
  void drop(const std::string& name) {
    std::erase_if(state.Interfaces, [&](const Interface& i) { return i.Name == name; });
  }
  // Every counter of every interface and device up by n, processor ticks
  // up by 10n, 30% of them busy.
  void advance(uint64_t n) {
    state.CPU.User += 2 * n;
    state.CPU.System += n;
    state.CPU.Idle += 7 * n;
    for (auto& i : state.Interfaces) {
      for (uint64_t* c : {&i.RxBytes, &i.TxBytes, &i.RxPackets, &i.TxPackets, &i.RxErrors, &i.TxErrors,
                          &i.RxDrops, &i.TxDrops}) {
        *c += n;
      }
    }
    for (auto& d : state.Devices) {
      for (uint64_t* c : {&d.ReadBytes, &d.WriteBytes, &d.ReadOps, &d.WriteOps}) *c += n;
    }
  }
};

// A healthy host: processor, load, memory, ARC and swap, em0 and lo0, ada0.
inline std::shared_ptr<FakeSource> healthySource() {
  auto s = std::make_shared<FakeSource>();
  s->state.CPU = {1000, 0, 500, 0, 8500};
  s->state.Load = {1.5, 1.0, 0.5};
  s->state.MemTotal = 8ULL << 30;
  s->state.MemActive = 1ULL << 30;
  s->state.MemWired = 2ULL << 30;
  s->state.MemInactive = 3ULL << 30;
  s->state.MemLaundry = 0;
  s->state.MemFree = 1ULL << 29;
  s->state.ARC = 1ULL << 28;
  s->state.SwapTotal = 4ULL << 30;
  s->state.SwapUsed = 1ULL << 20;
  s->iface("em0");
  s->iface("lo0", true);
  s->device("ada0");
  return s;
}

class FakeClock {
 public:
  Clock fn() {
    return [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_.wall = now_.wall.Add(d);
    now_.mono += d;
  }
  // Moves only the wall clock, as an operator setting the time would.
  void setWall(base::Time t) {
    std::lock_guard lock(mu_);
    now_.wall = t;
  }
  Instant now() {
    std::lock_guard lock(mu_);
    return now_;
  }

 private:
  std::mutex mu_;
  Instant now_{kStart, std::chrono::hours(1000)};
};

class LogLines {
 public:
  LogFn fn() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace usage::testing
