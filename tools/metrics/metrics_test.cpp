/*
 * Drives the two metrics tools through a registry and checks the exact text of their refusals and
 * the contents of their replies. The refusal tests register the rows over empty dependencies, so
 * the expected text has to come from the argument checks. The limits test calls the decoder and
 * the request check directly, and the schema test hands the hook a schema built by hand. The last
 * test runs a real recorder over a scripted source and a clock moved by hand, so samples, time and
 * counters change just when the test says so.
 */
#include "tools/metrics/metrics.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "host/usage/testing/recorder.h"
#include "internal/jsonio/encode.h"
#include "tools/core/args.h"

namespace tools::metrics {
namespace {

namespace json = boost::json;

// A JSON array of n names, each padded with x or cut to width characters: names(2) is
// ["n0xx","n1xx"]. The names stay distinct while the number fits: at width 4, n1000 would be cut
// to n100 and repeat an earlier name, which would trip the duplicate check.
std::string names(size_t n, size_t width = 4) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    std::string name = "n" + std::to_string(i);
    name.resize(width, 'x');
    out += (i ? ",\"" : "\"") + name + "\"";
  }
  return out + "]";
}

// One refused call. The name becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores; want is compared with the whole error text.
struct Refusal {
  std::string name;
  std::string args;
  std::string want;
};

class HistoryRefusals : public testing::TestWithParam<Refusal> {};

// Refused before the recorder is asked: the group has none, and a request
// that passed would say so instead.
TEST_P(HistoryRefusals, SaysWhatToSendInstead) {
  mcp::Registry reg;
  // registerAll returns an error that tests true when set, so false here means the rows were
  // registered.
  ASSERT_FALSE(registerAll(reg, Rows(Deps{})));
  auto got = reg.CallContext(mcp::Context{}, "host.metrics_history", GetParam().args);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), GetParam().want);
}

// One unknown name, 31 times over. The list also breaks the duplicate and unknown-name rules, so
// the refusal expected for it shows that the count is checked before the names.
const std::string kSeries31 = [] {
  std::string out = "[";
  for (int i = 0; i < 31; ++i) out += (i ? ",\"" : "\"") + std::string("nonsense") + "\"";
  return out + "]";
}();

// Quoted input is cut in the refusals: the long range is echoed up to 40 characters and the
// unknown series up to 60, one short of its full length. The oversized case is 16 bytes of valid
// JSON followed by 8192 spaces, hence 8208; trailing blanks count towards the size.
INSTANTIATE_TEST_SUITE_P(
    Arguments, HistoryRefusals,
    testing::Values(
        Refusal{"no_range", "{}", "range: which span? One of hour, day, month"},
        Refusal{"null_range", R"({"range":null})", "range: which span? One of hour, day, month"},
        Refusal{"range_in_capitals", R"({"range":"Hour"})",
                R"(range: "Hour" is not a span the history keeps; one of hour, day, month)"},
        Refusal{
            "long_range", R"({"range":"the last forty-one characters and then more"})",
            R"(range: "the last forty-one characters and then m" is not a span the history keeps; one of )"
            R"(hour, day, month)"},
        Refusal{"thirty_one_series", R"({"range":"hour","series":)" + kSeries31 + "}",
                "series: 31 names is more than the 30 series there are; name each once"},
        Refusal{"series_twice", R"({"range":"hour","series":["cpu.busy","load.1","cpu.busy"]})",
                "series: cpu.busy is named twice; name each once"},
        Refusal{"unknown_series",
                R"({"range":"hour","series":["cpu.busy","cpu.busyness.of.this.host.over.all)"
                R"(.of.its.processors.together"]})",
                R"(series: "cpu.busyness.of.this.host.over.all.of.its.processors.togethe" is not a series; )"
                "host.capabilities lists them"},
        Refusal{"thirty_three_interfaces", R"({"range":"hour","interfaces":)" + names(33) + "}",
                "interfaces: 33 names is more than the 32 that can be asked for at once"},
        Refusal{"empty_interface", R"({"range":"hour","interfaces":["em0",""]})",
                "interfaces: a name is 1 to 64 characters, as host.metrics_now gives it"},
        Refusal{"long_device", R"({"range":"day","devices":)" + names(1, 65) + "}",
                "devices: a name is 1 to 64 characters, as host.metrics_now gives it"},
        Refusal{"interface_twice", R"({"range":"hour","interfaces":["em0","lo0","em0"]})",
                R"(interfaces: "em0" is named twice; name each once)"},
        Refusal{"too_few_points", R"({"range":"hour","maxPoints":9})", "maxPoints: 9 is outside 10 to 2000"},
        Refusal{"too_many_points", R"({"range":"hour","maxPoints":2001})",
                "maxPoints: 2001 is outside 10 to 2000"},
        Refusal{
            "unknown_argument", R"({"range":"hour","Scope":"host"})",
            R"(arguments: json: unknown field "Scope"; send only the arguments in the tool's input schema)"},
        Refusal{"oversized", R"({"range":"hour"})" + std::string(8192, ' '),
                "arguments: 8208 bytes is more than this tool takes (at most 8192); send only the arguments "
                "in its input schema"}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(HistoryArgs, LimitsAreInclusive) {
  // Each request sits on a limit: 10 and 2000 points, then 32 interfaces of 64 characters, with an
  // empty device list that must pass too.
  const std::vector<std::string> accepted = {
      R"({"range":"hour","maxPoints":10})", R"({"range":"month","maxPoints":2000})",
      R"({"range":"day","interfaces":)" + names(32, 64) + R"(,"devices":[]})"};
  for (const std::string& args : accepted) {
    historyArgs a;
    ASSERT_FALSE(decodeArgs(args, a));
    auto r = a.request();
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a good result.
    EXPECT_TRUE(r.ok()) << args << ": " << r.error().Text();
  }
  historyArgs a;
  // A null maxPoints has to give the default of 360. The series are asked as load.5 then cpu.busy,
  // and the first one checked below must still be load.5.
  ASSERT_FALSE(decodeArgs(R"({"range":"day","maxPoints":null,"series":["load.5","cpu.busy"]})", a));
  auto r = a.request();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tier, usage::tierDay);
  EXPECT_EQ(r->maxPoints, 360);
  ASSERT_EQ(r->series.size(), 2u);
  EXPECT_EQ(r->series[0].Name, "load.5");
  // Unset and not an empty list: unset asks for every tracked interface, while [] asks for the
  // totals alone.
  EXPECT_FALSE(r->interfaces);
}

