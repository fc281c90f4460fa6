/*
 * Keeps usage samples in ring buffers of three resolutions and reads them back as series. Add
 * writes a frame into the finest ring, marks absent instances as missing, then folds completed
 * steps into the day ring and from there into the month ring. An instance's values sit at the same
 * slot numbers as the tier's times, so a slot has to be filled for every tracked instance whenever
 * one is appended. Readers find a series through columnOf and skip missing values.
 */
#include "host/usage/store.h"

#include <algorithm>
#include <limits>

namespace usage {

namespace {

constexpr int64_t ms(std::chrono::seconds s) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(s).count();
}

// x rounded down to a multiple of step, also for times before the epoch.
int64_t floorTo(int64_t x, int64_t step) {
  // The remainder takes the sign of x, so a negative one is shifted up: for x = -5 and step 60000,
  // r becomes 59995 and the result is -60000.
  int64_t r = x % step;
  if (r < 0) r += step;
  return x - r;
}

const float kMissing32 = static_cast<float>(kMissing);

}  // namespace

// Row order has to match tierHour, tierDay and tierMonth. Each step divides the next evenly, so a
// coarse step never cuts a finer one in two. fold writes maxima without asking, so a tier it fills
// must have KeepsMax set.
const std::array<TierSpec, kTiers>& Tiers() {
  static const std::array<TierSpec, kTiers> table = {
      TierSpec{"hour", std::chrono::seconds(10), 360, false},
      TierSpec{"day", std::chrono::seconds(60), 1440, true},
      TierSpec{"month", std::chrono::seconds(900), 2880, true},
  };
  return table;
}

std::optional<int> TierOf(std::string_view range) {
  for (int i = 0; i < kTiers; ++i) {
    if (Tiers()[i].Range == range) return i;
  }
  return std::nullopt;
}

// Returns the slot for the caller to fill; its old values are still there. Once full, the ring
// overwrites its oldest point: with 360 points and head 0, head moves to 1 and the new slot is (1
// + 359) % 360 = 0.
int Store::tier::append(int64_t t) {
  if (n < points) {
    ++n;
  } else {
    head = (head + 1) % points;
  }
  const int s = slot(n - 1);
  ts[s] = t;
  return s;
}

