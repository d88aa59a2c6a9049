// Common base of the programmable oscillators: a fixed output-frequency range and virtual
// setFrequency/getFrequency.
#pragma once

#include "tdcexport.h"

#include <utility>

#include "modules/tdcsoftwaremodule.h"

class TDC_API OscillatorModule : public TDCSoftwareModule {
 public:
  // (minimum, maximum) output frequency in hertz.
  using range_t = std::pair<double, double>;

  // For the chip drivers: `required` is the major version they drive, `range` the chip's
  // output range in hertz.
  OscillatorModule(hwlink& link, unsigned int index, TDCBackend& backend,
                   TDCSoftwareModule* const parent, std::shared_ptr<const Node> node,
                   Version required, range_t range);

  // Programs the output as close to `hertz` as the chip allows and returns the frequency
  // reached.
  virtual double setFrequency(double hertz) = 0;
  // The output frequency the chip is programmed for, in hertz.
  virtual double getFrequency() = 0;

  // The chip's output range.
  const range_t& range() const { return frequencyRange; }
  // True for a finite frequency inside the range.
  bool inRange(double hertz) const;

 protected:
  const range_t frequencyRange;
};
