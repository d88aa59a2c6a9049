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

constexpr std::uint32_t kPwm = 0x9000;
constexpr std::uint32_t kClockHz = 100000000;

class Pwm : public FakeBackendTest {
 protected:
  // Four channels with 16-bit delay and period counters unless told otherwise.
  PWMModule& load(std::uint32_t delayBits = 16, std::uint32_t periodBits = 16,
                  std::uint32_t channels = 4) {
    dev->setWord(kPwm + 0x100, channels);
    dev->setWord(kPwm + 0x104, delayBits);
    dev->setWord(kPwm + 0x108, periodBits);
    loadTree({TreeNode(PWMModule::TID, versionWord(1, 0, 0), kPwm, 0x400, {kClockHz})});
    dev->clearLog();
    return module<PWMModule>(1);
  }
  static Transfer w(std::uint32_t offset, std::uint32_t value) {
    return Transfer::write(kPwm + offset, {value});
  }
};

TEST_F(Pwm, ConstructionReadsTheCounters) {
  auto& p = load(12, 32);
  EXPECT_STREQ(p.name(), "PWM Module");
  EXPECT_EQ(p.channelCount(), 4u);
  EXPECT_EQ(p.maxDelay(), 4095u);
  EXPECT_EQ(p.maxPeriod(), 0xFFFFFFFFu);  // a 32-bit counter: no shift by the word width
  EXPECT_DOUBLE_EQ(p.clockPeriod(), 1e-8);
}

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

TEST_F(Pwm, SetFrequencyWritesWholeCycles) {
  struct Case {
    std::uint32_t channel;
    double frequency, duty;
    std::uint32_t tUp, tDown;
    double gotFrequency, gotDuty;
  };
  const Case cases[] = {
      {0, 1e6, 0.25, 25, 75, 1e6, 0.25},
      {0, 3e6, 0.5, 16, 17, 1.0 / (33 * 1e-8), 16.0 / 33},
  };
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

TEST_F(Pwm, BadRequestsWriteNothing) {
  auto& p = load();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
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

TEST_F(Pwm, PeriodAtTheCounterLimitPasses) {
  auto& p = load();
  p.configChannels(1, 3u, 40000u, 25535u, false);
  EXPECT_EQ(dev->writes(), (std::vector<Transfer>{w(0x10C, 3), w(0x110, 40000), w(0x114, 25535),
                                                  w(0x11C, 0), w(0x11C, 2)}));
}

TEST_F(Pwm, InvalidChannelIsLogged) {
  auto& p = load();
  LogCapture log;
  EXPECT_THROW(p.configChannels(4, 0u, 1u, 1u, true), std::invalid_argument);
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"Invalid channel number 4"});
}

TEST_F(Pwm, VectorFormStartsAllChannelsInOneCycle) {
  auto& p = load();
  p.configChannels({0, 2}, Words{1, 2}, Words{10, 20}, Words{30, 40}, true);
  EXPECT_EQ(dev->writes(),
            (std::vector<Transfer>{w(0x10C, 1), w(0x110, 10), w(0x114, 30), w(0x11C, 0),
                                   w(0x11C, 1), w(0x10C, 2), w(0x110, 20), w(0x114, 40),
                                   w(0x11C, 0), w(0x11C, 4), w(0x118, 0), w(0x118, 5)}));
}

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
  EXPECT_TRUE(dev->writes().empty());
}

TEST_F(Pwm, SecondsAreTruncatedToCycles) {
  auto& p = load();
  p.configChannels(3, seconds(25e-9), seconds(104e-9), seconds(1e-6), true);
  EXPECT_EQ(dev->writes(),
            (std::vector<Transfer>{w(0x10C, 2), w(0x110, 10), w(0x114, 100), w(0x11C, 0),
                                   w(0x11C, 8), w(0x118, 0), w(0x118, 8)}));
}

TEST_F(Pwm, StartAndReset) {
  auto& p = load();
  p.startPWM({0, 2});
  EXPECT_EQ(dev->writes(), (std::vector<Transfer>{w(0x118, 0), w(0x118, 5)}));
  dev->clearLog();
  p.resetPWM(1);
  EXPECT_EQ(dev->writes(), (std::vector<Transfer>{w(0x110, 0), w(0x11C, 0), w(0x11C, 2),
                                                  w(0x118, 0), w(0x118, 2)}));
  dev->clearLog();
  p.resetPWM(std::vector<std::uint32_t>{1, 3});
  EXPECT_EQ(dev->writes(), (std::vector<Transfer>{w(0x110, 0), w(0x11C, 0), w(0x11C, 10),
                                                  w(0x118, 0), w(0x118, 10)}));
}

}  // namespace
