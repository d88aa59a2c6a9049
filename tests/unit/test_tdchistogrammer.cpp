// Histogrammer configuration: construction, window geometry, channels, gate and multi-hit.
#include <cmath>
#include <limits>

#include "histogrammer_fixture.h"

using namespace tdc_test;
using hwlink_testing::Transfer;

namespace {

using Raw = Hist::BoundsRaw;
using seconds = Hist::seconds;

// Runs f and requires an exception of type E whose what() matches text exactly. An exception of
// another type is not caught here, so it escapes to gtest and fails the test. If nothing is
// thrown, a failure is added.
template <typename E, typename F>
void expectThrowWhat(F&& f, const char* text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const E& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

// Starts an acquisition so that the configuration is locked.
void startRunning(Hist& h) {
  // Starts 1 window of 0.01 s.
  h.enable(seconds(0.01), 1);
  ASSERT_TRUE(h.isRunning());
}

// --- construction

TEST_F(HistogrammerTest, ConstructionStopsResetsAndReadsTheMemoryGeometry) {
  // The default memory holds 1024 bins of 32 bits. maxLength_s is 2^44 LSBs. The constructor
  // writes CONTROL 0 first, then RESET, then the used-bin count, then the gate length.
  Hist& h = load(Setup{}, true);
  EXPECT_EQ(h.maxBinCount, 1024u);
  EXPECT_EQ(h.maxBinValue, std::uint64_t{1} << 32);
  EXPECT_EQ(h.getUsedBins(), 1024u);  // the register read 0xFFFFFFFF
  EXPECT_EQ(h.getAccumulator().bins.size(), 1024u);
  EXPECT_DOUBLE_EQ(h.maxLength_s.count(), std::ldexp(1.0, 44) * kLsb);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  for (const Transfer& t : dev->writes())
    if (t.address >= kHistBase && t.address < kHistBase + 0x1000)
      writes.emplace_back(t.address - kHistBase, t.words.at(0));
  EXPECT_EQ(writes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                        {Hist::CONTROL, 0},
                        {Hist::RESET, 431136},
                        {Hist::USED_BINS, 1023},  // 0xFFFFFFFF + 1 wraps: full memory
                        {Hist::GATE_LENGTH, 0}}));
}

// USED_BINS holds the count minus one, so a register value of 99 gives 100 bins.
TEST_F(HistogrammerTest, UsedBinsComeFromTheirRegister) {
  Setup s;
  s.usedBinsReg = 99;
  EXPECT_EQ(load(s).getUsedBins(), 100u);
}

// A count of 5001 exceeds the 1024-bin memory. It is limited to 1024, and the register is
// rewritten to 1023.
TEST_F(HistogrammerTest, UsedBinsBeyondTheMemoryAreLimitedToIt) {
  Setup s;
  s.usedBinsReg = 5000;
  EXPECT_EQ(load(s).getUsedBins(), 1024u);
  EXPECT_EQ(reg(Hist::USED_BINS), 1023u);
}

TEST_F(HistogrammerTest, ReferenceOnFallingSyncIsTurnedToRising) {
  Setup s;
  s.refReg = 0x00000000;  // channel 0, FALLING
  Hist& h = load(s);
  // Bit 31 marks the rising edge. The constructor rewrites the register with that bit set and
  // channel 0.
  EXPECT_EQ(reg(Hist::REF_CHANNEL), 0x80000000u);
  EXPECT_EQ(h.getRefCh(), (Hist::ChannelAndEdge{0, TDCChannel::RISING}));
}

// Memory sizes of 2^0, 2^25 and 2^40 bins are each refused with a message naming the exponent. The
// backend is reopened after each size so that the next load starts clean.
TEST_F(HistogrammerTest, UnreasonableMemorySizeIsRefused) {
  std::vector<std::pair<std::uint32_t, std::optional<std::string>>> failures;
  backend->setModuleLoadFailureCB([&](unsigned int address, std::optional<std::string> name,
                                      TDCBackend::ModuleFailureReason, std::string message) {
    if (address == kHistBase) failures.emplace_back(address, message);
    (void)name;
  });
  for (std::uint32_t B : {0u, 25u, 40u}) {
    SCOPED_TRACE(B);
    failures.clear();
    Setup s;
    s.binCountLog2 = B;
    LogCapture logs;
    loadAll(s);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(*failures[0].second,
              "Unsupported histogram memory size: 2^" + std::to_string(B) + " bins");
    backend->close();
    ASSERT_FALSE(backend->open(dev->description(), {}, std::chrono::milliseconds(1000)));
  }
}

