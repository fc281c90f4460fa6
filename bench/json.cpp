// Benchmarks of the JSON byte form with numbers in it (Google Benchmark; run
// by hand, figures in the README):
//
//   build/bench/bench_json [--benchmark_filter=...]
//
// A document of 1,000 points, each a time in whole seconds, a count and
// three readings with fractions (shaped as a usage history's points are
// answered), written (Encode), read into its records (Decode), and read
// into a generic value (DecodeGeneric); and the number forms alone:
// FormatFloat over values from 1e-9 to 1e22, and DecodeNumber reading
// each of their texts as a list of one number.
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/value.hpp>

#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"
#include "internal/jsonio/writer.h"

namespace {

struct Point {
  int64_t t = 0;
  uint64_t count = 0;
  double mean = 0, peak = 0, ratio = 0;
  static constexpr auto json_fields() {
    return std::tuple{jsonio::F("t", &Point::t), jsonio::F("count", &Point::count), jsonio::F("mean", &Point::mean),
                      jsonio::F("peak", &Point::peak), jsonio::F("ratio", &Point::ratio)};
  }
};

std::vector<Point> points() {
  std::vector<Point> ps(1000);
  for (size_t i = 0; i < ps.size(); ++i) {
    const double x = static_cast<double>(i);
    ps[i] = {1767225600 + static_cast<int64_t>(i) * 10, i * 977, std::sin(x) * 1000 + 1000, x * 1.25e7 / 3,
             1.0 / (x + 3)};
  }
  return ps;
}

std::vector<double> values() {
  std::vector<double> vs;
  for (int e = -9; e <= 22; ++e)
    for (int m = 1; m < 64; ++m) vs.push_back(std::pow(10.0, e) * m / 7);
  return vs;
}

void Encode(benchmark::State& state) {
  const auto ps = points();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = jsonio::Encode(ps);
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(Encode);

void Decode(benchmark::State& state) {
  const std::string text = *jsonio::Encode(points());
  for (auto _ : state) {
    std::vector<Point> ps;
    auto err = jsonio::Decode(text, ps);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(ps);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(Decode);

void DecodeGeneric(benchmark::State& state) {
  const std::string text = *jsonio::Encode(points());
  for (auto _ : state) {
    boost::json::value v;
    auto err = jsonio::Decode(text, v);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(DecodeGeneric);

void FormatFloat(benchmark::State& state) {
  const auto vs = values();
  for (auto _ : state) {
    for (double v : vs) benchmark::DoNotOptimize(jsonio::FormatFloat(v));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * vs.size()));
}
BENCHMARK(FormatFloat);

void DecodeNumber(benchmark::State& state) {
  std::vector<std::string> texts;
  for (double v : values()) texts.push_back(jsonio::FormatFloat(v));
  for (auto& t : texts) t = "[" + t + "]";
  for (auto _ : state) {
    for (const auto& t : texts) {
      std::vector<double> d;
      benchmark::DoNotOptimize(jsonio::Decode(t, d));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(DecodeNumber);

}  // namespace

BENCHMARK_MAIN();
