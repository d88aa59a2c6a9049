// Pulse generator: register words for frequencies and duty cycles, staged values latched by
// the load mask, simultaneous starts, and requests refused before anything is written.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "../support/tdctree.h"
#include "modules/pwmmodule.h"

using namespace tdc_test;
using seconds = std::chrono::duration<double>;
using Words = std::vector<std::uint32_t>;
using hwlink_testing::Transfer;

namespace {

// Base address of the module in the fake device; the helper w adds register offsets to it.
constexpr std::uint32_t kPwm = 0x9000;
// The clock is passed to the module as its tree parameter, so one cycle is 10 ns and a 1 MHz
// period is 100 cycles.
constexpr std::uint32_t kClockHz = 100000000;

// Fixture that presets the metadata words the module's constructor reads, then builds the module
// from a one-node tree.
class Pwm : public FakeBackendTest {
 protected:
  // Four channels with 16-bit delay and period counters unless told otherwise.
  PWMModule& load(std::uint32_t delayBits = 16, std::uint32_t periodBits = 16,
                  std::uint32_t channels = 4) {
    // The constructor reads the channel count, then the delay and period counter widths, from
    // these three words, so they must be set before loadTree.
    dev->setWord(kPwm + 0x100, channels);
    dev->setWord(kPwm + 0x104, delayBits);
    dev->setWord(kPwm + 0x108, periodBits);
    loadTree({TreeNode(PWMModule::TID, versionWord(1, 0, 0), kPwm, 0x400, {kClockHz})});
    // Drops the construction-time traffic so each test's write list holds only the calls under
    // test.
    dev->clearLog();
    return module<PWMModule>(1);
  }
  // Expected one-word write at an offset from the base. The tests use 0x10C for the delay, 0x110
  // for high cycles, 0x114 for low cycles, 0x11C for the load mask and 0x118 for the start mask;
  // each mask is written as 0 and then the channel bits.
  static Transfer w(std::uint32_t offset, std::uint32_t value) {
    return Transfer::write(kPwm + offset, {value});
  }
};

// A width of n bits gives a maximum of 2^n - 1: 12 bits give 4095, and 32 bits give the full word.
TEST_F(Pwm, ConstructionReadsTheCounters) {
  auto& p = load(12, 32);
  EXPECT_STREQ(p.name(), "PWM Module");
  EXPECT_EQ(p.channelCount(), 4u);
  EXPECT_EQ(p.maxDelay(), 4095u);
  EXPECT_EQ(p.maxPeriod(), 0xFFFFFFFFu);  // a 32-bit counter: no shift by the word width
  EXPECT_DOUBLE_EQ(p.clockPeriod(), 1e-8);
}

// The load and start masks are 32-bit words, so a count of 33 has no bit for its last channel; the
// module is reported through the load-failure callback instead of being built.
TEST_F(Pwm, MoreChannelsThanMaskBitsAreRefused) {
  std::vector<std::string> failures;
  backend->setModuleLoadFailureCB(
      [&](unsigned int, std::optional<std::string>, TDCBackend::ModuleFailureReason,
          std::string message) { failures.push_back(std::move(message)); });
  LogCapture log;
  dev->setWord(kPwm + 0x100, 33);
  loadTree({TreeNode(PWMModule::TID, versionWord(1, 0, 0), kPwm, 0x400, {kClockHz})});
  EXPECT_EQ(failures, std::vector<std::string>{"Invalid metadata"});
}

// setFrequency splits the clock cycles of one period into high and low counts, writes a delay of
// 0, latches the channel and starts it; it returns the frequency and duty that those whole counts
// give.
TEST_F(Pwm, SetFrequencyWritesWholeCycles) {
  struct Case {
    std::uint32_t channel;
    double frequency, duty;
    std::uint32_t tUp, tDown;
    double gotFrequency, gotDuty;
  };
  // In the second case 1e8 / 3e6 is 33.3 cycles, taken as 33. Half of 33 is 16.5, taken as 16 high
  // and leaving 17 low, so the result is 1/(33 x 10 ns) Hz with duty 16/33.
  const Case cases[] = {
      {0, 1e6, 0.25, 25, 75, 1e6, 0.25},
      {0, 3e6, 0.5, 16, 17, 1.0 / (33 * 1e-8), 16.0 / 33},
      // 100 x 0.29 is 28.999999999999996 in floating point: still 29 cycles high.
      {1, 1e6, 0.29, 29, 71, 1e6, 0.29},
  };
  // A 20-bit period counter (maximum 1048575) lets the 1 kHz request below, 100000 cycles,
  // through.
  auto& p = load(16, 20);
  for (const Case& c : cases) {
    dev->clearLog();
    const auto [f, d] = p.setFrequency(c.channel, c.frequency, c.duty);
    EXPECT_NEAR(f, c.gotFrequency, 1e-6);
    EXPECT_NEAR(d, c.gotDuty, 1e-12);
    const std::uint32_t mask = 1u << c.channel;
    EXPECT_EQ(dev->writes(),
              (std::vector<Transfer>{w(0x10C, 0), w(0x110, c.tUp), w(0x114, c.tDown), w(0x11C, 0),
                                     w(0x11C, mask), w(0x118, 0), w(0x118, mask)}))
        << c.frequency << " Hz, duty " << c.duty;
  }
  // 1 kHz on channel 2: 100000 cycles, all high; a 20-bit counter holds it.
  dev->clearLog();
  const auto [f, d] = p.setFrequency(2, 1e3, 1.0);
  EXPECT_DOUBLE_EQ(f, 1e3);
  EXPECT_DOUBLE_EQ(d, 1.0);
  EXPECT_EQ(dev->writesTo(kPwm + 0x110), Words{100000});
  EXPECT_EQ(dev->writesTo(kPwm + 0x114), Words{0});
  EXPECT_EQ(dev->writesTo(kPwm + 0x118), (Words{0, 4}));
}

// Each request below is refused before any register write, so a refused call leaves the device
// untouched.
TEST_F(Pwm, BadRequestsWriteNothing) {
  auto& p = load();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  // With 16-bit counters, 1 kHz needs 100000 cycles, more than 65535, and 40000 + 25536 is 65536.
  // 0xFFFFFFFF + 2 would wrap to 1 in 32 bits, yet the test expects it refused, so the sum is
  // judged without wrapping.
  const Case cases[] = {
      {"zero frequency", [&] { p.setFrequency(0, 0, 0.5); }, "Invalid frequency"},
      {"negative frequency", [&] { p.setFrequency(0, -1e6, 0.5); }, "Invalid frequency"},
      {"NaN frequency", [&] { p.setFrequency(0, nan, 0.5); }, "Invalid frequency"},
      {"above the clock", [&] { p.setFrequency(0, 2e8, 0.5); }, "Invalid frequency"},
      {"duty below 0", [&] { p.setFrequency(0, 1e6, -0.1); }, "Invalid duty cycle"},
      {"duty above 1", [&] { p.setFrequency(0, 1e6, 1.5); }, "Invalid duty cycle"},
      {"NaN duty", [&] { p.setFrequency(0, 1e6, nan); }, "Invalid duty cycle"},
      {"period beyond 16 bits", [&] { p.setFrequency(0, 1e3, 0.5); },
       "Maximum period (Tup + Tdown) exceeded"},
      {"period sum", [&] { p.configChannels(0, 0u, 40000u, 25536u, false); },
       "Maximum period (Tup + Tdown) exceeded"},
      {"sum that wraps 32 bits", [&] { p.configChannels(0, 0u, 0xFFFFFFFFu, 2u, false); },
       "Maximum period (Tup + Tdown) exceeded"},
      {"delay", [&] { p.configChannels(0, 65536u, 1u, 1u, false); }, "Maximum delay exceeded"},
      {"negative seconds",
       [&] { p.configChannels(0, seconds(-1e-6), seconds(1e-6), seconds(1e-6), false); },
       "Invalid duration"},
      {"NaN seconds", [&] { p.configChannels(0, seconds(0), seconds(nan), seconds(1e-6), false); },
       "Invalid duration"},
      {"huge seconds", [&] { p.configChannels(0, seconds(0), seconds(1e30), seconds(0), false); },
       "Maximum period (Tup + Tdown) exceeded"},
      {"channel = count", [&] { p.startPWM(4); },
       "Invalid channel number 4 (the PWM module has channels 0-3)"},
      {"channel beyond the mask",
       [&] {
         // Channel 1 is valid, but 40 is refused and nothing is written for either channel.
         p.resetPWM(std::vector<std::uint32_t>{1, 40});
       },
       "Invalid channel number 40 (the PWM module has channels 0-3)"},
  };
  for (const Case& c : cases) {
    dev->clearLog();
    EXPECT_EQ(messageOf(c.call), c.message) << c.what;
    EXPECT_TRUE(dev->writes().empty()) << c.what;
  }
}

// 40000 + 25535 is exactly 65535, the 16-bit maximum, so the limit is inclusive. Without a start,
// only the load pulse follows the three counts.
TEST_F(Pwm, PeriodAtTheCounterLimitPasses) {
  auto& p = load();
  p.configChannels(1, 3u, 40000u, 25535u, false);
  EXPECT_EQ(dev->writes(), (std::vector<Transfer>{w(0x10C, 3), w(0x110, 40000), w(0x114, 25535),
                                                  w(0x11C, 0), w(0x11C, 2)}));
}

// An out-of-range channel both logs a warning and throws std::invalid_argument.
TEST_F(Pwm, InvalidChannelIsLogged) {
  auto& p = load();
  LogCapture log;
  EXPECT_THROW(p.configChannels(4, 0u, 1u, 1u, true), std::invalid_argument);
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"Invalid channel number 4"});
}

