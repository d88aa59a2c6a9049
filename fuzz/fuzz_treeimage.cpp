// Module tree images come from the device or from a file: any word sequence must end in a
// node list or a clear exception. The same words then go the whole way, from the device and
// from a file, through the master module's constructor and the module factory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakedevice.h"
#include "modules/tdcmastermodule.h"
#include "tdcbackend.h"

namespace {

// Every node answers its type identifier, so that loading goes past the presence checks.
void answerTypeIDs(hwlink_testing::FakeDevice& dev,
                   const std::vector<std::shared_ptr<TDCSoftwareModule::Node>>& nodes) {
  std::function<void(const TDCSoftwareModule::Node&, unsigned int)> visit =
      [&](const TDCSoftwareModule::Node& node, unsigned int depth) {
        if (depth > TDCBackend::MaxTreeDepth) return;
        dev.setWord(node.address, node.typeID);
        for (const auto& child : node.children) visit(*child, depth + 1);
      };
  for (const auto& node : nodes) visit(*node, 0);
}

void load(const std::vector<unsigned int>& words,
          const std::vector<std::shared_ptr<TDCSoftwareModule::Node>>& nodes, bool fromFile) {
  auto dev = hwlink_testing::FakeDevice::install(hwlink_testing::FakeDevice::d3xx("FUZZ"));
  dev->loadTree(std::vector<std::uint32_t>(words.begin(), words.end()));
  answerTypeIDs(*dev, nodes);
  {
    TDCBackend backend;
    if (!backend.open(dev->description(), {}, std::chrono::milliseconds(1000))) {
      try {
        if (fromFile) {
          const std::string path = "/tmp/fuzz_treeimage_" + std::to_string(getpid()) + ".bin";
          std::ofstream(path, std::ios::binary)
              .write(reinterpret_cast<const char*>(words.data()),
                     static_cast<std::streamsize>(words.size() * 4));
          backend.loadModules(path);
        } else {
          backend.loadModules(TDCBackend::MasterDefaultAddress);
        }
      } catch (const std::exception&) {
      }
    }
  }
  dev->uninstall();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned int> words(size / 4);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
  std::vector<std::shared_ptr<TDCSoftwareModule::Node>> nodes;
  try {
    nodes = TDCMasterModule::parseImage(words);
    for (const auto& node : nodes) {
      if (!node) __builtin_trap();
      (void)TDCMasterModule::parseFwTAG(*node);
    }
  } catch (const std::out_of_range&) {
  } catch (const std::length_error&) {
  }
  load(words, nodes, (size & 1) != 0);
  return 0;
}
