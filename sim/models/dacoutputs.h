// What the rest of the virtual instrument sees of a DAC chip: its analogue outputs.
#pragma once

#include <functional>
#include <utility>

namespace tdcsim {

// A DAC chip model's analogue outputs, for the rest of the instrument.
class DacOutputs {
 public:
  virtual ~DacOutputs() = default;
  // Number of analogue outputs (numbered from 0).
  virtual unsigned outputCount() const = 0;
  // Volts now on an output (0 while it is powered down).
  virtual double outputVoltage(unsigned output) const = 0;
  // Called, under the instrument's bus lock, whenever an output's voltage changes.
  void onOutputChange(std::function<void(unsigned output, double volts)> fn) {
    listener_ = std::move(fn);
  }

 protected:
  void notifyOutput(unsigned output, double volts) {
    if (listener_) listener_(output, volts);
  }

 private:
  std::function<void(unsigned, double)> listener_;
};

}  // namespace tdcsim
