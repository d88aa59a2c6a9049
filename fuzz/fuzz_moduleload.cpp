// Module construction reads metadata and registers from the device: whatever values they hold,
// every module kind of the factory table is built or refused with an exception, never a crash,
// undefined behaviour or a hang. The tree is a TDC with its channels and one module of the kind
// the input picks, with hostile metadata and register values, loaded on the fake device.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fakedevice.h"
#include "modules/tdcchannel.h"
#include "modules/tdccountermodule.h"
#include "modules/tdchistogrammermodule.h"
#include "modules/tdchistsynchronizermodule.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/tdcmodule.h"
#include "tdcbackend.h"
#include "treeimage.h"

namespace {

using hwlink_testing::TreeNode;

constexpr std::uint32_t kTdc = 0x1000;
constexpr std::uint32_t kChannels = 0x10000;
constexpr std::uint32_t kModule = 0x4000;

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint32_t word() {
    std::uint32_t w = 0;
    const std::size_t k = n < 4 ? n : 4;
    std::memcpy(&w, p, k);
    p += k;
    n -= k;
    return w;
  }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const unsigned int* const kKinds[] = {
      &TDCHistSynchronizerModule::TID, &TDCModule::TID, &TDCChannel::TID, &TDCCounterModule::TID,
      &TDCHistogrammerModule::TID,     &TTMModule::TID};
  Input in{data, size};
  const unsigned int kind = in.byte() % (sizeof kKinds / sizeof kKinds[0]);
  const unsigned int channelCount = in.byte() % 5;  // a small TDC; the metadata may claim more
  const unsigned int versionMajor = in.byte() % 16;

  // TDC metadata: period (ps), channels, fine bits, ... taken from the input after a sane start.
  std::vector<std::uint32_t> tdcMeta = {4000, channelCount, 10, 0, 100000000};
  if (in.byte() & 1) {
    for (auto& w : tdcMeta) w = in.word();
  }
  std::vector<TreeNode> channels;
  for (unsigned int i = 0; i < channelCount; ++i) {
    channels.emplace_back(TDCChannel::TID, hwlink_testing::versionWord(3, 0, 0),
                          kChannels + i * 0x1000, 0x1000, std::vector<std::uint32_t>{1, i, 10});
  }
  std::vector<std::uint32_t> meta;
  const unsigned int metaWords = in.byte() % 12;
  for (unsigned int i = 0; i < metaWords; ++i) meta.push_back(in.word());
  const std::vector<TreeNode> tree = {
      TreeNode(TDCModule::TID, hwlink_testing::versionWord(6, 0, 0), kTdc, 0x100, tdcMeta,
               channels),
      TreeNode(*kKinds[kind], hwlink_testing::versionWord(versionMajor, 0, 0), kModule, 0x400,
               meta)};

  auto dev = hwlink_testing::FakeDevice::install(hwlink_testing::FakeDevice::d3xx("FUZZ"));
  dev->loadTree(hwlink_testing::buildImage(tree));
  dev->setWord(kTdc, TDCModule::TID);
  for (unsigned int i = 0; i < channelCount; ++i)
    dev->setWord(kChannels + i * 0x1000, TDCChannel::TID);
  // Register values: pairs of (word offset within the module, value); the type identifier
  // stays so that construction goes past the presence check.
  while (in.n >= 5) {
    const std::uint32_t offset = (in.byte() % 0x100) * 4;
    dev->setWord(kModule + offset, in.word());
  }
  dev->setWord(kModule, *kKinds[kind]);
  {
    TDCBackend backend;
    if (!backend.open(dev->description(), {}, std::chrono::milliseconds(1000))) {
      try {
        backend.loadModules(TDCBackend::MasterDefaultAddress);
      } catch (const std::exception&) {
      }
    }
  }
  dev->uninstall();
  return 0;
}