TEST_F(HistogrammerTest, TdcWithOneChannelIsRefused) {
  std::vector<std::string> failures;
  backend->setModuleLoadFailureCB([&](unsigned int address, std::optional<std::string>,
                                      TDCBackend::ModuleFailureReason, std::string message) {
    if (address == kHistBase) failures.push_back(message);
  });
  Setup s;
  s.channels = 1;
  // Both channels are set to 0 rising, the only channel a one-channel TDC has.
  s.refReg = 0x80000000;
  s.measReg = 0x80000000;
  LogCapture logs;
  loadAll(s);
  EXPECT_EQ(failures,
            std::vector<std::string>{"Histogram requires a TDC with at least two channels"});
  // The failed module left no handler behind: a later stream block reaches nobody.
  EXPECT_TRUE(dev->stream(kStream, endMarker()));
  EXPECT_TRUE(hwlink_testing::waitDelivered(link()));
}

// --- window geometry

TEST_F(HistogrammerTest, RawBoundsTable) {
  struct Case {
    const char* what;
    Raw request;
    std::int64_t offset, length;
    std::uint32_t k;
    std::uint32_t usedBins;
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // 2^44 is the largest length. The offset saturates at 2^44 - 1, and 2^44 / 2^34 gives 1024 bins.
  constexpr std::int64_t k44 = std::int64_t{1} << 44;
  const Case cases[] = {
      {"both edges: smallest width that fits", {-1000, {}, 3000}, 1000, 4000, 2, 1000},
      {"a narrower width is ignored", {-1000, 2, 3000}, 1000, 4000, 2, 1000},
      {"a wider width is taken", {-1000, 16, 3000}, 1000, 4000, 4, 250},
      {"a window of length 1 still uses 2 bins", {0, {}, 1}, 0, 1, 0, 2},
      {"left and width", {-100, 8, {}}, 100, 8192, 3, 1024},
      {"right and width", {{}, 4, 5000}, -904, 4096, 2, 1024},
      {"width 0 counts as 1", {-10, 0, {}}, 10, 1024, 0, 1024},
      {"edges at the ends of int64", {kMin, {}, kMax}, k44 - 1, k44, 34, 1024},
      {"widest width", {-10, std::uint64_t{1} << 63, {}}, 10, k44, 63, 2},
      {"right edge derived below 1 keeps the width", {-5000, 1, {}}, 5000, 1024, 0, 1024},
      {"left edge derived below 1 keeps the width", {{}, 1, 100}, 924, 1024, 0, 1024},
  };
  Hist& h = load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev->clearLog();
    const Raw got = h.setBoundsRaw(c.request);
    // The 64-bit offset and length are split into low and high 32-bit registers. They are written
    // in the order offset, length, width exponent, used bins (minus one).
    const auto off = static_cast<std::uint64_t>(c.offset);
    const auto len = static_cast<std::uint64_t>(c.length);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    for (const Transfer& t : dev->writes()) writes.emplace_back(t.address - kHistBase, t.words[0]);
    EXPECT_EQ(writes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                          {Hist::OFFSET_LO, static_cast<std::uint32_t>(off)},
                          {Hist::OFFSET_HI, static_cast<std::uint32_t>(off >> 32)},
                          {Hist::LENGTH_LO, static_cast<std::uint32_t>(len)},
                          {Hist::LENGTH_HI, static_cast<std::uint32_t>(len >> 32)},
                          {Hist::BIN_WIDTH_LOG2, c.k},
                          {Hist::USED_BINS, c.usedBins - 1}}));
    EXPECT_EQ(*got.left, -c.offset);
    EXPECT_EQ(*got.right, c.length - c.offset);
    EXPECT_EQ(*got.binWidth, std::uint64_t{1} << c.k);
    EXPECT_EQ(h.getUsedBins(), c.usedBins);
    EXPECT_TRUE(dev->reads().empty());  // read back from the caches
  }
}

