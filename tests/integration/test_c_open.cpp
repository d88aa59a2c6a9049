// The C interface's open by address: a served instrument through a server in this process, the
// virtual instrument by preset, and refusals with their status codes.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/servedsim.h"
#include "description.h"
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
  EXPECT_STREQ(tdc_last_error(), "the instrument is closed");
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

// The ways a C program opens an instrument: a virtual instrument by its address ("sim:..."),
// or one it installed (tdc_sim_install) by its serial number through tdc_open or a backend of
// its own (tdc_backend_open).
enum class Way { scheme, address, serial };

// An instrument opened one way; gone() makes it disconnect under the open backend.
struct Opened {
  Opened(Way way, const std::string& presetOrFile) : way(way) {
    if (way == Way::scheme) {
      EXPECT_EQ(tdc_open(("sim:" + presetOrFile).c_str(), nullptr, 0, &backend), TDC_OK)
          << tdc_last_error();
      return;
    }
    EXPECT_EQ(tdc_sim_install(presetOrFile.c_str(), 0, &sim), TDC_OK) << tdc_last_error();
    char serial[64] = {};
    EXPECT_EQ(tdc_sim_serial(sim, serial, sizeof serial, nullptr), TDC_OK);
    if (way == Way::address) {
      EXPECT_EQ(tdc_open(serial, nullptr, 0, &backend), TDC_OK) << tdc_last_error();
    } else {
      EXPECT_EQ(tdc_backend_create(&backend), TDC_OK);
      EXPECT_EQ(tdc_backend_open(backend, serial, 1000), TDC_OK) << tdc_last_error();
    }
  }
  ~Opened() {
    tdc_backend_destroy(backend);
    tdc_sim_destroy(sim);
  }
  // The instrument goes away under the open backend (not for Way::scheme: that virtual
  // instrument lives inside the C library).
  void gone() {
    tdc_sim_destroy(sim);
    sim = nullptr;
  }
  tdc_module* find(tdc_module_kind kind, unsigned index = 0) const {
    tdc_module* m = nullptr;
    EXPECT_EQ(tdc_backend_find_module(backend, kind, index, &m), TDC_OK) << tdc_last_error();
    return m;
  }

  Way way;
  tdc_sim* sim = nullptr;
  tdc_backend* backend = nullptr;
};

const char* nameOf(Way way) {
  switch (way) {
    case Way::scheme:
      return "tdc_open sim:";
    case Way::address:
      return "tdc_open";
    case Way::serial:
      break;
  }
  return "tdc_backend_open";
}

// A description file of the current preset whose first counter can't be read: it fails to load.
struct BrokenCounterFile {
  BrokenCounterFile() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tdc_c_modules_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "broken_counter.json").string();
    std::string json = tdcsim::presetJson("current");
    json.insert(json.find('{') + 1,
                R"("faults": {"bus_errors": [{"first": "0x20000", "last": "0x20FFF",
                    "error": "slverr"}]},)");
    std::ofstream(path) << json;
  }
  ~BrokenCounterFile() { std::filesystem::remove_all(std::filesystem::path(path).parent_path()); }
  std::string path;
};

TEST(CModules, AModuleThatFailedToLoadIsReportedWithItsLoadErrorNotReplaced) {
  const BrokenCounterFile file;
  for (const Way way : {Way::scheme, Way::address, Way::serial}) {
    SCOPED_TRACE(nameOf(way));
    Opened opened(way, file.path);
    struct Case {
      tdc_module_kind kind;
      unsigned index;
      tdc_status status;
      std::string text;  // the start of the error text, empty when found
    };
    const Case cases[] = {
        {TDC_MODULE_COUNTER, 0, TDC_ERR_DEVICE, "TDC Counter module #0 failed to load: "},
        {TDC_MODULE_COUNTER, 1, TDC_OK, ""},
        {TDC_MODULE_COUNTER, 2, TDC_ERR_NOT_FOUND,
         "the instrument has no TDC Counter module #2 (it has 1)"},
        {TDC_MODULE_TTM, 0, TDC_OK, ""},
    };
    for (const auto& c : cases) {
      tdc_module* m = nullptr;
      EXPECT_EQ(tdc_backend_find_module(opened.backend, c.kind, c.index, &m), c.status)
          << c.kind << " #" << c.index << ": " << tdc_last_error();
      EXPECT_EQ(std::string(tdc_last_error()).rfind(c.text, 0), 0u)
          << c.kind << " #" << c.index << ": " << tdc_last_error();
      EXPECT_EQ(m != nullptr, c.status == TDC_OK);
    }
    // The counter that loaded is the second one of the instrument.
    uint32_t address = 0;
    ASSERT_EQ(tdc_module_address(opened.find(TDC_MODULE_COUNTER, 1), &address), TDC_OK);
    EXPECT_NE(address & 0xFFFFF000u, 0x20000u);
  }
}

