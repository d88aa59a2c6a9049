// Comparator thresholds on the virtual instrument: the channels' comparators follow the DAC
// outputs that the threshold module's metadata names, and the automatic search finds the plateau
// of each channel's rate-versus-threshold curve.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <vector>

#include "modules/tdccountermodule.h"
#include "modules/virtual/programmableThreshold.h"
#include "provider.h"
#include "tdcbackend.h"

using namespace std::chrono_literals;
using PT = ProgrammableThreshold;

namespace {

constexpr double kFullScale = 2.5 / 4;  // dac_thr's 2.5 V through the divide-by-4 front end
constexpr double kFine = kFullScale / 256;

class Thresholds : public ::testing::Test {
 protected:
  void start(const char* preset, double timeScale) {
    description = tdcsim::preset(preset);
    description.time_scale = timeScale;
    sim = tdcsim::install(description);
    ASSERT_FALSE(backend.open(description.serial_number, 1000ms).first);
    backend.loadModules(TDCBackend::MasterDefaultAddress);
    for (const auto& m : backend.getModules()) {
      if (auto* p = dynamic_cast<PT*>(m.get())) threshold = p;
      if (auto* c = dynamic_cast<TDCCounterModule*>(m.get()); c && !counter) counter = c;
    }
    ASSERT_NE(threshold, nullptr);
    ASSERT_NE(counter, nullptr);
  }
  void TearDown() override { backend.close(); }

  double comparator(unsigned channel) { return sim.instrument().threshold(channel); }

  tdcsim::Description description;
  tdcsim::Installation sim;
  TDCBackend backend;
  PT* threshold = nullptr;
  TDCCounterModule* counter = nullptr;
};

TEST_F(Thresholds, ComparatorsFollowTheDacOutputs) {
  start("current", 0);
  // The DAC started at 0 V and its driver set every output to half scale.
  for (unsigned c = 0; c < description.tdc.channels; ++c) {
    EXPECT_DOUBLE_EQ(comparator(c), kFullScale / 2) << c;
    EXPECT_DOUBLE_EQ(threshold->getVoltage(static_cast<std::uint16_t>(c)).second, kFullScale / 2);
  }
  ASSERT_FALSE(threshold->setVoltage(3, 0.6));
  ASSERT_FALSE(threshold->setVoltage({5, 6}, 0.05));
  EXPECT_NEAR(comparator(3), 0.6, 1e-4);
  EXPECT_NEAR(comparator(5), 0.05, 1e-4);
  EXPECT_NEAR(comparator(6), 0.05, 1e-4);
  EXPECT_DOUBLE_EQ(comparator(4), kFullScale / 2);
  EXPECT_DOUBLE_EQ(threshold->getVoltage(3).second, comparator(3));
  // A powered-down output drives 0 V: the comparator sits on the baseline.
  ASSERT_FALSE(threshold->setChannelStatus(4, DACModule::POWER_DOWN));
  EXPECT_EQ(comparator(4), 0.0);
  ASSERT_FALSE(threshold->setChannelStatus(4, DACModule::NORMAL));
  EXPECT_DOUBLE_EQ(comparator(4), kFullScale / 2);
}

TEST_F(Thresholds, LegacyThresholdsAreFixed) {
  start("legacy", 0);
  for (std::uint16_t c = 0; c < description.tdc.channels; ++c) {
    EXPECT_EQ(threshold->getVoltage(c), std::make_pair(std::error_code{}, 0.1));
    EXPECT_EQ(threshold->getRange(c).bits, 0u);
    EXPECT_DOUBLE_EQ(comparator(c), 0.1);
    EXPECT_EQ(threshold->setVoltage(c, 0.2), std::errc::operation_not_supported);
  }
}

// The thresholds at which a channel's expected rate stays within 1.5 % of its pulse rate (the
// rate well inside the band, at a quarter of a volt), as the signal model defines them.
std::pair<double, double> plateauOf(const tdcsim::SignalConfig& config, unsigned channel) {
  tdcsim::SignalModel model(config);
  const auto rateAt = [&](double volts) {
    model.setThreshold(channel, volts);
    return model.expectedRate(channel);
  };
  const double plateau = rateAt(0.25);
  const auto flat = [&](double volts) { return std::fabs(rateAt(volts) / plateau - 1) <= 0.015; };
  constexpr double kStep = 1e-4;
  double lo = 0.25, hi = 0.25;
  while (lo - kStep >= 0 && flat(lo - kStep)) lo -= kStep;
  while (hi + kStep <= kFullScale && flat(hi + kStep)) hi += kStep;
  return {lo, hi};
}

// At the default time scale: the counter integrates in real time, as on the hardware.
TEST_F(Thresholds, EveryChannelLandsOnItsPlateau) {
  start("current", 1.0);
  const std::uint32_t integration = counter->getIntegrationTimeRaw();
  bool sentinelCalled = false;
  counter->setCallback([&](std::mutex&, TDCCounterModule::seconds&,
                           const std::vector<std::uint32_t>&) { sentinelCalled = true; });
  const tdcsim::SignalConfig config =
      sim.instrument().withFirmware([](tdcsim::Firmware& fw) { return fw.signals().config(); });

  // Inputs wired to the pulse generator carry no pulses of their own while it is off: a search
  // there finds no plateau, rightly.
  std::vector<std::uint16_t> channels;
  for (std::uint16_t c = 0; c < description.tdc.channels; ++c) {
    if (config.channels.at(c).rate_hz > 0) channels.push_back(c);
  }
  ASSERT_GE(channels.size(), 2u);
  auto futures = threshold->autoThreshold(channels);
  ASSERT_EQ(futures.size(), channels.size());
  for (std::size_t i = 0; i < futures.size(); ++i) {
    ASSERT_EQ(futures[i].wait_for(120s), std::future_status::ready);
    const auto [channel, code, volts] = futures[i].get();
    SCOPED_TRACE(channel);
    EXPECT_EQ(channel, channels[i]);
    ASSERT_FALSE(code) << code.message();
    const auto [lo, hi] = plateauOf(config, channel);
    EXPECT_GE(volts, lo - 2 * kFine) << "plateau " << lo << " - " << hi;
    EXPECT_LE(volts, hi + 2 * kFine) << "plateau " << lo << " - " << hi;
    // The comparator is there now.
    EXPECT_NEAR(comparator(channel), volts, 1e-4);
  }
  EXPECT_FALSE(threshold->abortAutoThreshold());

  // The counter is given back as it was.
  EXPECT_EQ(counter->getIntegrationTimeRaw(), integration);
  EXPECT_FALSE(counter->autoPushEnabled());
  auto previous = counter->setCallback({});
  ASSERT_TRUE(previous);
  std::mutex m;
  TDCCounterModule::seconds s{};
  previous(m, s, {});
  EXPECT_TRUE(sentinelCalled);
}

}  // namespace
