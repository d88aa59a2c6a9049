// Walking the module tree into the backend's module list.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "modules/tdchistsynchronizermodule.h"
#include "modules/tdcmastermodule.h"

using namespace tdc_test;

namespace {

// Type word of the histogram synchronizer. Tests that build the device by hand write it at a
// module's address, and the presence check passes only where it is found: 0x0BAD at 0x3000 gives
// NOT_PRESENT.
constexpr unsigned int SYNC = 0xF09F94AB;
// Version 1.0.0 loads here, while the same module at v2.0.0 is refused with UNSUPPORTED_VERSION.
const unsigned int V1 = versionWord(1, 0, 0);

// One call of the load-failure callback. The defaulted == lets a test compare the whole recorded
// list at once.
struct Failure {
  unsigned int address;
  std::optional<std::string> name;
  TDCBackend::ModuleFailureReason reason;
  std::string message;
  bool operator==(const Failure&) const = default;
};

// Each test starts on a fresh fake backend whose failure callback appends to failures, in the
// order the backend reports them.
class ModuleLoading : public FakeBackendTest {
 protected:
  void SetUp() override {
    FakeBackendTest::SetUp();
    backend->setModuleLoadFailureCB([this](unsigned int address, std::optional<std::string> name,
                                           TDCBackend::ModuleFailureReason reason,
                                           std::string message) {
      failures.push_back({address, std::move(name), reason, std::move(message)});
    });
  }
  // The list has the master at index 0, then one slot per tree node in walk order. A node that
  // failed keeps its slot as nullptr, so positions still match the tree.
  const std::vector<std::unique_ptr<TDCSoftwareModule>>& modules() { return backend->getModules(); }
  std::vector<Failure> failures;
};

// With no nodes the list holds only the master. Its info word is the middle value of the triple
// given for the master (7).
TEST_F(ModuleLoading, MasterOnly) {
  loadTree({}, {0, versionWord(3, 1, 0), {1700000000, 7, 1}});
  ASSERT_EQ(modules().size(), 1u);
  auto& master = module<TDCMasterModule>(0);
  EXPECT_EQ(master.getInfoWord(), 7u);
  EXPECT_TRUE(failures.empty());
}

// Depth-first order puts A at 1, B at 2 and B's child C at 3. Indices count loaded synchronizers:
// B is 0 and C is 1. C's parent is B, and a top-level node has no parent.
TEST_F(ModuleLoading, WalksDepthFirstKeepingNullsForFailures) {
  LogCapture log;
  loadTree({TreeNode(0xDEADBEEF, V1, 0x1000),  // A: unknown
            TreeNode(SYNC, V1, 0x2000, 0x400, {}, {TreeNode(SYNC, V1, 0x3000, 0x400)})});  // B, C
  ASSERT_EQ(modules().size(), 4u);
  EXPECT_EQ(modules()[1], nullptr);
  auto& b = module<TDCHistSynchronizerModule>(2);
  auto& c = module<TDCHistSynchronizerModule>(3);
  EXPECT_EQ(c.parent, &b);
  EXPECT_EQ(b.parent, nullptr);
  EXPECT_EQ(b.index, 0u);
  EXPECT_EQ(c.index, 1u);
  EXPECT_EQ(failures, (std::vector<Failure>{{0x1000, std::nullopt, TDCBackend::UNKNOWN_TYPE,
                                             "Unknown module type"}}));
  EXPECT_EQ(log.warnings(),
            std::vector<std::string>{"Unknwon module @ 0x00001000 - TypeID: 0xdeadbeef"});
}

// B is refused for its version, so C loads without a parent. As the first synchronizer that
// loaded, C takes index 0.
TEST_F(ModuleLoading, FailedParentLeavesOrphansThatStillLoad) {
  LogCapture log;
  loadTree({TreeNode(0xDEADBEEF, V1, 0x1000), TreeNode(SYNC, versionWord(2, 0, 0), 0x2000, 0x400,
                                                       {}, {TreeNode(SYNC, V1, 0x3000, 0x400)})});
  ASSERT_EQ(modules().size(), 4u);
  EXPECT_EQ(modules()[1], nullptr);
  EXPECT_EQ(modules()[2], nullptr);
  auto& c = module<TDCHistSynchronizerModule>(3);
  EXPECT_EQ(c.parent, nullptr);
  EXPECT_EQ(c.index, 0u);
  const std::string versionText = "Unsupported version for module at address 0x2000; got v2.0.0";
  // The first failure is A's unknown type; the second is B's version.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[1], (Failure{0x2000, std::string("TDC Histogram Synchronizer"),
                                  TDCBackend::UNSUPPORTED_VERSION, versionText}));
  EXPECT_EQ(log.errors(), std::vector<std::string>{
                              "Failed to load module at 0x00002000 (TDC Histogram Synchronizer): "
                              "unsupported version (" +
                              versionText + ")"});
  const auto warnings = log.warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1], "Failed to load module at 0x00002000 - 1 childrens will be orphan");
}