// Equal edges, or fewer than two of the three parameters, are refused before anything is written.
// An offset limited to 2^44 - 1 against a right edge of -2^49 still gives right + offset < 0,
// which raises logic_error.
TEST_F(HistogrammerTest, RawBoundsRefusals) {
  Hist& h = load();
  dev->clearLog();
  expectThrowWhat<std::invalid_argument>([&] { h.setBoundsRaw(5, {}, 5); },
                                         "Left edge should be greater than right one");
  expectThrowWhat<std::invalid_argument>([&] { h.setBoundsRaw(5, {}, {}); },
                                         "At least two parameters should be specified");
  expectThrowWhat<std::invalid_argument>([&] { h.setBoundsRaw({}, {}, 5); },
                                         "At least two parameters should be specified");
  expectThrowWhat<std::invalid_argument>([&] { h.setBoundsRaw({}, 4, {}); },
                                         "At least two parameters should be specified");
  // The offset is limited to 2^44 - 1: an edge pair far left leaves no positive length.
  expectThrowWhat<std::logic_error>(
      [&] { h.setBoundsRaw(-(std::int64_t{1} << 50), {}, -(std::int64_t{1} << 49)); },
      "right + offset < 0");
  EXPECT_TRUE(dev->writes().empty());
}

// The offset registers hold -100 as a 64-bit two's complement value, so left = 100 and right = 400
// + 100 = 500. The width is 2^3 = 8. The second getBoundsRaw reads nothing, because the values are
// cached after the first read.
TEST_F(HistogrammerTest, BoundsReadFromTheDeviceOnFirstUse) {
  Hist& h = load();
  dev->setWord(kHistBase + Hist::OFFSET_LO, 0xFFFFFF9C);  // -100
  dev->setWord(kHistBase + Hist::OFFSET_HI, 0xFFFFFFFF);
  dev->setWord(kHistBase + Hist::LENGTH_LO, 400);
  dev->setWord(kHistBase + Hist::BIN_WIDTH_LOG2, 3);
  const Raw got = h.getBoundsRaw();
  EXPECT_EQ(*got.left, 100);
  EXPECT_EQ(*got.binWidth, 8u);
  EXPECT_EQ(*got.right, 500);
  h.getBoundsRaw();
  EXPECT_EQ(dev->readCount(kHistBase + Hist::BIN_WIDTH_LOG2), 1u);
  // A bin-width exponent the host cannot represent saturates.
  Hist& h2 = hist2();
  dev->setWord(kHist2Base + Hist::BIN_WIDTH_LOG2, 200);
  EXPECT_EQ(*h2.getBoundsRaw().binWidth, std::uint64_t{1} << 63);
}

// The failing USED_BINS write does not undo the window: the width stays 4 and the length 4000. The
// used-bin count falls back to the full 1024 and one warning is logged.
TEST_F(HistogrammerTest, TrimmedWindowUnsupportedKeepsTheBounds) {
  Hist& h = load();
  dev->failNext(kHistBase + Hist::USED_BINS, make_error_code(xfer_error::slverr));
  LogCapture logs;
  const Raw got = h.setBoundsRaw(-1000, {}, 3000);
  EXPECT_EQ(*got.binWidth, 4u);
  EXPECT_EQ(reg(Hist::LENGTH_LO), 4000u);
  EXPECT_EQ(h.getUsedBins(), 1024u);
  EXPECT_EQ(logs.warnings(),
            std::vector<std::string>{
                "Trimmed histogram not supported (firmware too old?), using full memory"});
}

// Edges in seconds are converted to whole LSBs toward zero: -1000.5 gives -1000 and 3000.5 gives
// 3000. That yields the same 4000-long window with width 4.
TEST_F(HistogrammerTest, BoundsInSeconds) {
  Hist& h = load();
  const Hist::Bounds got =
      h.setBounds(seconds(-1000.5 * kLsb), std::nullopt, seconds(3000.5 * kLsb));
  EXPECT_EQ(reg(Hist::OFFSET_LO), 1000u);
  EXPECT_EQ(reg(Hist::LENGTH_LO), 4000u);
  EXPECT_DOUBLE_EQ(got.left->count(), -1000 * kLsb);
  EXPECT_DOUBLE_EQ(got.binWidth->count(), 4 * kLsb);
  EXPECT_DOUBLE_EQ(got.right->count(), 3000 * kLsb);
  // Infinite edges saturate to the limits.
  h.setBounds(seconds(-std::numeric_limits<double>::infinity()), std::nullopt,
              seconds(std::numeric_limits<double>::infinity()));
  // Infinite edges saturate to a length of 2^44, whose high word is 2^12.
  EXPECT_EQ(reg(Hist::LENGTH_HI), 1u << 12);

  dev->clearLog();
  expectThrowWhat<std::invalid_argument>(
      [&] { h.setBounds(seconds(0), seconds(-1e-9), std::nullopt); },
      "Bin width can't be negative");
  expectThrowWhat<std::invalid_argument>(
      [&] { h.setBounds(seconds(std::nan("")), std::nullopt, seconds(1e-9)); },
      "Window edges can't be NaN");
  EXPECT_TRUE(dev->writes().empty());
}

