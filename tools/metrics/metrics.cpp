/*
 * Answers two read-only tools about the host's load from the recorder held in Deps: one gives the
 * newest sample, the other the history. Rows builds both rows and gives each handler its own copy
 * of Deps. A history call is decoded, then turned by historyArgs::request into a checked request,
 * and only then put to the recorder. closeHistoryInput writes the limits that request enforces
 * into the advertised schema, from the same constants, and the usage tables supply the names of
 * spans and series for help texts and refusals alike.
 */
#include "tools/metrics/metrics.h"

#include <memory>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "tools/core/args.h"
#include "tools/core/kept.h"

namespace tools::metrics {

namespace {

// Both tools' descriptions include this text, so the rule for the totals is worded once for the
// two.
constexpr std::string_view kNetworkTotal =
    "The network total counts each packet once: it is the sum of the interfaces whose traffic is not counted "
    "again on another. Left out of it are loopback interfaces, the members of a bridge and the ports of a "
    "lagg (the bridge or the lagg counts their traffic; that includes a tap or an epair end in a bridge), a "
    "vlan whose parent interface is on the host, and a bridge that joins only such vlans. host.metrics_now "
    "lists the interfaces it is the sum of as network_total_of, and leaves that out of an answer that has no "
    "network total. Every interface keeps its own series either way. A total is under unavailable, with the "
    "reason, for any sample in which part of it could not be read: it is never published short of an "
    "interface or a device.";

// The separator goes before each name but the first, since out is still empty then: hour and day
// give "hour, day".
std::string tierNames() {
  std::string out;
  for (const auto& t : usage::Tiers()) out += (out.empty() ? "" : ", ") + t.Range;
  return out;
}

// Built on the first call and kept for the life of the process, so the reference stays valid;
// Typed takes its own copy.
const Spec& nowSpec() {
  static const Spec s{
      .Name = "host.metrics_now",
      .Summary =
          "How loaded this host is right now: the newest sample of processor time by state, load averages, "
          "memory by kind, the ZFS ARC, swap, and for every network interface and storage device (and their "
          "totals) the rates since the sample before. Read-only, from the agent's own sampler, which reads "
          "the kernel's counters and runs nothing.",
      .When = fmt::format(
          "For a live figure, or to learn which interfaces and devices the history tracks (scope and "
          "instance). A sample is taken every {} seconds. A series the kernel would not give up -- in a "
          "jail, say -- is under unavailable with the reason, never in values as zero. {}",
          usage::kSampleInterval.count(), kNetworkTotal),
      .Related = {"host.metrics_history"},
  };
  return s;
}

// The allowed values and their explanations come from one pass over the tiers, so a span added
// there is offered here with its help. EnumHelp has to be emplaced before the loop writes through
// it.
Param rangeParam() {
  Param p{
      .Name = "range", .Title = "Range", .Help = "how far back to look", .Type = "string", .Required = true};
  p.EnumHelp.emplace();
  for (const auto& t : usage::Tiers()) {
    p.Enum.push_back(t.Range);
    (*p.EnumHelp)[t.Range] =
        fmt::format("the last {}, one point every {}", usage::Spell(t.Retention()), usage::Spell(t.Step));
  }
  return p;
}

// The range and series parameters follow the usage tables, but the prose under Summary and
// HowToFill spells out the spans and their averaging steps by hand, so a change to the tiers needs
// an edit there too. The limits on lists and numbers are not in Params; closeHistoryInput adds
// them after rendering.
const Spec& historySpec() {
  static const Spec s{
      .Name = "host.metrics_history",
      .Summary =
          "How loaded this host has been: the points of each series over the last hour, day or month, for a "
          "chart. Each point has a time t (milliseconds since the epoch) and a value v; in the day and month "
          "ranges v is the average over the step and, for the processor, load, memory and swap series, max "
          "is the highest value in it; the network and storage series keep no max. Read-only, from the "
          "history the agent keeps and saves itself.",
      .When =
          "To draw a host's usage. Ask only for the series and the range the chart shows. The answer gives "
          "each series' unit; a series with no point in the range is under unavailable with the reason, and "
          "a time at which a value could not be read has no point -- draw a gap, not a zero. " +
          std::string(kNetworkTotal),
      .HowToFill =
          "range: hour (samples), day (one-minute averages) or month (15-minute averages).\nseries: omit "
          "for every series, or name some of:" +
          seriesHelp() + "\n" +
          "interfaces, devices: omit for every one tracked, [] for the totals alone, or names from "
          "host.metrics_now. The totals always come.\n"
          "maxPoints: when a series has more points than this, neighbours are averaged together to fit.",
      .Params =
          {rangeParam(),
           {.Name = "series",
            .Title = "Series",
            .Help = "the series wanted; omit for all of them. host.capabilities says which this host offers",
            .Type = "array"},
           {.Name = "interfaces",
            .Title = "Interfaces",
            .Help = "the network interfaces wanted, by name; omit for every one tracked, [] for the total "
                    "alone",
            .Type = "array"},
           {.Name = "devices",
            .Title = "Devices",
            .Help = "the storage devices wanted, by name; omit for every one tracked, [] for the total alone",
            .Type = "array"},
           {.Name = "maxPoints",
            .Title = "Most points per series",
            .Help = fmt::format("the most points wanted per series, {} to {}", usage::kMinPoints,
                                usage::kMaxPoints),
            .Type = "integer",
            .Default = boost::json::value(usage::kDefaultPoints)}},
      .Examples = {{.Title = "Processor and memory over the last day",
                    .Args = boost::json::object{{"range", "day"},
                                                {"series", boost::json::array{"cpu.busy", "memory.active",
                                                                              "memory.wired"}}}},
                   {.Title = "Network totals over the last hour",
                    .Args = boost::json::object{{"range", "hour"},
                                                {"series",
                                                 boost::json::array{"network.rx_bytes", "network.tx_bytes"}},
                                                {"interfaces", boost::json::array{}}}}},
      .Related = {"host.metrics_now"},
      .AdjustSchema = closeHistoryInput,
  };
  return s;
}

// The pointer leads into schema itself, so callers edit the parameter in place. Null means the
// parameter, or the properties object around it, is absent or not an object; callers then leave
// the schema as it is.
boost::json::object* property(boost::json::object& schema, std::string_view name) {
  auto* props = schema.if_contains("properties");
  if (props == nullptr || !props->is_object()) return nullptr;
  auto* p = props->as_object().if_contains(name);
  return p != nullptr && p->is_object() ? &p->as_object() : nullptr;
}

// What host.metrics_now's answer is made from: the newest sample changes
// once an interval, and every call in between answers the same bytes.
struct nowFrom {
  uint64_t changes = 0;  // the recorder's
  Reporter agent;

