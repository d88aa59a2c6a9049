// The instrument facade on the virtual instrument: opening by every kind of address (a served
// instrument through a server in this process), refusals that say what was wrong, and module
// references after close and after the instrument went away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "../support/classified.h"
#include "../support/servedsim.h"
#include "instrument.h"
#include "modules/tdcchannel.h"
#include "modules/virtual/tdcmodule.h"
#include "provider.h"
#include "remote/remote.h"

namespace {

using tdc::Condition;
using ::testing::HasSubstr;

// Registers the sim and tcp address schemes once for the suite, so open can resolve both kinds of
// address.
class Addresses : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tdcsim::registerAddressScheme();
    hwlink_remote::registerAddressScheme();
  }
};

// A virtual instrument of the lifetime preset that only a server in this process reaches.
struct Served : testsupport::ServedSim {
  Served() : ServedSim("lifetime") {}
};

TEST_F(Addresses, OpensEveryScheme) {
  Served served;
  const std::string endpoint = served.server->endpoint();
  struct Case {
    std::string address;
    std::string scheme;
    std::string serial;
  };
  // "sim:" with no preset opens the same serial as "sim:current". The endpoint reaches the served
  // instrument both with and without its serial.
  const std::vector<Case> cases = {
      {"sim:current", "sim", "VTDC-0001"},
      {"sim:", "sim", "VTDC-0001"},
      {"sim:lifetime", "sim", served.serial()},
      {endpoint + "/" + served.serial(), "tcp", served.serial()},
      {endpoint, "tcp", served.serial()},
  };
  for (const auto& c : cases) {
    auto inst = tdc::Instrument::open(c.address);
    EXPECT_EQ(inst.scheme(), c.scheme) << c.address;
    EXPECT_EQ(inst.serial(), c.serial) << c.address;
    // Each opening must also give working module references: a TDC with more than one channel, and
    // channel 1 reporting index 1.
    auto tdc = inst.module<TDCModule>();
    EXPECT_GT(tdc->ch_num, 1u) << c.address;
    EXPECT_EQ(inst.module<TDCChannel>(1)->getIndex(), 1u) << c.address;
  }
}

TEST_F(Addresses, RefusalsSayWhatWasWrong) {
  Served served;
  const std::string endpoint = served.server->endpoint();
  const std::string folder =
      (std::filesystem::temp_directory_path() / "tdc_facade_no_keys").string();
  // Points keys at a path that does not exist, so opening the served endpoint fails on the keys.
  tdc::OpenOptions keys;
  keys.keys = folder + "/missing";
  struct Case {
    std::string address;
    tdc::OpenOptions options;
    Condition condition;
    std::string message;
  };
  // The missing JSON file and the keys case end in details that vary, so only their prefixes are
  // matched, through HasSubstr.
  const std::vector<Case> cases = {
      {"sim:lifetme",
       {},
       Condition::invalid_argument,
       "unknown preset 'lifetme'; presets: current, legacy, lifetime"},
      {"sim:" + folder + "/none.json",
       {},
       Condition::invalid_argument,
       "virtual instrument '" + folder + "/none.json': "},
      {"tcp://127.0.0.1",
       {},
       Condition::invalid_argument,
       "address 'tcp://127.0.0.1': expected tcp://HOST:PORT or tcp://HOST:PORT/SERIAL"},
      {endpoint + "/NOPE",
       {},
       Condition::not_found,
       "no instrument with serial number 'NOPE' at " + endpoint},
      {endpoint, keys, Condition::invalid_argument, "keys: "},
  };
  for (const auto& c : cases) {
    // failureOf runs the opening and captures the refusal's condition and message for comparison.
    const auto got = failureOf([&] { tdc::Instrument::open(c.address, c.options); });
    EXPECT_EQ(got.condition, c.condition) << c.address << ": " << got.message;
    EXPECT_THAT(got.message, HasSubstr(c.message)) << c.address;
  }
}

TEST_F(Addresses, NoServerAtTheEndpoint) {
  // Nothing listens on port 1: the listing waits out its request time-out.
  const auto got = failureOf([] { tdc::Instrument::open("tcp://127.0.0.1:1"); });
  EXPECT_EQ(got.condition, Condition::not_found);
  // The whole message is fixed here, not just a prefix.
  EXPECT_EQ(got.message, "no instrument at tcp://127.0.0.1:1: no server answered");
}

TEST_F(Addresses, ASecondVirtualInstrumentOfOneDescriptionGetsItsOwnSerialNumber) {
  auto first = tdc::Instrument::open("sim:current");
  auto second = tdc::Instrument::open("sim:current");
  EXPECT_EQ(first.serial(), "VTDC-0001");
  // A second opening of one description gets its serial suffixed with "-2". Closing it removes it
  // from what reachedInstrument can find, while the first stays open.
  EXPECT_EQ(second.serial(), "VTDC-0001-2");
  EXPECT_NE(tdcsim::reachedInstrument("VTDC-0001-2"), nullptr);
  second.close();
  EXPECT_EQ(tdcsim::reachedInstrument("VTDC-0001-2"), nullptr);
}

TEST_F(Addresses, ListShowsOpenInstrumentsAndThePresets) {
  auto inst = tdc::Instrument::open("sim:legacy");
  std::vector<std::string> addresses;
  for (const auto& l : tdc::Instrument::list()) addresses.push_back(l.address);
  // The listing names open instruments by serial and offers the presets as sim addresses, so an
  // open legacy instrument and both presets must appear.
  EXPECT_THAT(addresses, ::testing::IsSupersetOf({inst.serial(), std::string("sim:current"),
                                                  std::string("sim:legacy")}));
}

TEST_F(Addresses, ATimeScaleIsTheVirtualInstruments) {
  tdc::OpenOptions options;
  options.timeScale = 0.5;
  auto inst = tdc::Instrument::open("sim:current", options);
  const auto sim = tdcsim::reachedInstrument(inst.serial());
  ASSERT_NE(sim, nullptr);
  // The timeScale option ends up in the virtual instrument's own description.
  EXPECT_EQ(sim->description().time_scale, 0.5);
}

TEST_F(Addresses, ReferencesRefuseAfterCloseAndAfterADisconnect) {
  // Closed: the virtual instrument is gone with its installation, the reference refuses.
  std::optional<tdc::ModuleRef<TDCChannel>> kept;
  {
    auto inst = tdc::Instrument::open("sim:current");
    // `kept` outlives the instrument opened in this scope, so its next use comes after the close.
    kept = inst.module<TDCChannel>(2);
  }
  const auto closed = failureOf([&] { (*kept)->getIndex(); });
  EXPECT_EQ(closed.condition, Condition::state);
  EXPECT_EQ(closed.message, "the instrument is closed");

  // Gone: the virtual instrument disconnects under an open instrument.
  std::promise<void> told;
  tdc::OpenOptions options;
  // The callback fulfils the promise, letting the test wait until the disconnect has been
  // delivered before it uses the channel.
  options.onDisconnect = [&told] { told.set_value(); };
  auto inst = tdc::Instrument::open("sim:current", options);
  auto channel = inst.module<TDCChannel>(2);
  tdcsim::reachedInstrument(inst.serial())->disconnect();
  ASSERT_EQ(told.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The reference was taken while the instrument was live. After the disconnect it refuses with a
  // different condition than after a close.
  const auto gone = failureOf([&] { channel->getIndex(); });
  EXPECT_EQ(gone.condition, Condition::disconnected);
  EXPECT_EQ(gone.message, "the instrument was disconnected");
}

}  // namespace