// --- channels

TEST_F(HistogrammerTest, ChannelSettings) {
  // The written word has bit 31 set for RISING and clear for FALLING, with the channel number in
  // the low bits. Channel 0 is accepted only as the reference. A refused setting writes nothing
  // and leaves the cached channel unchanged.
  struct Case {
    const char* what;
    bool measure;
    Hist::ChannelAndEdge ce;
    std::uint32_t written;  // 0xFFFFFFFF: refused
    const char* error;
  };
  const Case cases[] = {
      {"measure on rising", true, {3, TDCChannel::RISING}, 0x80000003, nullptr},
      {"measure on falling", true, {7, TDCChannel::FALLING}, 0x00000007, nullptr},
      {"reference on falling SYNC", false, {0, TDCChannel::FALLING}, 0x00000000, nullptr},
      {"reference on rising SYNC", false, {0, TDCChannel::RISING}, 0x80000000, nullptr},
      {"SYNC as measure",
       true,
       {0, TDCChannel::RISING},
       ~0u,
       "Sync channel (0) can't be used as measure channel"},
      {"BOTH", true, {3, TDCChannel::BOTH}, ~0u, "Only RISING or FALLING edge are supported"},
      {"NONE", false, {3, TDCChannel::NONE}, ~0u, "Only RISING or FALLING edge are supported"},
      {"channel out of range",
       false,
       {8, TDCChannel::RISING},
       ~0u,
       "Invalid channel number 8 (the TDC has channels 0-7)"},
  };
  Hist& h = load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev->clearLog();
    LogCapture logs;
    const std::uint32_t reg = c.measure ? Hist::MEAS_CHANNEL : Hist::REF_CHANNEL;
    // setMeasCh takes the ChannelAndEdge pair, while setRefCh takes the channel and edge
    // separately.
    auto set = [&] { c.measure ? h.setMeasCh(c.ce) : h.setRefCh(c.ce.channel, c.ce.edge); };
    if (c.error) {
      const auto before = c.measure ? h.getMeasCh() : h.getRefCh();
      expectThrowWhat<std::invalid_argument>(set, c.error);
      EXPECT_TRUE(dev->writes().empty());
      EXPECT_EQ(c.measure ? h.getMeasCh() : h.getRefCh(), before);
      // Only the out-of-range channel also logs a warning. The message shows this TDC has channels
      // 0 to 7.
      if (c.ce.channel == 8) {
        EXPECT_EQ(logs.warnings(), std::vector<std::string>{"Invalid channel number 8"});
      }
    } else {
      set();
      EXPECT_EQ(writesTo(reg), std::vector<std::uint32_t>{c.written});
      dev->clearLog();
      EXPECT_EQ(c.measure ? h.getMeasCh() : h.getRefCh(), c.ce);
      // The getters answer from the cache set by the write.
      EXPECT_TRUE(dev->reads().empty());
    }
  }
}

TEST_F(HistogrammerTest, ChannelsReadBackFromTheirRegisters) {
  Setup s;
  s.refReg = 0x00000005;   // FALLING, channel 5
  // Bits other than 31 and the channel bits do not change the decoded channel: 0xFFFF0006 still
  // reads as channel 6 rising.
  s.measReg = 0xFFFF0006;  // bit 31 set: RISING, channel 6
  Hist& h = load(s);
  EXPECT_EQ(h.getRefCh(), (Hist::ChannelAndEdge{5, TDCChannel::FALLING}));
  EXPECT_EQ(h.getMeasCh(), (Hist::ChannelAndEdge{6, TDCChannel::RISING}));
}

// --- gate and multi-hit

