/*
 * Gives the text for a missing value's cause code, and refills one Frame for sample after sample
 * without releasing the memory of its rows.
 */
#include "host/usage/frame.h"

namespace usage {

std::string_view causeText(uint8_t c) {
  switch (c) {
    case causeFirstSample:
      return "first sample: the agent has taken one sample since it started, and this is worked out between "
             "two samples";
    case causeGapOld:
      return "gap: the sample before is too old to work a rate out over (the host was suspended, or the "
             "agent stalled); the next sample has a value";
    case causeGapClose:
      return "gap: the sample before was taken less than a second earlier, too close to work a rate out over";
    case causeFirstReading:
      return "first reading: this could not be read at the sample before, and it is worked out between two "
             "samples";
    case causeNewInstance:
      return "first sample of it: it was not on the host at the sample before, and a rate is worked out "
             "between two samples";
    case causeReset:
      return "counter reset: its counters are lower than at the sample before, as they are when an interface "
             "is made again or a device is attached again; the next sample has a value";
    case causeCPUStill:
      return "the processor's counters did not move between the two samples";
    default:
      return "no value yet";
  }
}

void Frame::Reset(int64_t at) {
  At = at;
  Host.fill(kMissing);
  used_ = 0;
}

frameRow& Frame::row(uint8_t kind, std::string_view name) {
  // Slots from used_ on are left from earlier frames and are taken first. The vector grows when
  // none is left, which can move the rows, so a reference from an earlier call must not be held
  // across this one.
  if (used_ == rows_.size()) rows_.emplace_back();
  frameRow& r = rows_[used_++];
  // A reused slot still holds an older sample's row, so each field is set again here; a field
  // added to frameRow needs the same.
  r.kind = kind;
  r.name.assign(name);
  r.vals.fill(static_cast<float>(kMissing));
  r.why = causeNone;
  return r;
}

}  // namespace usage
