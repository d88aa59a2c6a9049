// The module base: version check, register helpers, type and presence checks, the factory.
#include <gtest/gtest.h>

#include "../support/fakebackend.h"
#include "../support/logcapture.h"
#include "driver.h"
#include "modules/tdchistsynchronizermodule.h"
#include "modules/tdcsoftwaremodule.h"

using namespace tdc_test;
using Node = TDCSoftwareModule::Node;

namespace {

// A module class of the tests' own, with the protected helpers opened up.
class Probe : public TDCSoftwareModule {
 public:
  static const char* const NAME;
  // The magic the presence check expects in the module's first register; the tests also build
  // nodes with it or with another TID to exercise the type check.
  static const unsigned int TID = 0x7E577E57;
  // Every Probe has index 0, no parent and a required version of v2.0.0, which
  // MembersComeFromTheNode reads back; the remaining members come from the node.
  Probe(hwlink& link, TDCBackend& backend, std::shared_ptr<const Node> node)
      : TDCSoftwareModule(link, 0, backend, nullptr, std::move(node), Version{2, 0, 0}) {}
  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }
  using TDCSoftwareModule::checkPresence;
  using TDCSoftwareModule::checkTypeID;
  using TDCSoftwareModule::isPresent;
  using TDCSoftwareModule::read;
  using TDCSoftwareModule::readWord;
  using TDCSoftwareModule::writeWord;
};
const char* const Probe::NAME = "Probe";

// Builds the tree node a module is constructed from; every test here leaves the last Node argument
// at 0.
std::shared_ptr<const Node> node(unsigned int tid, unsigned int versionWord, unsigned int address) {
  return std::make_shared<const Node>(tid, versionWord, address, 0);
}

class SoftwareModule : public FakeBackendTest {};

// Only the major number is held against the required v2.0.0: v2.7.9 passes despite larger minor
// and patch numbers, while v3.0.0 throws from the constructor with the address in hex and the
// version it got.
TEST_F(SoftwareModule, MajorVersionMustMatch) {
  EXPECT_NO_THROW(Probe(link(), *backend, node(Probe::TID, versionWord(2, 7, 9), 0x40)));
  try {
    Probe(link(), *backend, node(Probe::TID, versionWord(3, 0, 0), 0x40));
    FAIL();
  } catch (const VersionException& e) {
    EXPECT_STREQ(e.what(), "Unsupported version for module at address 0x40; got v3.0.0");
  }
}

// Address and version come from the node (0x40, v2.1.3), and requiredVersion, index and parent
// from what Probe's constructor passes.
TEST_F(SoftwareModule, MembersComeFromTheNode) {
  Probe p(link(), *backend, node(Probe::TID, versionWord(2, 1, 3), 0x40));
  EXPECT_EQ(p.address, 0x40u);
  EXPECT_EQ(p.version, (tdc::Version{2, 1, 3}));
  EXPECT_EQ(p.requiredVersion, (tdc::Version{2, 0, 0}));
  EXPECT_EQ(p.index, 0u);
  EXPECT_EQ(p.parent, nullptr);
}

// Addresses are byte addresses of 32-bit words: with {1, 2, 3} set from 0x100, 0x104 holds the
// second word and 0x108 lies just past them.
TEST_F(SoftwareModule, ReadsAndWritesWords) {
  dev->setWords(0x100, {1, 2, 3});
  EXPECT_EQ(Probe::readWord(link(), 0x104), 2u);
  EXPECT_EQ(*Probe::read(link(), 0x100, 3), (std::vector<unsigned>{1, 2, 3}));
  Probe::writeWord(link(), 0x108, 0xCAFE);
  EXPECT_EQ(dev->word(0x108), 0xCAFEu);
  // writesTo shows that exactly one write reached the register, with no read-modify-write around
  // it.
  EXPECT_EQ(dev->writesTo(0x108), std::vector<std::uint32_t>{0xCAFE});
}

// One error a transfer can fail with; answersDefault says whether readWord's default argument is
// returned for it instead of a throw.
struct ReadErrorCase {
  const char* name;
  std::error_code error;
  bool answersDefault;
};

class ReadWordWithDefault : public SoftwareModule,
                            public ::testing::WithParamInterface<ReadErrorCase> {};