// Binary search for the first point at or after x, or n when there is none. It relies on times
// rising through the ring, which Add ensures by refusing frames that are not later.
int Store::tier::since(int64_t x) const {
  int lo = 0, hi = n;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (time(mid) < x) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Store::Store() {
  for (int i = 0; i < kTiers; ++i) {
    tier& t = tiers_[i];
    t.spec = Tiers()[i];
    t.step = ms(t.spec.Step);
    t.points = t.spec.Points;
    t.ts.assign(t.points, 0);
    t.host.assign(static_cast<size_t>(t.points) * kHostSeries, 0);
    if (t.spec.KeepsMax) t.hmax.assign(static_cast<size_t>(t.points) * kHostSeries, 0);
  }
}

std::unique_ptr<Store> NewStore() { return std::make_unique<Store>(); }

// Resetting head and n is enough for the rings, since readers stop at n. order_ holds plain
// pointers to instances that inst_ owns, so both are emptied together.
void Store::Clear() {
  for (auto& t : tiers_) t.head = t.n = 0;
  order_.clear();
  inst_.clear();
  behind_ = 0;
}

int Store::Add(const Frame& f) {
  tier& h = tiers_[tierHour];
  int result = addStored;
  // A clock set back would otherwise block storing until it caught up. The first 360 such frames
  // in a row are refused; the 361st empties the history and is stored as its first point.
  if (h.n > 0 && f.At <= h.time(h.n - 1)) {
    ++behind_;
    if (behind_ <= h.points) return addBehind;
    Clear();
    result = addRestarted;
  }
  behind_ = 0;
  const int s = h.append(f.At);
  std::copy(f.Host.begin(), f.Host.end(), h.host.begin() + static_cast<ptrdiff_t>(s) * kHostSeries);
  // Raised before the rows are read, so an instance carrying this stamp is one the current frame
  // has reported.
  ++stamp_;
  for (const frameRow& row : f.Rows()) {
    if (row.kind != kindInterface && row.kind != kindDevice) continue;
    instance* in = track(row.kind, row.name, f.At);
    if (in == nullptr) continue;
    const int w = widthOf(row.kind);
    std::copy_n(row.vals.begin(), w, in->vals[tierHour].begin() + static_cast<ptrdiff_t>(s) * w);
    in->stamp = stamp_;
    in->lastSeen = f.At;
  }
  // The slot may be a reused one, so an instance absent from this frame needs the marker there, or
  // its value from an hour ago would show as current.
  for (instance* in : order_) {
    if (in->stamp == stamp_) continue;
    const int w = widthOf(in->kind);
    std::fill_n(in->vals[tierHour].begin() + static_cast<ptrdiff_t>(s) * w, w, kMissing32);
  }
  // Hour to day goes first, so a minute completed by this frame is there for the month fold: a
  // frame at 12:15:00 finishes both 12:14 and the quarter-hour from 12:00. Pruning waits for a new
  // month point.
  rollUp(tierHour, tierDay, f.At);
  if (rollUp(tierDay, tierMonth, f.At)) prune(f.At);
  return result;
}

Store::instance* Store::find(uint8_t kind, std::string_view name) const {
  auto it = inst_.find(std::pair<uint8_t, std::string_view>(kind, name));
  return it == inst_.end() ? nullptr : it->second.get();
}

bool Store::Tracks(uint8_t kind, std::string_view name) const { return find(kind, name) != nullptr; }

// Null means the name gets no history and Add skips its row. The empty name, a total, is exempt
// from the limit. Among instances unseen for over an hour, the one away longest gives way.
Store::instance* Store::track(uint8_t kind, std::string_view name, int64_t at) {
  if (instance* in = find(kind, name)) return in;
  if (name.size() > kMaxTrackedName) return nullptr;
  if (!name.empty()) {
    // Room for a newcomer is made only by one that has been away for an
    // hour: a host with more interfaces than we keep does not churn.
    const int64_t cutoff = at - ms(Tiers()[tierHour].Retention());
    int named = 0;
    instance* victim = nullptr;
    for (instance* in : order_) {
      if (in->kind != kind || in->name.empty()) continue;
      ++named;
      if (in->lastSeen < cutoff && (victim == nullptr || in->lastSeen < victim->lastSeen)) victim = in;
    }
    if (named >= kMaxTracked) {
      if (victim == nullptr) return nullptr;
      drop(victim);
    }
  }
  return newInstance(kind, name);
}

// Every slot starts as missing, so times before the first appearance read as gaps and not as
// zeros.
Store::instance* Store::newInstance(uint8_t kind, std::string_view name) {
  auto in = std::make_unique<instance>();
  in->kind = kind;
  in->name.assign(name);
  const int w = widthOf(kind);
  for (int t = 0; t < kTiers; ++t) in->vals[t].assign(static_cast<size_t>(tiers_[t].points) * w, kMissing32);
  instance* p = in.get();
  inst_.emplace(instKey(kind, std::string(name)), std::move(in));
  order_.push_back(p);
  return p;
}

// The pointer leaves order_ first, because erasing from inst_ destroys the instance.
void Store::drop(instance* in) {
  order_.erase(std::find(order_.begin(), order_.end(), in));
  inst_.erase(inst_.find(std::pair<uint8_t, std::string_view>(in->kind, in->name)));
}

void Store::prune(int64_t at) {
  const int64_t cutoff = at - ms(Tiers()[tierMonth].Retention());
  // Walking backwards keeps the remaining indices valid when drop removes an entry.
  for (size_t i = order_.size(); i-- > 0;) {
    instance* in = order_[i];
    if (!in->name.empty() && in->lastSeen < cutoff) drop(in);
  }
}

bool Store::rollUp(int from, int to, int64_t now) {
  const tier& f = tiers_[from];
  tier& d = tiers_[to];
  // Resumes after the newest coarse point, or from the very beginning when there is none.
  const int64_t next = d.n > 0 ? d.time(d.n - 1) + d.step : std::numeric_limits<int64_t>::min();
  int i = f.since(next);
  bool made = false;
  while (i < f.n) {
    // The step comes from the point's own time, so a gap in the finer tier yields no coarse
    // points.
    const int64_t start = floorTo(f.time(i), d.step);
    if (now < start + d.step) break;  // that step has not passed yet
    int j = i;
    while (j < f.n && f.time(j) < start + d.step) ++j;
    fold(from, i, j, to, start);
    made = true;
    i = j;
  }
  return made;
}

// Turns points i up to but not including j into one point at start. Missing values stay out of the
// mean; if all are missing, so is the result.
void Store::fold(int from, int i, int j, int to, int64_t start) {
  const tier& f = tiers_[from];
  tier& d = tiers_[to];
  const int ds = d.append(start);
  for (int k = 0; k < kHostSeries; ++k) {
    double sum = 0;
    int count = 0;
    double peak = kMissing;
    for (int p = i; p < j; ++p) {
      const size_t at = static_cast<size_t>(f.slot(p)) * kHostSeries + k;
      const double v = f.host[at];
      if (!IsMissing(v)) {
        sum += v;
        ++count;
      }
      // The hour tier has no maxima, so its values serve as peaks. From day to month the stored
      // maxima are compared, which keeps a short spike that the means have flattened.
      const double fp = f.hmax.empty() ? v : f.hmax[at];
      if (!IsMissing(fp) && (IsMissing(peak) || fp > peak)) peak = fp;
    }
    const size_t to = static_cast<size_t>(ds) * kHostSeries + k;
    d.host[to] = count > 0 ? sum / count : kMissing;
    d.hmax[to] = peak;
  }
  for (instance* in : order_) {
    const int w = widthOf(in->kind);
    const std::vector<float>& src = in->vals[from];
    std::vector<float>& dst = in->vals[to];
    for (int k = 0; k < w; ++k) {
      double sum = 0;
      int count = 0;
      for (int p = i; p < j; ++p) {
        const float v = src[static_cast<size_t>(f.slot(p)) * w + k];
        if (!IsMissing(v)) {
          sum += v;
          ++count;
        }
      }
      dst[static_cast<size_t>(ds) * w + k] = count > 0 ? static_cast<float>(sum / count) : kMissing32;
    }
  }
}

// An untracked instance gives an empty column, which callers must test before reading. Instance
// columns have no peaks. The pointers lead into the store's own vectors, so a column must not
// outlive a change to it.
Store::column Store::columnOf(int t, const Def& d, std::string_view instance) const {
  column c;
  c.index = d.index;
  if (d.kind == kindHost) {
    c.host = tiers_[t].host.data();
    c.peaks = tiers_[t].hmax.empty() ? nullptr : tiers_[t].hmax.data();
    c.width = kHostSeries;
    return c;
  }
  const Store::instance* in = find(d.kind, instance);
  if (in == nullptr) return c;
  c.inst = in->vals[t].data();
  c.width = widthOf(d.kind);
  return c;
}

std::optional<int64_t> Store::Latest() const {
  const tier& h = tiers_[tierHour];
  if (h.n == 0) return std::nullopt;
  return h.time(h.n - 1);
}

std::optional<double> Store::LatestValue(const Def& d, std::string_view instance) const {
  const tier& h = tiers_[tierHour];
  if (h.n == 0) return std::nullopt;
  column c = columnOf(tierHour, d, instance);
  if (!c) return std::nullopt;
  const double v = c.value(h.slot(h.n - 1));
  if (IsMissing(v)) return std::nullopt;
  return v;
}

int Store::Len(int t) const { return tiers_[t].n; }

std::vector<Point> Store::Points(int t, const Def& d, int64_t start, std::string_view instance,
                                 int maxPoints) const {
  std::vector<Point> out;
  column c = columnOf(t, d, instance);
  if (!c || maxPoints <= 0) return out;
  const tier& tr = tiers_[t];
  const bool peaks = d.KeepsMax && c.peaks != nullptr;
  const int i0 = tr.since(start);
  int64_t count = 0, first = 0, last = 0;
  for (int i = i0; i < tr.n; ++i) {
    if (IsMissing(c.value(tr.slot(i)))) continue;
    if (count++ == 0) first = tr.time(i);
    last = tr.time(i);
  }
  if (count == 0) return out;
  // Adding 1 keeps the last key below maxPoints. For 360 points 10 s apart and a limit of 100, the
  // span of 3,590,000 ms gives a width of 35,901 and a last key of 99. With width 1 each point has
  // its own bucket.
  const int64_t width = count <= maxPoints ? 1 : (last - first) / maxPoints + 1;
  out.reserve(static_cast<size_t>(std::min<int64_t>(count, maxPoints)));

  struct bucket {
    int64_t key = 0, t = 0;
    double sum = 0;
    int64_t n = 0;
    double peak = 0;
    bool hasPeak = false;
  } b;
  auto emit = [&] {
    Point p{b.t, b.sum / static_cast<double>(b.n), std::nullopt};
    if (b.hasPeak) p.max = b.peak;
    out.push_back(p);
    b = bucket{};
  };
  for (int i = i0; i < tr.n; ++i) {
    const int s = tr.slot(i);
    const double v = c.value(s);
    if (IsMissing(v)) continue;
    const int64_t ti = tr.time(i);
    const int64_t key = (ti - first) / width;
    // Times rise, so keys do too, and one open bucket is enough.
    if (b.n > 0 && key != b.key) emit();
    if (b.n == 0) {
      b.key = key;
      b.t = ti;
    }
    b.sum += v;
    ++b.n;
    if (peaks) {
      const double p = c.peak(s);
      if (!IsMissing(p) && (!b.hasPeak || p > b.peak)) {
        b.peak = p;
        b.hasPeak = true;
      }
    }
  }
  // Closes the last bucket; the early return on a zero count guarantees it holds a value to divide
  // by.
  emit();
  return out;
}

std::vector<std::string> Store::Instances(std::string_view scope) const {
  const uint8_t kind = scope == "device" ? kindDevice : kindInterface;
  std::vector<std::string> out;
  for (const auto& [key, in] : inst_) {
    if (key.first == kind && !key.second.empty()) out.push_back(key.second);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace usage