// With maxPoints as the one property, the hook must add its bounds without creating the list
// properties. The comparison is on serialized text, so the order of the members counts as well.
TEST(HistoryInput, TheHookBoundsOnlyThePropertiesThereAre) {
  json::object schema{{"type", "object"}, {"properties", json::object{{"maxPoints", json::object{}}}}};
  closeHistoryInput(schema);
  EXPECT_EQ(
      json::serialize(schema),
      R"({"type":"object","properties":{"maxPoints":{"minimum":10,"maximum":2000}},"additionalProperties":false})");
}

TEST(MetricsNow, TakesNoArguments) {
  mcp::Registry reg;
  ASSERT_FALSE(registerAll(reg, Rows(Deps{})));
  // There is no recorder here either, yet the refusal names the argument: decoding comes before
  // the recorder is looked for.
  auto got = reg.CallContext(mcp::Context{}, "host.metrics_now", R"({"series":"cpu.busy"})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            R"(arguments: json: unknown field "series"; send only the arguments in the tool's input schema)");
}

// A call between two samples answers what the one before it did; a new
// sample, a new name for the agent or a source that stops answering are each
// seen by the next call.
TEST(MetricsNow, AnswersTheNewestSampleAndWhoIsAsked) {
  auto src = usage::testing::healthySource();
  usage::testing::FakeClock clock;
  usage::testing::LogLines log;
  auto rec = std::make_shared<usage::Recorder>(src, clock.fn(), "", log.fn());
  std::string hostname = "fw1";
  Deps d;
  d.usage = rec;
  // Captures hostname by reference, so the assignment further down changes what the registered
  // tool reports without registering it again.
  d.identity = [&hostname] {
    agent::Identity id;
    id.Hostname = hostname;
    return id;
  };
  mcp::Registry reg;
  ASSERT_FALSE(registerAll(reg, Rows(d)));
  // Folds a failed call or a failed encoding into an object with an error member, so the checks
  // below can read either outcome the same way.
  auto call = [&]() -> json::object {
    auto got = reg.CallContext(mcp::Context{}, "host.metrics_now", "{}");
    if (!got.ok()) return json::object{{"error", got.error().Text()}};
    auto text = got->Encode();
    if (!text) return json::object{{"error", text.error().Text()}};
    return json::parse(*text).as_object();
  };
  auto busy = [](const json::object& reply) -> json::value {
    for (const auto& v : reply.at("values").as_array()) {
      if (v.at("series") == "cpu.busy") return v.at("value");
    }
    // A reply without the series gives null, so two replies that both lack it compare equal and
    // fail the inequality check below.
    return nullptr;
  };

  EXPECT_EQ(call().at("error"), "no sample has been taken yet; the first is taken as the agent starts, ask again");
  rec->Sample();
  clock.advance(std::chrono::seconds(10));
  src->advance(100);
  rec->Sample();
  const json::object first = call();
  ASSERT_FALSE(first.contains("error")) << first;
  EXPECT_EQ(first.at("at_epoch_ms"), usage::testing::kStart.UnixMilli() + 10000);
  // No sample was taken in between, so the whole reply must be equal, not just its values.
  EXPECT_EQ(call(), first);

  clock.advance(std::chrono::seconds(10));
  // 900 user and 100 system ticks make 1000 with no idle among them, so the busy share must differ
  // from the one in the first reply.
  src->state.CPU.User += 900;  // all of the next thousand ticks busy
  src->state.CPU.System += 100;
  rec->Sample();
  const json::object second = call();
  ASSERT_FALSE(second.contains("error")) << second;
  EXPECT_EQ(second.at("at_epoch_ms"), usage::testing::kStart.UnixMilli() + 20000);
  EXPECT_NE(busy(second), busy(first));

  hostname = "fw2";
  EXPECT_EQ(call().at("agent").at("hostname"), "fw2");

  // Two good replies came before this and no new sample is taken, yet the source's error must win
  // over the values already held.
  src->down = base::Error::New("the kernel's counters cannot be read");
  EXPECT_EQ(call().at("error"), "the kernel's counters cannot be read");
}

}  // namespace
}  // namespace tools::metrics
