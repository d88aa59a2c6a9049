/*
 * Connects comparator thresholds to DAC outputs. bind reads the metadata into inputs_ and
 * registers one change listener per distinct DAC, start applies the current values, and each later
 * output change reaches apply through dacChanged. Thresholds are written into the firmware's
 * signal model, so bind must precede start.
 */
#include "models/threshold_model.h"

#include <algorithm>
#include <cmath>

#include "models/dacoutputs.h"

namespace tdcsim {

namespace {

constexpr std::uint32_t kNoDac = 0xFFFFFFFF;

}  // namespace

void ThresholdModel::bind(Firmware& fw) {
  ModuleModel::bind(fw);
  inputs_.clear();
  const auto& meta = desc().metadata;
  if (meta.empty()) return;
  std::uint32_t channels = fw.description().tdc.channels;
  if (ModuleModel* tdc = fw.module(meta[0])) {
    if (tdc->desc().metadata.size() > 1) channels = tdc->desc().metadata[1];
  }
  channels = std::min<std::uint32_t>(channels, fw.signals().channels());

  std::vector<DacOutputs*> dacs;
  // All four words of channel i must exist: with nine metadata words, channels 0 and 1 are read,
  // while channel 2 would need word 12.
  for (std::uint32_t i = 0; i < channels && 4 * std::size_t{i} + 4 < meta.size(); ++i) {
    const std::uint32_t handle = meta[4 * i + 1];
    Input in;
    in.channel = i;
    if (handle == kNoDac) {
      // Microvolts to volts: 2500000 gives 2.5 V.
      in.fixed = meta[4 * i + 2] / 1e6;
      inputs_.push_back(in);
      continue;
    }
    in.dac = dynamic_cast<DacOutputs*>(fw.module(handle));
    in.output = meta[4 * i + 2] & 0xFF;
    const std::uint32_t numerator = meta[4 * i + 3];
    const std::uint32_t denominator = meta[4 * i + 4];
    if (in.dac == nullptr || in.output >= in.dac->outputCount() || numerator == 0 ||
        denominator == 0)
      continue;
    // A numerator of 2 over a denominator of 1 gives scale 2, so 1.0 V on the DAC sets a 0.5 V
    // threshold.
    in.scale = static_cast<float>(numerator) / static_cast<float>(denominator);
    inputs_.push_back(in);
    if (std::find(dacs.begin(), dacs.end(), in.dac) == dacs.end()) dacs.push_back(in.dac);
  }
  // There is one listener per DAC, and dacChanged updates every input on the output that changed.
  for (DacOutputs* dac : dacs) {
    dac->onOutputChange(
        [this, dac](unsigned int output, double volts) { dacChanged(dac, output, volts); });
  }
}

void ThresholdModel::start() {
  for (const Input& in : inputs_) {
    const double volts = in.dac ? in.dac->outputVoltage(in.output) : 0.0;
    // An output still at its power-on 0 V has not been driven yet (see the header).
    if (in.dac && volts == 0.0) continue;
    apply(in, volts);
  }
}

void ThresholdModel::dacChanged(const DacOutputs* dac, unsigned int output, double volts) {
  for (const Input& in : inputs_) {
    if (in.dac == dac && in.output == output) apply(in, volts);
  }
}

void ThresholdModel::apply(const Input& in, double dacVolts) {
  const double volts = in.dac ? dacVolts / in.scale : in.fixed;
  // A non-finite result leaves the threshold as it was.
  if (std::isfinite(volts)) firmware()->signals().setThreshold(in.channel, volts);
}

}  // namespace tdcsim
