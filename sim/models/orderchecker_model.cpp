/*
 * Counts injected out-of-order timestamps. bind seeds the generator, and start sets up a timer
 * that, once every kTick, draws a random count at the metadata rate and hands it to inject. inject
 * adds the count with saturation and pushes the new total.
 */
#include "models/orderchecker_model.h"

#include <algorithm>
#include <cmath>

namespace tdcsim {

OrderCheckerModel::OrderCheckerModel(const ModuleDesc& desc) : RegisterBlock(desc) {
  ratePerSecond_ = desc.metadata.empty() ? 0.0 : desc.metadata[0];
}

void OrderCheckerModel::bind(Firmware& fw) {
  ModuleModel::bind(fw);
  // Mixing in the address gives each checker its own stream while runs stay reproducible.
  std::uint64_t seed = fw.description().seed ^ (std::uint64_t{desc().address} << 16);
  rng_ = Rng(splitmix64(seed));
}

void OrderCheckerModel::start() {
  Firmware* fw = firmware();
  if (fw == nullptr || !(ratePerSecond_ > 0)) return;
  // For example, 50 per second over a 0.1 s tick gives a mean of 5.
  const double mean = ratePerSecond_ * static_cast<double>(kTick) / kPsPerSecond;
  fw->every(kTick, kTick, [this, mean] {
    // Poisson arrivals in one tick, drawn as exponential gaps.
    std::uint32_t n = 0;
    for (double t = rng_.exponential(); t < mean && n < 0xFFFFFFFFu; t += rng_.exponential()) ++n;
    inject(n);
  });
}

void OrderCheckerModel::inject(std::uint32_t n) {
  if (n == 0) return;
  const std::uint32_t count = reg(COUNT);
  // The sum saturates: 0xFFFFFFF0 plus 0x20 gives 0xFFFFFFFF.
  setReg(COUNT, count > 0xFFFFFFFFu - n ? 0xFFFFFFFFu : count + n);
  if (Firmware* fw = firmware()) fw->push(desc().address + COUNT, {reg(COUNT)});
}

}  // namespace tdcsim
