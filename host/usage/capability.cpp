/*
 * Builds the usage block from the fixed limits, the catalogue, the tiers and the state of the
 * recorder. With a recorder, the saving state and the offers come from it; without one, the whole
 * catalogue is still listed, each series refused with the same error text. Both paths fill one
 * list of offers, which is then copied into the block.
 */
#include "host/usage/capability.h"

#include "host/usage/catalogue.h"

namespace usage {

// Built on the first call and kept, so the reference stays valid.
const base::Error& NoRecorder() {
  static const base::Error err =
      base::Error::New("usage metrics are not available: no usage recorder was built");
  return err;
}

Capability CapabilityOf(const Recorder* rec) {
  Capability c{
      .SampleIntervalSeconds = static_cast<int>(kSampleInterval.count()),
      .SaveIntervalSeconds = static_cast<int>(kSaveInterval.count()),
      .MaxInterfaces = kMaxTracked,
      .MaxDevices = kMaxTracked,
      .MinPoints = kMinPoints,
      .MaxPoints = kMaxPoints,
      .DefaultPoints = kDefaultPoints,
  };
  std::vector<Offer> offers;
  if (rec != nullptr) {
    auto [path, off, lastErr] = rec->Saving();
    c.SavingDisabled = !off.empty();
    c.SavingDisabledReason = off;
    c.SaveError = lastErr;
    if (off.empty() && lastErr.empty()) c.SavedTo = path;
    offers = rec->Offers();
  } else {
    c.SavingDisabled = true;
    c.SavingDisabledReason = NoRecorder().Text();
    for (const auto& def : catalogue()) offers.push_back(Offer{def, false, NoRecorder().Text()});
  }
  for (const auto& o : offers) {
    c.Series.push_back(SeriesEntry{o.Def.Name, o.Def.Unit, o.Def.Help, std::string(o.Def.Scope()),
                                   o.Def.KeepsMax, o.Offered, o.Reason});
  }
  for (const auto& t : Tiers()) {
    c.Tiers.push_back(TierEntry{t.Range, t.Step.count(), t.Retention().count(), t.Points, t.KeepsMax});
  }
  return c;
}

}  // namespace usage
