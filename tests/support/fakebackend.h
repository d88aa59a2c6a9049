// A backend opened on a fake device, for module tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fakedevice.h"
#include "modules/tdcmastermodule.h"
#include "tdcbackend.h"
#include "treeimage.h"

namespace tdc_test {

using hwlink_testing::TreeNode;
using hwlink_testing::versionWord;

// Master metadata: firmware time 0, info word 0, flag 0.
inline hwlink_testing::MasterInfo plainMaster() {
  return {};
}

class FakeBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = hwlink_testing::FakeDevice::install(hwlink_testing::FakeDevice::d3xx("FAKE-1"));
    backend = std::make_unique<TDCBackend>();
    ASSERT_FALSE(backend->open(dev->description(), {}, std::chrono::milliseconds(1000)));
    dev->clearLog();
  }
  void TearDown() override {
    backend.reset();
    dev->uninstall();
  }

  hwlink& link() { return *backend->getHwlinkHandler(); }

  // Loads a tree image into the device, makes every module answer its type identifier at its
  // base address, and loads the modules.
  void loadTree(const std::vector<TreeNode>& modules,
                const hwlink_testing::MasterInfo& master = plainMaster()) {
    dev->loadTree(hwlink_testing::buildImage(modules, master));
    answerTypeIDs(modules);
    backend->loadModules(TDCBackend::MasterDefaultAddress);
  }

  void answerTypeIDs(const std::vector<TreeNode>& nodes) {
    for (const auto& n : nodes) {
      dev->setWord(n.address, n.typeID);
      answerTypeIDs(n.children);
    }
  }

  template <class Module>
  Module& module(std::size_t position) {
    const auto& modules = backend->getModules();
    EXPECT_LT(position, modules.size());
    auto* m = dynamic_cast<Module*>(modules.at(position).get());
    EXPECT_NE(m, nullptr) << "no " << Module::NAME << " at position " << position;
    return *m;
  }

  std::shared_ptr<hwlink_testing::FakeDevice> dev;
  std::unique_ptr<TDCBackend> backend;
};

}  // namespace tdc_test