// The tree is built by hand so that the word at 0x3000 can differ from SYNC. Its module fails, yet
// the next synchronizer still gets index 1, not 2.
TEST_F(ModuleLoading, FailuresDoNotConsumeInstanceIndices) {
  LogCapture log;
  dev->loadTree(hwlink_testing::buildImage({TreeNode(SYNC, V1, 0x2000, 0x400),
                                            TreeNode(SYNC, V1, 0x3000, 0x400),
                                            TreeNode(SYNC, V1, 0x4000, 0x400)}));
  dev->setWord(0x2000, SYNC);
  dev->setWord(0x3000, 0x0BAD);  // not present
  dev->setWord(0x4000, SYNC);
  backend->loadModules(0u);
  ASSERT_EQ(modules().size(), 4u);
  EXPECT_EQ(module<TDCHistSynchronizerModule>(1).index, 0u);
  EXPECT_EQ(modules()[2], nullptr);
  EXPECT_EQ(module<TDCHistSynchronizerModule>(3).index, 1u);
  EXPECT_EQ(failures, (std::vector<Failure>{{0x3000, std::string("TDC Histogram Synchronizer"),
                                             TDCBackend::NOT_PRESENT, "Module not present"}}));
  const auto errors = log.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1],
            "Failed to verify presence of module at 0x00003000 (TDC Histogram Synchronizer)");
}

// A read error on a register during loading is reported as GENERIC_ERROR. The logged text ends
// with the callback's message.
TEST_F(ModuleLoading, OtherErrorsAreGeneric) {
  dev->loadTree(hwlink_testing::buildImage({TreeNode(SYNC, V1, 0x2000, 0x400)}));
  dev->setWord(0x2000, SYNC);
  dev->failAlways(0x2204, make_error_code(xfer_error::slverr));  // first bit word
  LogCapture log;
  backend->loadModules(0u);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].reason, TDCBackend::GENERIC_ERROR);
  EXPECT_EQ(failures[0].name, std::optional<std::string>("TDC Histogram Synchronizer"));
  EXPECT_EQ(failures[0].message.rfind("Communication error: Read status not OK", 0), 0u);
  EXPECT_EQ(log.errors().back(),
            "For some reason, module at 0x00002000 (TDC Histogram Synchronizer) can't be loaded: " +
                failures[0].message);
}

// Without a callback the failed node still keeps its null slot, so the list holds two entries and
// the failure appears only as a warning.
TEST_F(ModuleLoading, WithoutCallbackFailuresAreOnlyLogged) {
  backend->setModuleLoadFailureCB(nullptr);
  LogCapture log;
  loadTree({TreeNode(0xDEADBEEF, V1, 0x1000)});
  EXPECT_EQ(modules().size(), 2u);
  EXPECT_EQ(log.warnings().size(), 1u);
}

// A second loadModules throws and leaves the list from the first load as it was.
TEST_F(ModuleLoading, SecondLoadIsRefused) {
  loadTree({TreeNode(SYNC, V1, 0x2000, 0x400)});
  try {
    backend->loadModules(0u);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Modules already loaded");
  }
  EXPECT_EQ(modules().size(), 2u);
}

// A failing master makes loadModules throw with nothing kept. Writing 0 to word 12 makes it throw
// invalid_argument, and writing all ones makes it throw length_error.
TEST_F(ModuleLoading, FailingMasterLeavesTheListEmpty) {
  dev->loadTree(hwlink_testing::buildImage({}, {0, versionWord(4, 0, 0), {0, 0, 0}}));
  EXPECT_THROW(backend->loadModules(0u), VersionException);
  EXPECT_TRUE(modules().empty());
  dev->setWord(12, 0);
  EXPECT_THROW(backend->loadModules(0u), std::invalid_argument);
  EXPECT_TRUE(modules().empty());
  dev->setWord(12, 0xFFFFFFFF);
  EXPECT_THROW(backend->loadModules(0u), std::length_error);
  EXPECT_TRUE(modules().empty());
}

// After close the list is empty. A reopen and reload starts the synchronizer indices from 0 again.
TEST_F(ModuleLoading, CloseDestroysLastFirstAndANewLoadCountsFromZero) {
  loadTree({TreeNode(SYNC, V1, 0x2000, 0x400), TreeNode(SYNC, V1, 0x3000, 0x400)});
  EXPECT_EQ(module<TDCHistSynchronizerModule>(2).index, 1u);
  backend->close();
  EXPECT_TRUE(modules().empty());
  ASSERT_FALSE(backend->open(dev->description(), {}, std::chrono::milliseconds(100)));
  backend->loadModules(0u);
  ASSERT_EQ(modules().size(), 3u);
  EXPECT_EQ(module<TDCHistSynchronizerModule>(1).index, 0u);
  EXPECT_EQ(module<TDCHistSynchronizerModule>(2).index, 1u);
}

// The tree image comes from a temporary file named with the process id. The device needs only the
// master's word at 0 and the module's type word.
TEST_F(ModuleLoading, FromAFileWithTheMasterProbedOnTheDevice) {
  const auto path =
      (std::filesystem::temp_directory_path() / ("tree-" + std::to_string(::getpid()) + ".bin"))
          .string();
  hwlink_testing::writeImageFile(path,
                                 hwlink_testing::buildImage({TreeNode(SYNC, V1, 0x2000, 0x400)}));
  dev->setWord(0, 0x4D535452);
  dev->setWord(0x2000, SYNC);
  backend->loadModules(path);
  EXPECT_EQ(modules().size(), 2u);
  // Address 0 is read once, for the master's presence probe, so the tree itself is taken from the
  // file.
  EXPECT_EQ(dev->readCount(0), 1u);  // the master's presence probe, nothing else at the image
  std::filesystem::remove(path);
}

}  // namespace
