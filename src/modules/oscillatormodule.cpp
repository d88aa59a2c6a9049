/*
 * Holds the chip's fixed output range for the oscillator drivers, and inRange checks a requested
 * frequency against it.
 */
#include "modules/oscillatormodule.h"

#include <cmath>

OscillatorModule::OscillatorModule(hwlink& link, unsigned int index, TDCBackend& backend,
                                   TDCSoftwareModule* const parent,
                                   std::shared_ptr<const Node> node, Version required,
                                   range_t range)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), required),
      frequencyRange(range) {}

// Both ends of the range are inclusive, and isfinite rejects the infinities.
bool OscillatorModule::inRange(double hertz) const {
  // NaN fails both comparisons.
  return std::isfinite(hertz) && hertz >= frequencyRange.first && hertz <= frequencyRange.second;
}