TEST_F(HistogrammerTest, GateLengthInWholeUnits) {
  Hist& h = load();
  struct Case {
    double units;
    std::uint32_t written;
  };
  for (const Case& c :
       {Case{0.5, 1}, Case{0, 1}, Case{2.5, 2}, Case{1000.5, 1000}, Case{4294967303.5, 7}}) {
    SCOPED_TRACE(c.units);
    dev->clearLog();
    const seconds set = h.setGateLen(seconds(c.units * kGateUnit));
    EXPECT_EQ(writesTo(Hist::GATE_LENGTH), std::vector<std::uint32_t>{c.written});
    EXPECT_DOUBLE_EQ(set.count(), c.written * kGateUnit);
    EXPECT_DOUBLE_EQ(h.getGateLen()->count(), set.count());
  }
  dev->clearLog();
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan(""), -kGateUnit})
    expectThrowWhat<std::invalid_argument>([&] { h.setGateLen(seconds(bad)); },
                                           "Invalid gate length");
  EXPECT_TRUE(dev->writes().empty());
  h.disableGate();
  EXPECT_EQ(writesTo(Hist::GATE_LENGTH), std::vector<std::uint32_t>{0});
  EXPECT_FALSE(h.getGateLen());
}

// The flag is read from the device once and then served from the cache. Setting it writes the
// register and updates the cache, so the read count stays at 1.
TEST_F(HistogrammerTest, MultiHitFlag) {
  Hist& h = load();
  dev->setWord(kHistBase + Hist::MULTI_HIT, 1);
  EXPECT_TRUE(h.getMultiHit());
  h.setMultiHit(false);
  EXPECT_EQ(writesTo(Hist::MULTI_HIT), std::vector<std::uint32_t>{0});
  EXPECT_FALSE(h.getMultiHit());
  h.setMultiHit(true);
  EXPECT_EQ(reg(Hist::MULTI_HIT), 1u);
  EXPECT_EQ(dev->readCount(kHistBase + Hist::MULTI_HIT), 1u);
}

// While running, every configuration setter throws and nothing is written. After disable(true) the
// same calls go through.
TEST_F(HistogrammerTest, ConfigurationIsLockedWhileRunning) {
  Hist& h = load();
  startRunning(h);
  dev->clearLog();
  expectThrowWhat<std::runtime_error>([&] { h.setBoundsRaw(-10, {}, 10); },
                                      "Can't change window edges while histogram is running");
  expectThrowWhat<std::runtime_error>([&] { h.setBounds(seconds(0), seconds(1e-9), {}); },
                                      "Can't change window edges while histogram is running");
  expectThrowWhat<std::runtime_error>([&] { h.setMeasCh(3, TDCChannel::RISING); },
                                      "Can't change channels while histogram is running");
  expectThrowWhat<std::runtime_error>([&] { h.setRefCh(3, TDCChannel::RISING); },
                                      "Can't change channels while histogram is running");
  expectThrowWhat<std::runtime_error>([&] { h.setGateLen(seconds(1e-3)); },
                                      "Can't change gate length while histogram is running");
  expectThrowWhat<std::runtime_error>([&] { h.disableGate(); },
                                      "Can't change gate length while histogram is running");
  expectThrowWhat<std::runtime_error>([&] { h.setMultiHit(true); },
                                      "Can't change multi-hit mode while histogram is running");
  EXPECT_TRUE(dev->writes().empty());
  h.disable(true);
  h.setBoundsRaw(-10, {}, 10);  // allowed again
  h.setMultiHit(true);
  EXPECT_EQ(writesTo(Hist::MULTI_HIT), std::vector<std::uint32_t>{1});
}

// Version 11.1.0 is refused with a message. The second histogrammer accepts the call.
TEST_F(HistogrammerTest, WaitForStartNeedsFirmware11_1_1) {
  Setup s;
  s.version = versionWord(11, 1, 0);
  Hist& h = load(s);
  expectThrowWhat<std::runtime_error>(
      [&] { h.enableWaitForSOA(std::chrono::milliseconds(100)); },
      "Unsupported feature: enableWaitForSOA is available only for TDCHistogrammerModule >= "
      "v11.1.1");
  EXPECT_NO_THROW(hist2().enableWaitForSOA(std::chrono::milliseconds(100)));
}

}  // namespace