  // Compares both fields, so a kept answer is also dropped when the agent's own identity changes
  // between two samples. A field added to this struct joins the comparison by itself.
  bool operator==(const nowFrom&) const = default;
};

// Arguments are decoded first, so a malformed call is refused as such even where there is no
// recorder.
base::Result<mcp::Reply> now(const Deps& d, KeptReply<nowFrom>& kept, std::string_view args) {
  NoArgs none;
  if (auto err = decodeArgs(args, none, controlRules())) return err;
  if (!d.usage) return usage::NoRecorder();
  // A source that stops answering is said at once, whatever was kept.
  if (auto err = d.usage->Available()) return err;
  // The change count is read before the sample. If a new sample lands in between, it is kept under
  // the older count and simply rebuilt at the next call; read the other way round, an old sample
  // could be kept under the new count and served until the next change.
  nowFrom from{.changes = d.usage->Changes(), .agent = reporterOf(d)};
  if (auto r = kept.Find(from)) return *r;
  auto n = d.usage->Now();
  if (!n) return n.error();
  // Filled by position, so the order must follow the fields of MetricsNowReply. The agent is
  // copied out of from, which is still needed whole as the key below. With no list of counted
  // interfaces the reply gets an empty one.
  MetricsNowReply r{from.agent,
                    n->At,
                    static_cast<int>(usage::kSampleInterval.count()),
                    std::move(n->Values),
                    std::move(n->Missing),
                    n->Counted.value_or(std::vector<std::string>{})};
  return kept.Keep(std::move(from), std::move(r));
}

base::Result<mcp::Reply> history(const Deps& d, std::string_view args) {
  historyArgs a;
  if (auto err = decodeArgs(args, a, controlRules())) return err;
  // Everything the caller asked for is checked before the recorder is looked at, so a wrong name
  // or span gets its own refusal whether or not there is a recorder.
  auto req = a.request();
  if (!req) return req.error();
  if (!d.usage) return usage::NoRecorder();
  auto h = d.usage->History(req->tier, req->series, req->interfaces, req->devices, req->maxPoints);
  if (!h) return h.error();
  // The range goes back in the caller's own spelling, which TierOf has accepted by this point; the
  // bounds, step and point limit are those the history reports.
  return mcp::Reply(MetricsHistoryReply{reporterOf(d), a.Range, h->From, h->To, h->StepSeconds, h->MaxPoints,
                                        std::move(h->Series), std::move(h->Missing)});
}

}  // namespace

// Stops at the first fault, in the order range, series, interfaces, devices, maxPoints, and begins
// each refusal with the argument's name so the caller knows what to mend. Arguments left out keep
// the defaults of historyRequest.
base::Result<historyRequest> historyArgs::request() const {
  historyRequest r;
  // Asked apart from the unknown span below, so that a missing range gets a question rather than a
  // refusal quoting empty text.
  if (Range.empty()) return base::Error::New("range: which span? One of " + tierNames());
  auto tier = usage::TierOf(Range);
  if (!tier) {
    return base::Error::New(fmt::format("range: {} is not a span the history keeps; one of {}",
                                        base::QuoteN(Range, 40), tierNames()));
  }
  r.tier = *tier;
  // Checked before the loop, which also bounds the search for duplicates below. A list longer than
  // the catalogue must repeat a name or hold an unknown one anyway.
  if (Series.size() > static_cast<size_t>(usage::kSeries)) {
    return base::Error::New(
        fmt::format("series: {} names is more than the {} series there are; name each once", Series.size(),
                    usage::kSeries));
  }
  for (const auto& name : Series) {
    auto def = usage::Lookup(name);
    if (!def) {
      return base::Error::New(
          fmt::format("series: {} is not a series; host.capabilities lists them", base::QuoteN(name, 60)));
    }
    // Each name is compared with those already accepted: in cpu.busy, memory.active, cpu.busy the
    // third meets the first and is refused. Names are known to be in the catalogue by now, so the
    // message can print them plainly.
    for (const auto& seen : r.series) {
      if (seen.Name == name)
        return base::Error::New(fmt::format("series: {} is named twice; name each once", name));
    }
    r.series.push_back(std::move(*def));
  }
  if (auto err = checkNamed("interfaces", Interfaces)) return err;
  if (auto err = checkNamed("devices", Devices)) return err;
  if (MaxPoints) {
    // Both ends are allowed. The check comes before the cast, so the narrowing to int cannot
    // change the value.
    if (*MaxPoints < usage::kMinPoints || *MaxPoints > usage::kMaxPoints) {
      return base::Error::New(
          fmt::format("maxPoints: {} is outside {} to {}", *MaxPoints, usage::kMinPoints,
                      usage::kMaxPoints));
    }
    r.maxPoints = static_cast<int>(*MaxPoints);
  }
  // Copied as optionals, because an omitted list and an empty one ask for different things: every
  // interface or device tracked, or the totals alone.
  r.interfaces = Interfaces;
  r.devices = Devices;
  return r;
}

// Passes an omitted list and an empty one alike. It checks only the count, the length of each name
// and repeats, not whether the host has such an interface or device. key is the argument's name,
// put in front of each refusal.
base::Error checkNamed(std::string_view key, const std::optional<std::vector<std::string>>& names) {
  if (!names) return {};
  if (names->size() > kMaxNames) {
    return base::Error::New(fmt::format("{}: {} names is more than the {} that can be asked for at once", key,
                                        names->size(), kMaxNames));
  }
  for (size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    if (name.empty() || name.size() > kMaxNameBytes) {
      return base::Error::New(
          fmt::format("{}: a name is 1 to {} characters, as host.metrics_now gives it", key, kMaxNameBytes));
    }
    // Looks only at earlier names, so in em0, em1, em0 the repeat is found at the third. The cost
    // grows with the square of the list, which the limit above keeps small.
    for (size_t j = 0; j < i; ++j) {
      if ((*names)[j] == name) {
        return base::Error::New(
            fmt::format("{}: {} is named twice; name each once", key, base::QuoteN(name, 70)));
      }
    }
  }
  return {};
}

// Runs as the spec's AdjustSchema hook, on the rendered schema. It tells callers the limits
// beforehand; request and checkNamed still enforce them, so a limit changed in one place must be
// changed in the other unless it is a shared constant.
void closeHistoryInput(boost::json::object& schema) {
  schema["additionalProperties"] = false;
  for (std::string_view list : {"interfaces", "devices"}) {
    if (auto* p = property(schema, list)) {
      (*p)["items"] = boost::json::object{
          {"type", "string"}, {"minLength", 1}, {"maxLength", static_cast<int64_t>(kMaxNameBytes)}};
      (*p)["maxItems"] = static_cast<int64_t>(kMaxNames);
      (*p)["uniqueItems"] = true;
    }
  }
  if (auto* p = property(schema, "series")) {
    // The two arrays are filled in step, since a description belongs to the name at the same
    // index.
    boost::json::array names, help;
    for (const auto& def : usage::catalogue()) {
      names.emplace_back(def.Name);
      help.emplace_back(def.Help + " (" + def.Unit + ")");
    }
    (*p)["items"] = boost::json::object{
        {"type", "string"}, {"enum", std::move(names)}, {"x-enumDescriptions", std::move(help)}};
    (*p)["maxItems"] = usage::kSeries;
    (*p)["uniqueItems"] = true;
  }
  if (auto* p = property(schema, "maxPoints")) {
    (*p)["minimum"] = usage::kMinPoints;
    (*p)["maximum"] = usage::kMaxPoints;
  }
}

// Every entry starts with its own line break, so the list can follow straight after "name some
// of:", and the caller adds the break that ends it.
std::string seriesHelp() {
  std::string out;
  for (const auto& def : usage::catalogue())
    out += fmt::format("\n  - {} ({}): {}", def.Name, def.Unit, def.Help);
  return out;
}

// The kept reply sits behind a shared pointer because handlers are copied, into the registry for
// one; all copies of a row's handler then share one kept answer. Each call of Rows starts a new
// one.
std::vector<Row> Rows(const Deps& d) {
  return {
      Typed<MetricsNowReply>(nowSpec(), [d, k = std::make_shared<KeptReply<nowFrom>>()](
                                            std::string_view args) { return now(d, *k, args); }),
      Typed<MetricsHistoryReply>(historySpec(), [d](std::string_view args) { return history(d, args); }),
  };
}

}  // namespace tools::metrics
