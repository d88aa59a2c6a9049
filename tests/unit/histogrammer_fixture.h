// Histogrammers on a fake device: a TDC with eight channels, two synchronizers and three
// histogrammers, with a small firmware stand-in per histogrammer (start confirmation, end
// marker on stop) and helpers that build window words and wait for the worker.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "../support/tdctree.h"
#include "modules/tdchistogrammermodule.h"
#include "modules/tdchistsynchronizermodule.h"

namespace tdc_test {

using Hist = TDCHistogrammerModule;

constexpr std::uint32_t kSyncBase = 0x2000;
constexpr std::uint32_t kSync2Base = 0x2400;
constexpr std::uint32_t kHistBase = 0x3000;
constexpr std::uint32_t kHist2Base = 0x4000;
constexpr std::uint32_t kHist3Base = 0x5000;
constexpr std::uint32_t kHist4Base = 0x6000;  // without synchronizer
constexpr std::uint32_t kHistBit = 3;
constexpr std::uint32_t kHist2Bit = 4;
constexpr std::uint32_t kHist3Bit = 0;
constexpr std::uint8_t kStream = 4;
constexpr unsigned int kB = 10;
// TDC of tdctree.h: period 4000 ps, 12 fine bits, gate exponent 10.
constexpr double kPeriod = 4000 * 1e-12;
constexpr double kGateUnit = kPeriod * 1024;
constexpr double kLsb = kPeriod / 4096;

// Values packed one per word (the 29-bit form).
inline std::vector<std::uint32_t> words29(const std::vector<std::uint32_t>& values) {
  std::vector<std::uint32_t> words;
  for (std::uint32_t v : values) words.push_back(0xE0000000u | v);
  return words;
}

// One window: an uninterpreted value, the window number, the flags, then the bins.
inline std::vector<std::uint32_t> windowWords(std::uint32_t winID, std::uint32_t flags,
                                              std::vector<std::uint32_t> bins) {
  std::vector<std::uint32_t> values{0, winID, flags};
  values.insert(values.end(), bins.begin(), bins.end());
  return words29(values);
}

inline std::vector<std::uint32_t> endMarker() {
  return {0xE0000000u};
}

// Every callback the histogrammer made, and a wait for the next ones.
class Recorder {
 public:
  struct Call {
    std::vector<std::uint64_t> bins;
    Hist::Status status;
  };
  Hist::Callback callback() {
    return [this](const std::vector<std::uint64_t>& bins, Hist::Status status) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(Call{bins, status});
      cv_.notify_all();
    };
  }
  // True once `n` calls were made in all.
  bool waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// What the firmware of one histogrammer does on its control register: a start may push the
// running register, a stop of a started acquisition sends the end marker.
struct FakeHistFirmware {
  std::uint32_t base = 0;
  std::uint8_t stream = 0;
  std::atomic<bool> confirmStart{true};
  std::atomic<bool> endOnStop{true};
  std::atomic<bool> started{false};
};

class HistogrammerTest : public FakeBackendTest {
 protected:
  struct Setup {
    std::uint32_t version = versionWord(11, 1, 1);
    std::uint32_t binCountLog2 = kB;
    std::uint32_t usedBinsReg = 0xFFFFFFFF;
    std::uint32_t refReg = 0x80000001;   // channel 1, RISING
    std::uint32_t measReg = 0x80000002;  // channel 2, RISING
    std::uint32_t channels = 8;
  };

  void prepare(std::uint32_t base, std::uint8_t stream, const Setup& s) {
    dev->setWord(base + Hist::STREAM_ID, 0xA00 | stream);
    dev->setWord(base + Hist::BIN_COUNT_LOG2, s.binCountLog2);
    dev->setWord(base + Hist::BIN_VALUE_LOG2, 32);
    dev->setWord(base + Hist::USED_BINS, s.usedBinsReg);
    dev->setWord(base + Hist::REF_CHANNEL, s.refReg);
    dev->setWord(base + Hist::MEAS_CHANNEL, s.measReg);
    auto fw = std::make_shared<FakeHistFirmware>();
    fw->base = base;
    fw->stream = stream;
    firmware.push_back(fw);
    auto* device = dev.get();
    dev->onWrite(base + Hist::CONTROL, [fw, device](std::uint32_t, std::uint32_t v) {
      if (v == 1) {
        fw->started = true;
        if (fw->confirmStart) device->push(fw->base + Hist::RUNNING, {1});
      } else if (v == 0 && fw->started.exchange(false) && fw->endOnStop) {
        device->stream(fw->stream, endMarker());
      }
      return std::error_code{};
    });
  }

  // Loads the whole tree; returns the first histogrammer. The device log starts afresh unless
  // `keepLog`.
  Hist& load() { return load(Setup{}); }
  Hist& load(const Setup& s, bool keepLog = false) {
    loadAll(s, keepLog);
    return hist();
  }
  // The same without expecting the first histogrammer to load.
  void loadAll(const Setup& s, bool keepLog = false) {
    // List positions: master 0, TDC 1, the channels, then the synchronizers and histogrammers.
    syncPos = 2 + s.channels;
    prepare(kHistBase, kStream, s);
    prepare(kHist2Base, kStream + 1, Setup{});
    prepare(kHist3Base, kStream + 2, Setup{});
    prepare(kHist4Base, kStream + 3, Setup{});
    loadTree({tdcNode(s.channels),
              TreeNode(TDCHistSynchronizerModule::TID, versionWord(1, 0, 0), kSyncBase, 0x400),
              TreeNode(TDCHistSynchronizerModule::TID, versionWord(1, 0, 0), kSync2Base, 0x400),
              TreeNode(Hist::TID, s.version, kHistBase, 0x1000,
                       {kTdcHandle, std::uint32_t(syncPos), kHistBit}),
              TreeNode(Hist::TID, versionWord(11, 1, 1), kHist2Base, 0x1000,
                       {kTdcHandle, std::uint32_t(syncPos), kHist2Bit}),
              TreeNode(Hist::TID, versionWord(11, 1, 1), kHist3Base, 0x1000,
                       {kTdcHandle, std::uint32_t(syncPos + 1), kHist3Bit}),
              TreeNode(Hist::TID, versionWord(11, 1, 1), kHist4Base, 0x1000, {kTdcHandle})});
    if (!keepLog) dev->clearLog();
  }

  Hist& hist() { return module<Hist>(syncPos + 2); }
  Hist& hist2() { return module<Hist>(syncPos + 3); }
  Hist& hist3() { return module<Hist>(syncPos + 4); }
  Hist& hist4() { return module<Hist>(syncPos + 5); }
  TDCHistSynchronizerModule& sync() { return module<TDCHistSynchronizerModule>(syncPos); }
  FakeHistFirmware& fw(std::size_t i = 0) { return *firmware.at(i); }

  void stream(std::vector<std::uint32_t> words, std::uint8_t id = kStream) {
    ASSERT_TRUE(dev->stream(id, std::move(words)));
  }
  // The firmware ran all its windows and sends the end marker.
  void endByItself(std::size_t i = 0) {
    fw(i).started = false;
    stream(endMarker(), fw(i).stream);
  }
  // Registers of the first histogrammer as the device holds them.
  std::uint32_t reg(std::uint32_t offset) { return dev->word(kHistBase + offset); }
  std::vector<std::uint32_t> writesTo(std::uint32_t offset, std::uint32_t base = kHistBase) {
    return dev->writesTo(base + offset);
  }

  std::vector<std::shared_ptr<FakeHistFirmware>> firmware;
  std::size_t syncPos = 0;
};

}  // namespace tdc_test