// Calls of module handles of several kinds, with whether each still works once the instrument
// went away (what the library keeps, clearing a callback); the others, a stop that has to reach
// the instrument included, give the instrument layer's error.
struct ModuleCall {
  const char* what;
  tdc_module_kind kind;
  bool worksWhenGone;
  std::function<tdc_status(tdc_module*)> call;
};

std::vector<ModuleCall> moduleCalls() {
  return {
      {"channel count", TDC_MODULE_TDC, false,
       [](tdc_module* m) {
         unsigned n = 0;
         return tdc_tdc_channel_count(m, &n);
       }},
      {"channel edge", TDC_MODULE_CHANNEL, false,
       [](tdc_module* m) {
         tdc_edge e = TDC_EDGE_NONE;
         return tdc_channel_get_edge(m, &e);
       }},
      {"integration time", TDC_MODULE_COUNTER, false,
       [](tdc_module* m) { return tdc_counter_set_integration_time(m, 0.01, nullptr); }},
      {"histogram start", TDC_MODULE_HISTOGRAMMER, false,
       [](tdc_module* m) { return tdc_histogram_start(m, 0.01, 1); }},
      {"threshold", TDC_MODULE_THRESHOLD, false,
       [](tdc_module* m) {
         double v = 0;
         return tdc_threshold_get(m, 1, &v);
       }},
      {"tag counts", TDC_MODULE_TTM, true,
       [](tdc_module* m) { return tdc_ttm_counts(m, nullptr, nullptr); }},
      {"histogram running", TDC_MODULE_HISTOGRAMMER, true,
       [](tdc_module* m) {
         int running = 0;
         return tdc_histogram_is_running(m, &running);
       }},
      {"histogram stop", TDC_MODULE_HISTOGRAMMER, false,
       [](tdc_module* m) { return tdc_histogram_stop(m); }},
      {"clear counter callback", TDC_MODULE_COUNTER, true,
       [](tdc_module* m) { return tdc_counter_set_callback(m, nullptr, nullptr); }},
      {"kind", TDC_MODULE_CHANNEL, true,
       [](tdc_module* m) {
         tdc_module_kind k = TDC_MODULE_OTHER;
         return tdc_module_kind_of(m, &k);
       }},
  };
}

TEST(CModules, AModuleHandleAfterCloseOrADisconnectGivesTheInstrumentsError) {
  const auto calls = moduleCalls();
  for (const Way way : {Way::address, Way::serial}) {
    SCOPED_TRACE(nameOf(way));
    for (const bool disconnect : {true, false}) {
      Opened opened(way, "current");
      std::vector<tdc_module*> handles;
      for (const auto& c : calls) handles.push_back(opened.find(c.kind));
      if (disconnect) {
        opened.gone();
      } else {
        ASSERT_EQ(tdc_backend_close(opened.backend), TDC_OK);
      }
      for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i];
        const tdc_status got = c.call(handles[i]);
        const std::string text = tdc_last_error();
        if (!disconnect) {
          EXPECT_EQ(got, TDC_ERR_INVALID_HANDLE) << c.what << ": " << text;
          EXPECT_EQ(text, "the instrument is closed") << c.what;
        } else if (c.worksWhenGone) {
          EXPECT_EQ(got, TDC_OK) << c.what << ": " << text;
        } else {
          EXPECT_EQ(got, TDC_ERR_DEVICE) << c.what << ": " << text;
          EXPECT_EQ(text, "the instrument was disconnected") << c.what;
        }
      }
      if (!disconnect) continue;
      // Closed after the disconnect: closed wins, also for what worked while it was gone.
      ASSERT_EQ(tdc_backend_close(opened.backend), TDC_OK);
      for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].call(handles[i]), TDC_ERR_INVALID_HANDLE) << calls[i].what;
        EXPECT_STREQ(tdc_last_error(), "the instrument is closed") << calls[i].what;
      }
      // Destroyed: the handles are unknown numbers.
      tdc_backend_destroy(opened.backend);
      opened.backend = nullptr;
      EXPECT_EQ(calls[0].call(handles[0]), TDC_ERR_INVALID_HANDLE);
      EXPECT_STREQ(tdc_last_error(), "invalid or destroyed module handle");
    }
  }
}

}  // namespace