// With a default given, decerr and slverr yield the default quietly; every other error still
// throws CommunicationException carrying code 1, the address and the original error_code, and logs
// one line with the address in eight hex digits.
TEST_P(ReadWordWithDefault, DefaultOnlyForDecodeAndSlaveErrors) {
  LogCapture log;
  // failNext makes only the next transfer at this address fail.
  dev->failNext(0x20, GetParam().error);
  if (GetParam().answersDefault) {
    EXPECT_EQ(Probe::readWord(link(), 0x20, 7), 7u);
    EXPECT_TRUE(log.errors().empty());
  } else {
    try {
      Probe::readWord(link(), 0x20, 7);
      FAIL();
    } catch (const CommunicationException& e) {
      EXPECT_EQ(e.code, 1u);
      EXPECT_EQ(e.address, 0x20u);
      EXPECT_EQ(e.ec, GetParam().error);
    }
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Error while reading word @ 0x00000020: " +
                                                     GetParam().error.message()});
  }
}

// The io_error case uses a generic condition rather than a bus error, which is still not answered
// with the default.
INSTANTIATE_TEST_SUITE_P(
    Errors, ReadWordWithDefault,
    ::testing::Values(ReadErrorCase{"decerr", make_error_code(xfer_error::decerr), true},
                      ReadErrorCase{"slverr", make_error_code(xfer_error::slverr), true},
                      ReadErrorCase{"timeout", make_error_code(xfer_error::timeout), false},
                      ReadErrorCase{"bad_request", make_error_code(xfer_error::bad_request), false},
                      ReadErrorCase{"io_error", std::make_error_code(std::errc::io_error), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a default even slverr throws, and a failed write throws the same way; each failure logs
// one error, the write's coming second.
TEST_F(SoftwareModule, ErrorsWithoutDefaultThrow) {
  LogCapture log;
  dev->failNext(0x20, make_error_code(xfer_error::slverr));
  EXPECT_THROW(Probe::readWord(link(), 0x20), CommunicationException);
  dev->failNext(0x24, make_error_code(xfer_error::timeout));
  EXPECT_THROW(Probe::writeWord(link(), 0x24, 1), CommunicationException);
  const auto errors = log.errors();
  // ASSERT rather than EXPECT, so errors[1] is never read from a shorter vector.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], "Error while writing word @ 0x00000024: " +
                           make_error_code(xfer_error::timeout).message());
}

// The device answers a four-word read with one word.
TEST_F(SoftwareModule, ShortReadIsACommunicationError) {
  dev->shortenNextRead(0x100, 1);
  try {
    Probe::read(link(), 0x100, 4);
    FAIL();
  } catch (const CommunicationException& e) {
    // the link reports the short transfer as a bus error of its own
    EXPECT_EQ(e.code, 1u);
    EXPECT_EQ(e.ec, make_error_code(xfer_error::bad_length));
  }
}

// Losing the link is told apart from bus errors: not_connected and the driver's abandoned() code
// both become device_disconnected, even when a default is given, and the helpers log nothing for
// them.
TEST_F(SoftwareModule, LostLinkIsDeviceDisconnectedWithoutLog) {
  LogCapture log;
  dev->failNext(0x20, std::make_error_code(std::errc::not_connected));
  EXPECT_THROW(Probe::readWord(link(), 0x20, 7), xfer_defs::device_disconnected);
  dev->failNext(0x20, hwlink_driver::abandoned());
  EXPECT_THROW(Probe::readWord(link(), 0x20), xfer_defs::device_disconnected);
  dev->failNext(0x20, hwlink_driver::abandoned());
  EXPECT_THROW(Probe::writeWord(link(), 0x20, 1), xfer_defs::device_disconnected);
  EXPECT_TRUE(log.errors().empty());
  // After a real disconnect writes fail the same way.
  dev->disconnect();
  EXPECT_THROW(Probe::writeWord(link(), 0x20, 1), xfer_defs::device_disconnected);
  // The only error record is the backend's report of the status change.
  ASSERT_TRUE(hwlink_testing::waitDelivered(link()));
  EXPECT_EQ(log.errors(), std::vector<std::string>{"QOR status changed to " +
                                                   qor_connection_status_str(QOR_DISCONNECTED)});
}

// isPresent reads the first register at the module's address and compares it with typeID(): a
// mismatch logs both values and returns false, and checkPresence turns the same result into
// not_present.
TEST_F(SoftwareModule, PresenceNeedsTheTypeIDInTheFirstRegister) {
  LogCapture log;
  Probe p(link(), *backend, node(Probe::TID, versionWord(2, 0, 0), 0x300));
  dev->setWord(0x300, 0x1234);
  EXPECT_FALSE(p.isPresent());
  EXPECT_EQ(log.errors(),
            std::vector<std::string>{
                "Bad magic at address 0x00000300: got 0x00001234 instead of 0x7e577e57"});
  EXPECT_THROW(p.checkPresence(), not_present);
  dev->setWord(0x300, Probe::TID);
  EXPECT_TRUE(p.isPresent());
  EXPECT_NO_THROW(p.checkPresence());
}

// checkTypeID compares the node's TID with the class's typeID(); on a mismatch the exception holds
// the address and a value of 0, and the log names both TIDs.
TEST_F(SoftwareModule, TypeCheckComparesTheNode) {
  LogCapture log;
  Probe good(link(), *backend, node(Probe::TID, versionWord(2, 0, 0), 0x300));
  EXPECT_NO_THROW(good.checkTypeID());
  Probe bad(link(), *backend, node(0xAB, versionWord(2, 0, 0), 0x300));
  try {
    bad.checkTypeID();
    FAIL();
  } catch (const BadMagicException& e) {
    EXPECT_EQ(e.address, 0x300u);
    EXPECT_EQ(e.value, 0u);
  }
  EXPECT_EQ(log.errors(),
            std::vector<std::string>{"Allocated module with bad typeID. Created class with TID = "
                                     "0x7e577e57 but got TID = 0x000000ab"});
}

// The factory picks the class from the node's TID, passes the index through, and overwrites the
// caller's name with that class's name; the TID is also set at the module address, so a presence
// read there would match.
TEST_F(SoftwareModule, FactoryBuildsTheClassOfTheTypeID) {
  dev->setWord(0x2000, TDCHistSynchronizerModule::TID);
  std::optional<std::string> name = "stale";
  auto m = TDCSoftwareModule::create(
      link(), 3, *backend, nullptr,
      node(TDCHistSynchronizerModule::TID, versionWord(1, 2, 0), 0x2000), name);
  ASSERT_NE(dynamic_cast<TDCHistSynchronizerModule*>(m.get()), nullptr);
  EXPECT_STREQ(m->name(), "TDC Histogram Synchronizer");
  EXPECT_EQ(m->typeID(), 0xF09F94ABu);
  EXPECT_EQ(m->index, 3u);
  EXPECT_EQ(name, std::optional<std::string>("TDC Histogram Synchronizer"));
}

// The name is filled in even when construction then fails; v2.0.0 is refused for this class
// without a single register access.
TEST_F(SoftwareModule, FactoryWrongMajorThrowsWithTheNameSet) {
  std::optional<std::string> name;
  EXPECT_THROW(TDCSoftwareModule::create(
                   link(), 0, *backend, nullptr,
                   node(TDCHistSynchronizerModule::TID, versionWord(2, 0, 0), 0x2000), name),
               VersionException);
  EXPECT_EQ(name, std::optional<std::string>("TDC Histogram Synchronizer"));
  EXPECT_TRUE(dev->log().empty());  // refused before any register access
}

// Each TID throws unknown_typeid and leaves the name empty, even though it held "stale" before the
// call.
TEST_F(SoftwareModule, FactoryRefusesUnknownAndMasterTypeIDs) {
  for (unsigned int tid : {0x4D535452u, 0xDEADBEEFu, 0u}) {
    std::optional<std::string> name = "stale";
    EXPECT_THROW(TDCSoftwareModule::create(link(), 0, *backend, nullptr,
                                           node(tid, versionWord(3, 0, 0), 0), name),
                 unknown_typeid)
        << std::hex << tid;
    EXPECT_FALSE(name.has_value());
  }
}

}  // namespace
