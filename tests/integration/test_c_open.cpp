// The C interface's open by address: a served instrument through a server in this process, the
// virtual instrument by preset, and refusals with their status codes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/servedsim.h"
#include "provider.h"
#include "remote/remote.h"
#include "tdc_c.h"

namespace {

// A virtual instrument of the current preset that only a server in this process reaches.
struct Served : testsupport::ServedSim {
  Served() : ServedSim("current") {}
};

std::string serialOf(const tdc_backend* backend) {
  char serial[64] = {};
  EXPECT_EQ(tdc_backend_serial(backend, serial, sizeof serial, nullptr), TDC_OK)
      << tdc_last_error();
  return serial;
}

TEST(COpen, OpensAServedInstrumentByAddress) {
  Served served;
  const std::string address = served.server->endpoint() + "/VTDC-0001";
  tdc_backend* backend = nullptr;
  ASSERT_EQ(tdc_open(address.c_str(), nullptr, 1000, &backend), TDC_OK) << tdc_last_error();
  EXPECT_EQ(serialOf(backend), "VTDC-0001");
  tdc_module* tdc = nullptr;
  ASSERT_EQ(tdc_backend_find_module(backend, TDC_MODULE_TDC, 0, &tdc), TDC_OK);
  unsigned channels = 0;
  EXPECT_EQ(tdc_tdc_channel_count(tdc, &channels), TDC_OK) << tdc_last_error();
  EXPECT_EQ(channels, 8u);

  // Closed: the module handle is refused, and the backend is one without an instrument.
  ASSERT_EQ(tdc_backend_close(backend), TDC_OK);
  EXPECT_EQ(tdc_tdc_channel_count(tdc, &channels), TDC_ERR_INVALID_HANDLE);
  EXPECT_STREQ(tdc_last_error(), "invalid or closed module handle");
  char serial[64];
  EXPECT_EQ(tdc_backend_serial(backend, serial, sizeof serial, nullptr), TDC_ERR_STATE);
  tdc_backend_destroy(backend);
}

TEST(COpen, OpensAVirtualInstrumentByPreset) {
  tdc_backend* backend = nullptr;
  ASSERT_EQ(tdc_open("sim:lifetime", nullptr, 0, &backend), TDC_OK) << tdc_last_error();
  EXPECT_EQ(serialOf(backend), "VTDC-0002");
  unsigned count = 0;
  EXPECT_EQ(tdc_backend_module_count(backend, TDC_MODULE_CHANNEL, &count), TDC_OK);
  EXPECT_GT(count, 1u);
  tdc_backend_destroy(backend);
}

TEST(COpen, RefusalsHaveTheirStatusAndText) {
  Served served;
  const std::string endpoint = served.server->endpoint();
  struct Case {
    std::string address;
    int timeout;
    tdc_status status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"sim:lifetme", 1000, TDC_ERR_INVALID_ARGUMENT,
       "unknown preset 'lifetme'; presets: current, legacy, lifetime"},
      {endpoint + "/NOPE", 1000, TDC_ERR_NOT_FOUND,
       "no instrument with serial number 'NOPE' at " + endpoint},
      {"tcp://127.0.0.1", 1000, TDC_ERR_INVALID_ARGUMENT, "address 'tcp://127.0.0.1': expected"},
      {"usb:1", 1000, TDC_ERR_STATE, "this program has no address scheme 'usb'"},
      {"sim:current", -1, TDC_ERR_INVALID_ARGUMENT, "negative time-out"},
  };
  for (const auto& c : cases) {
    tdc_backend* backend = reinterpret_cast<tdc_backend*>(1);
    EXPECT_EQ(tdc_open(c.address.c_str(), nullptr, c.timeout, &backend), c.status) << c.address;
    EXPECT_NE(std::string(tdc_last_error()).find(c.text), std::string::npos)
        << c.address << ": " << tdc_last_error();
    EXPECT_EQ(backend, nullptr) << c.address;
  }
  EXPECT_EQ(tdc_open("sim:current", nullptr, 1000, nullptr), TDC_ERR_INVALID_ARGUMENT);
}

}  // namespace
