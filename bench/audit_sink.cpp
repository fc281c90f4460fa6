// The audit trail's writes on their own, without the tool server: entries
// per second from 1, 16 and 64 threads writing to one trail at once (Google
// Benchmark; run build/bench/bench_audit_sink by hand). Each write returns
// only once its line is on disk, so one thread writes at the disk's flush
// rate; more threads share flushes. The trail lives in $TMPDIR (or /tmp).
// BM_CallEntry is the work a tool call does before its entry reaches the
// trail (the actor, the argument digest and key list), for a call with
// arguments of its own. BM_RedactArmourFlood is the masking of an opted-in
// tool's arguments when one text repeats an armour's opening line for
// state.range(0) bytes on one line, the worst a caller can send it.
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "audit/audit.h"
#include "mcp/audit_call.h"
#include "testsupport/tempdir.h"

namespace {

std::shared_ptr<audit::Sink> sink;

void BM_Write(benchmark::State& state) {
  const uint64_t batchesBefore = sink->GetStats().batches;
  for (auto _ : state) {
    audit::Entry e = audit::New("agent.ping", {"tool", "agent.ping"}, std::string(audit::kSuccess));
    e.actor.apiKeyId = "fp:0123456789ab";
    e.actor.serviceName = "bearer-token";
    e.actor.sourceIp = "127.0.0.1";
    e.where = "127.0.0.1:9745";
    e.after["argsDigest"] = std::string(64, 'a');
    e.after["argumentKeys"] = boost::json::array{};
    if (auto err = sink->Write(std::move(e))) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Lines one flush covered (the threads start and end together, so this
    // thread's count times theirs is about the run's).
    const uint64_t batches = sink->GetStats().batches - batchesBefore;
    const double lines = static_cast<double>(state.iterations()) * state.threads();
    state.counters["lines_per_flush"] = batches ? lines / static_cast<double>(batches) : 0;
  }
}
BENCHMARK(BM_Write)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2.0);

void BM_CallEntry(benchmark::State& state) {
  mcp::Context ctx;
  ctx.caller.emplace();
  ctx.caller->TokenFP = "0123456789ab";
  ctx.caller->RemoteAddr = "127.0.0.1";
  const std::vector<std::string> optIn;
  const std::string args = R"({"host":"a.example","port":443,"timeoutMs":2000})";
  for (auto _ : state) {
    audit::Entry e = mcp::AuditEntryFor(ctx, nullptr, "127.0.0.1:9745", optIn, *sink, "agent.ping", args,
                                        std::string(audit::kSuccess), "");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_CallEntry);

void BM_RedactArmourFlood(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += "-----BEGIN ";
  const boost::json::value args = boost::json::object{{"pem_text", boost::json::string(text)}};
  for (auto _ : state) {
    boost::json::value masked = mcp::redact(args);
    benchmark::DoNotOptimize(masked);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RedactArmourFlood)->Arg(4 << 10)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  testsupport::TempDir dir;
  auto opened = audit::Open(dir.Sub("audit.jsonl"));
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().Text().c_str());
    return 1;
  }
  sink = *opened;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (auto err = sink->Close()) std::fprintf(stderr, "%s\n", err.Text().c_str());
  sink.reset();
  return 0;
}