// Each channel is staged and latched in turn. A single start write with bits 0 and 2 (value 5)
// then starts both in the same cycle.
TEST_F(Pwm, VectorFormStartsAllChannelsInOneCycle) {
  auto& p = load();
  p.configChannels({0, 2}, Words{1, 2}, Words{10, 20}, Words{30, 40}, true);
  EXPECT_EQ(dev->writes(),
            (std::vector<Transfer>{w(0x10C, 1), w(0x110, 10), w(0x114, 30), w(0x11C, 0),
                                   w(0x11C, 1), w(0x10C, 2), w(0x110, 20), w(0x114, 40),
                                   w(0x11C, 0), w(0x11C, 4), w(0x118, 0), w(0x118, 5)}));
}

// A length mismatch throws std::out_of_range. A bad value in the second channel, or a negative
// duration, is caught before the first channel is written.
TEST_F(Pwm, VectorFormChecksEverythingBeforeConfiguring) {
  auto& p = load();
  // Too few delays, and a bad value in the second channel: nothing reaches the hardware.
  EXPECT_THROW(p.configChannels({0, 1}, Words{1}, Words{1, 1}, Words{1, 1}, true),
               std::out_of_range);
  EXPECT_EQ(messageOf([&] {
              p.configChannels({0, 1}, Words{1, 70000}, Words{1, 1}, Words{1, 1}, true);
            }),
            "Maximum delay exceeded");
  EXPECT_EQ(messageOf([&] {
              p.configChannels({0, 1}, std::vector<seconds>{seconds(0), seconds(0)},
                               std::vector<seconds>{seconds(1e-7), seconds(-1)},
                               std::vector<seconds>{seconds(1e-7), seconds(1e-7)}, true);
            }),
            "Invalid duration");
  // Covers all three calls, since the log was not cleared between them.
  EXPECT_TRUE(dev->writes().empty());
}

