// Model of the programmable threshold module: a virtual module without registers whose metadata
// connects every TDC channel's comparator to a DAC output, or gives the channel a fixed
// threshold.
//
// Metadata: word 0 the TDC module's handle; then per channel i four words: 4i + 1 the DAC's
// handle (0xFFFFFFFF: fixed threshold), 4i + 2 the DAC output (low 8 bits) or the fixed
// threshold in microvolts, 4i + 3 and 4i + 4 the scale numerator and denominator. The
// comparator sees DAC volts / scale (the front end divides the DAC output by the scale).
//
// The channel's threshold in the signal model follows its DAC output from the start of each
// session and whenever the output changes. An output that is still at its power-on 0 V when a
// session starts has not been driven since the instrument was built: the comparator keeps the
// description's threshold_v until the output changes, so that the described signals are seen
// through the bare link too (the library's DAC drivers set every output when they load).
// Mappings that name no DAC model, a zero scale or a channel the signal model lacks are left
// out: those channels keep their threshold.
#pragma once

#include <cstdint>
#include <vector>

#include "model.h"

namespace tdcsim {

class DacOutputs;

// The programmable threshold module (see the top of the file).
class ThresholdModel final : public ModuleModel {
 public:
  // The mapping is read from the metadata when the instrument binds.
  explicit ThresholdModel(const ModuleDesc& desc) : ModuleModel(desc) {}

  // No registers: decerr.
  xfer_error read(std::uint32_t, std::uint32_t&) override { return xfer_error::decerr; }
  // No registers: decerr.
  xfer_error write(std::uint32_t, std::uint32_t) override { return xfer_error::decerr; }
  void setPowerOnValue(std::uint32_t, std::uint32_t) override {}
  void bind(Firmware& fw) override;
  void start() override;

  // How one channel's comparator threshold is set.
  struct Input {
    unsigned int channel = 0;   // TDC channel
    DacOutputs* dac = nullptr;  // null: fixed threshold
    unsigned int output = 0;    // the DAC output driving it
    double scale = 1.0;         // threshold = DAC volts / scale
    double fixed = 0.0;         // volts, without a DAC
  };
  // The channels the metadata maps, in channel order (left-out mappings are missing).
  const std::vector<Input>& inputs() const { return inputs_; }

 private:
  void apply(const Input& input, double dacVolts);
  void dacChanged(const DacOutputs* dac, unsigned int output, double volts);

  std::vector<Input> inputs_;
};

}  // namespace tdcsim
