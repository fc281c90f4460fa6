// The recorder's read side: every answer is made under a shared hold of the
// recorder's lock, from the store and from what the newest sampling step
// noted about its frame.
#include <algorithm>

#include <fmt/format.h>

#include "host/usage/recorder.h"

namespace usage {

namespace {

// The tier is not checked here. Now passes tierHour, and History refuses a tier out of range
// before it gets this far.
std::string tierStep(int tier) { return Spell(Tiers()[tier].Step); }

}  // namespace

// A binary search over the first ncauses_ entries, which must be sorted by kind and then by name.
// lower_bound gives the first entry not below the key, so the match is checked afterwards. The
// pointer leads into causes_ itself, so use it only while the lock is held.
const Recorder::causeEntry* Recorder::causeOf(uint8_t kind, std::string_view name) const {
  auto end = causes_.begin() + static_cast<ptrdiff_t>(ncauses_);
  auto it = std::lower_bound(causes_.begin(), end, std::pair<uint8_t, std::string_view>(kind, name),
                             [](const causeEntry& e, const std::pair<uint8_t, std::string_view>& k) {
                               if (e.kind != k.first) return e.kind < k.first;
                               return std::string_view(e.name) < k.second;
                             });
  if (it == end || it->kind != kind || it->name != name) return nullptr;
  return &*it;
}

std::vector<Offer> Recorder::Offers() const {
  std::shared_lock lock(mu_);
  // A source that is down as a whole outranks the reasons of the groups, and its text then stands
  // for each series. Otherwise the series of one group are offered or refused together.
  const std::string down = src_->Available().Text();
  std::vector<Offer> out;
  for (const Def& d : catalogue()) {
    const std::string& reason = down.empty() ? reasons_[d.Group] : down;
    out.push_back(Offer{d, reason.empty(), reason});
  }
  return out;
}

// The result points into series, which must outlive it. Without a list of names the instances the
// store tracks are taken, while an empty list leaves the total alone. The total comes before the
// instances.
std::vector<Recorder::target> Recorder::targets(const std::vector<Def>& series,
                                                const std::optional<std::vector<std::string>>& ifs,
                                                const std::optional<std::vector<std::string>>& devs) const {
  // Indexed by kind and filled on first need, so the store is asked at most once per kind however
  // many series share it.
  std::optional<std::vector<std::string>> tracked[3];
  std::vector<target> out;
  for (const Def& d : series) {
    if (d.kind == kindHost) {
      out.push_back(target{&d, "host", ""});
      continue;
    }
    out.push_back(target{&d, "total", ""});
    const auto& given = d.kind == kindInterface ? ifs : devs;
    if (!given && !tracked[d.kind]) tracked[d.kind] = store_->Instances(d.Scope());
    for (const std::string& name : given ? *given : *tracked[d.kind])
      out.push_back(target{&d, d.Scope(), name});
  }
  return out;
}

// Call with the lock held, and only for a target that has no value. The first reason that fits
// wins, so the order matters: a failed group must come before the empty tier, or a series that
// cannot be read would be promised a first point.
std::string Recorder::why(const target& t, int tier) const {
  const Def& d = *t.def;
  const causeEntry* seen = nullptr;
  if (!t.instance.empty()) {
    seen = causeOf(d.kind, t.instance);
    if (!store_->Tracks(d.kind, t.instance)) {
      if (seen == nullptr) {
        return fmt::format(
            "never seen: no {} of that name has been on the host while the agent has kept its history",
            t.scope);
      }
      // A device counts without a lookup; an interface counts only if it is among the first
      // ncounted_ names.
      const bool inTotal = d.kind == kindDevice ||
                           std::find(counted_.begin(), counted_.begin() + static_cast<ptrdiff_t>(ncounted_),
                                     t.instance) != counted_.begin() + static_cast<ptrdiff_t>(ncounted_);
      return fmt::format(
          "not tracked: this {} is one beyond the {} whose own history is kept; {}", t.scope, kMaxTracked,
          inTotal ? "it still counts towards the total"
                  : "it is not part of the total either, which leaves out loopback interfaces and "
                    "those whose traffic is counted again on another");
    }
  }
  if (!reasons_[d.Group].empty()) return reasons_[d.Group];
  if (tier > tierHour && store_->Len(tier) == 0) {
    return fmt::format(
        "nothing in this range yet: it has one point every {}, and the first is made when that long has been "
        "sampled",
        tierStep(tier));
  }
  if (d.kind == kindHost)
    return std::string(d.Group == GroupCPU ? causeText(cpuCause_) : causeText(causeNone));
  // Host series have returned above, so kind is at least 1 and kind - 1 is a valid slot.
  if (t.instance.empty()) {
    const std::string& r = totalReason_[d.kind - 1];
    return r.empty() ? std::string(causeText(causeNone)) : r;
  }
  // The instance is tracked but the newest sample noted nothing for it, so it has left the host.
  if (seen == nullptr)
    return fmt::format("gone: no {} of that name was on the host at the newest sample", t.scope);
  // The tier has points and the instance is present, so only its own first point is still to come.
  if (tier > tierHour) {
    return fmt::format(
        "new: this {} has not been sampled for long enough to have a point in this range, which has one "
        "every {}; its first is made when that long has been sampled",
        t.scope, tierStep(tier));
  }
  return std::string(causeText(seen->why));
}

base::Result<NowResult> Recorder::Now() const {
  if (auto err = src_->Available()) return err;
  std::shared_lock lock(mu_);
  auto latest = store_->Latest();
  if (!latest) return ErrNoSample;
  NowResult r;
  r.At = *latest;
  for (const target& t : targets(catalogue(), std::nullopt, std::nullopt)) {
    const Def& d = *t.def;
    if (auto v = store_->LatestValue(d, t.instance)) {
      r.Values.push_back(Value{d.Name, d.Unit, std::string(t.scope), t.instance, *v});
      // The first network total with a value fills the list; later ones leave it as it is.
      if (d.kind == kindInterface && t.instance.empty() && !r.Counted) {
        r.Counted.emplace(counted_.begin(), counted_.begin() + static_cast<ptrdiff_t>(ncounted_));
      }
    } else {
      // A live value depends on no coarser tier, and tierHour passes over the reasons that speak
      // of one.
      r.Missing.push_back(usage::Missing{d.Name, std::string(t.scope), t.instance, why(t, tierHour)});
    }
  }
  return r;
}

base::Result<HistoryResult> Recorder::History(int tier, const std::vector<Def>& series,
                                              const std::optional<std::vector<std::string>>& interfaces,
                                              const std::optional<std::vector<std::string>>& devices,
                                              int maxPoints) const {
  if (auto err = src_->Available()) return err;
  // Checked before tier is used as an index into Tiers().
  if (tier < 0 || tier >= kTiers) return base::Error::New(fmt::format("there is no tier {}", tier));
  const std::vector<Def>& wanted = series.empty() ? catalogue() : series;
  const TierSpec& spec = Tiers()[tier];
  HistoryResult r;
  r.To = now_().wall.UnixMilli();
  r.From = r.To - std::chrono::duration_cast<std::chrono::milliseconds>(spec.Retention()).count();
  r.StepSeconds = static_cast<int>(spec.Step.count());
  std::shared_lock lock(mu_);
  const std::vector<target> ts = targets(wanted, interfaces, devices);
  const int perTarget = kMaxAnswerPoints / std::max<int>(1, static_cast<int>(ts.size()));
  // With 414 targets the share is 100000 / 414 = 241, so a request for 360 gets 241 and one for 5
  // is raised to 10. The floor is applied last, so a very large number of targets can take the
  // answer past kMaxAnswerPoints.
  const int m = std::max(kMinSeriesPoints, std::min(maxPoints, perTarget));
  for (const target& t : ts) {
    const Def& d = *t.def;
    auto points = store_->Points(tier, d, r.From, t.instance, m);
    if (!points.empty()) {
      r.Series.push_back(SeriesPoints{d.Name, d.Unit, std::string(t.scope), t.instance, std::move(points)});
    } else {
      r.Missing.push_back(usage::Missing{d.Name, std::string(t.scope), t.instance, why(t, tier)});
    }
  }
  r.MaxPoints = m;
  return r;
}

}  // namespace usage