// Seconds are truncated to 10 ns cycles: 25 ns is 2.5 cycles, giving a delay of 2; 104 ns gives 10
// and 1 µs gives 100. Channel 3 is mask bit 8.
TEST_F(Pwm, SecondsAreTruncatedToCycles) {
  auto& p = load();
  p.configChannels(3, seconds(25e-9), seconds(104e-9), seconds(1e-6), true);
  EXPECT_EQ(dev->writes(),
            (std::vector<Transfer>{w(0x10C, 2), w(0x110, 10), w(0x114, 100), w(0x11C, 0),
                                   w(0x11C, 8), w(0x118, 0), w(0x118, 8)}));
}

// A time that is a whole number of cycles gives that number even where the product with the
// clock lands a hair below it in floating point; times between whole cycles are truncated.
TEST_F(Pwm, SecondsOnAWholeCycleAreThatCycle) {
  struct Case {
    double seconds;
    std::uint32_t cycles;
  };
  const Case cases[] = {
      {30e-9, 3},            // 2.9999999999999996 cycles
      {60e-9, 6},            // 5.999999999999999
      {35e-6, 3500},         // 3499.9999999999995
      {9e-3, 900000},        // 899999.9999999999
      {70e-9, 7},            // 7.000000000000001
      {10e-9, 1},            //
      {0, 0},                //
      {25e-9, 2},            // two and a half cycles: truncated
      {29.99999e-9, 2},      // 2.999999: below 3 by more than the noise, truncated
      {2.9999999999e-8, 3},  // 1e-10 below 3: noise
      {3.000000001e-8, 3},   // 1e-9 above 3: truncated either way
  };
  // 32-bit counters let 9 ms (900000 cycles) fit as a delay and as a period.
  auto& p = load(32, 32);
  for (const Case& c : cases) {
    dev->clearLog();
    // The same time is used for delay, high and low, so all three registers show the same
    // conversion.
    p.configChannels(0, seconds(c.seconds), seconds(c.seconds), seconds(c.seconds), false);
    EXPECT_EQ(dev->writesTo(kPwm + 0x10C), Words{c.cycles}) << c.seconds << " s";
    EXPECT_EQ(dev->writesTo(kPwm + 0x110), Words{c.cycles}) << c.seconds << " s";
    EXPECT_EQ(dev->writesTo(kPwm + 0x114), Words{c.cycles}) << c.seconds << " s";
    // The static helper, fed seconds times the clock rate, must give the count the registers
    // received.
    EXPECT_EQ(PWMModule::wholeCycles(c.seconds * kClockHz), static_cast<double>(c.cycles))
        << c.seconds << " s";
  }
  // The list form converts the same way.
  dev->clearLog();
  // Element i of each list goes to the i-th listed channel, so each register gets channel 0's
  // value and then channel 1's.
  p.configChannels({0, 1}, std::vector<seconds>{seconds(30e-9), seconds(60e-9)},
                   std::vector<seconds>{seconds(35e-6), seconds(10e-9)},
                   std::vector<seconds>{seconds(9e-3), seconds(25e-9)}, false);
  EXPECT_EQ(dev->writesTo(kPwm + 0x10C), (Words{3, 6}));
  EXPECT_EQ(dev->writesTo(kPwm + 0x110), (Words{3500, 1}));
  EXPECT_EQ(dev->writesTo(kPwm + 0x114), (Words{900000, 2}));
}

// startPWM only pulses the start mask. resetPWM writes 0 high cycles, then latches and restarts
// the listed channels.
TEST_F(Pwm, StartAndReset) {
  auto& p = load();
  p.startPWM({0, 2});
  EXPECT_EQ(dev->writes(), (std::vector<Transfer>{w(0x118, 0), w(0x118, 5)}));
  dev->clearLog();
  p.resetPWM(1);
  EXPECT_EQ(dev->writes(), (std::vector<Transfer>{w(0x110, 0), w(0x11C, 0), w(0x11C, 2),
                                                  w(0x118, 0), w(0x118, 2)}));
  dev->clearLog();
  // Channels 1 and 3 give mask 2 + 8 = 10. A single staging write serves both channels, which
  // shows the staging registers are shared and the load mask picks which channels take them.
  p.resetPWM(std::vector<std::uint32_t>{1, 3});
  EXPECT_EQ(dev->writes(), (std::vector<Transfer>{w(0x110, 0), w(0x11C, 0), w(0x11C, 10),
                                                  w(0x118, 0), w(0x118, 10)}));
}

}  // namespace
