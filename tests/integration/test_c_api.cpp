// The C interface end to end on the virtual instrument: handles and error codes, callbacks, a
// counting run, a histogram, thresholds and time tags to a callback and to files. The test links
// only libtdc_c, as a C program would.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../support/bitfile.h"
#include "tdc_c.h"
#include "tdc_c_measure.h"

// Defined in a C source file. CompilesAsC expects it to return TDC_ERR_INVALID_HANDLE.
extern "C" int tdc_c_header_check(void);  // c_api_check.c: the header compiles as C

namespace {

class CApi : public ::testing::Test {
 protected:
  // The simulated instrument is installed first and its serial read back, because tdc_backend_open
  // finds the instrument by that serial. The nullptr means the needed length is not wanted.
  void SetUp() override {
    ASSERT_EQ(tdc_sim_install("current", 1.0, &sim), TDC_OK) << tdc_last_error();
    char serial[64];
    ASSERT_EQ(tdc_sim_serial(sim, serial, sizeof serial, nullptr), TDC_OK);
    ASSERT_EQ(tdc_backend_create(&backend), TDC_OK);
    ASSERT_EQ(tdc_backend_open(backend, serial, 1000), TDC_OK) << tdc_last_error();
  }
  // The backend is destroyed before the simulated instrument it is connected to.
  // ReadsFailOnceTheInstrumentIsGone destroys sim itself and sets the member to nullptr.
  void TearDown() override {
    tdc_backend_destroy(backend);
    tdc_sim_destroy(sim);
  }
  // Uses EXPECT rather than ASSERT, so a failed lookup returns nullptr and the test goes on. Later
  // calls then report that handle as invalid, as the null module case of
  // BadHandlesAndArgumentsGiveCodesAndText shows.
  tdc_module* find(tdc_module_kind kind, unsigned index = 0) {
    tdc_module* m = nullptr;
    EXPECT_EQ(tdc_backend_find_module(backend, kind, index, &m), TDC_OK) << tdc_last_error();
    return m;
  }

  tdc_sim* sim = nullptr;
  tdc_backend* backend = nullptr;
};

// Waits for a callback to report `wanted` events (no sleeping: a condition variable).
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  // onCounts replaces this with each block; onTags appends to tags. Both are guarded by mutex.
  std::vector<std::uint32_t> counts;
  std::vector<tdc_timetag> tags;
  int calls = 0;
  // onCounts returns this. A non-zero value makes the library drop the callback, as
  // FailingCallbackIsUnregisteredAndReported shows.
  int returnValue = 0;

  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    // pred runs under the lock after every notify. The result is false if it still fails after ten
    // seconds, which the callers turn into test failures.
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  }
};

// Called on the library's thread. The double argument is unused. Notifying under the lock keeps a
// waiter from missing the update.
int onCounts(void* user, double, const uint32_t* counts, size_t n) {
  auto* w = static_cast<Waiter*>(user);
  std::lock_guard<std::mutex> lock(w->mutex);
  w->counts.assign(counts, counts + n);
  ++w->calls;
  w->cv.notify_all();
  return w->returnValue;
}

int onTags(void* user, const tdc_timetag* tags, size_t n) {
  auto* w = static_cast<Waiter*>(user);
  std::lock_guard<std::mutex> lock(w->mutex);
  w->tags.insert(w->tags.end(), tags, tags + n);
  ++w->calls;
  w->cv.notify_all();
  return 0;
}

}  // namespace

TEST(CApiHeader, CompilesAsC) {
  EXPECT_EQ(tdc_c_header_check(), TDC_ERR_INVALID_HANDLE);
}

// Each case makes one call, then checks both its status and a substring of the thread's error
// text. Handles come in four kinds: null, already destroyed, forged from a stack address, and
// valid on a backend that is not open.
TEST(CApiErrors, BadHandlesAndArgumentsGiveCodesAndText) {
  tdc_backend* backend = nullptr;
  ASSERT_EQ(tdc_backend_create(&backend), TDC_OK);
  tdc_backend* destroyed = nullptr;
  ASSERT_EQ(tdc_backend_create(&destroyed), TDC_OK);
  tdc_backend_destroy(destroyed);
  int stackObject = 0;
  // Points at an ordinary int, so the library's handle check must refuse it without trusting its
  // contents.
  auto* forged = reinterpret_cast<tdc_module*>(&stackObject);
  unsigned count = 0;
  double value = 0;
  tdc_module* m = nullptr;
  struct Case {
    const char* what;
    std::function<tdc_status()> call;
    tdc_status expected;
    const char* text;  // in the thread's error text right after the call
  };
  const Case cases[] = {
      {"null backend", [] { return tdc_backend_close(nullptr); }, TDC_ERR_INVALID_HANDLE,
       "backend handle"},
      {"destroyed backend", [&] { return tdc_backend_close(destroyed); }, TDC_ERR_INVALID_HANDLE,
       "backend handle"},
      {"forged module", [&] { return tdc_counter_channel_count(forged, &count); },
       TDC_ERR_INVALID_HANDLE, "module handle"},
      {"null module", [&] { return tdc_tdc_lsb(nullptr, &value); }, TDC_ERR_INVALID_HANDLE,
       "module handle"},
      {"not open", [&] { return tdc_backend_find_module(backend, TDC_MODULE_TDC, 0, &m); },
       TDC_ERR_STATE, "no instrument is open"},
      {"log level", [] { return tdc_set_log_level(9, nullptr); }, TDC_ERR_INVALID_ARGUMENT,
       "not 0 to 6"},
      {"null output", [] { return tdc_get_log_level(nullptr); }, TDC_ERR_INVALID_ARGUMENT,
       "level is null"},
      {"unknown preset",
       [] {
         tdc_sim* s = nullptr;
         return tdc_sim_install("no-such-preset", 0, &s);
       },
       TDC_ERR_INVALID_ARGUMENT, "no-such-preset"},
      {"misspelt preset",
       [] {
         tdc_sim* s = nullptr;
         return tdc_sim_install("antibunchin", 0, &s);
       },
       TDC_ERR_INVALID_ARGUMENT,
       "unknown preset 'antibunchin'; presets: current, legacy, lifetime, antibunching"},
      {"unknown serial", [&] { return tdc_backend_open(backend, "NO-SUCH-SERIAL", 100); },
       TDC_ERR_NOT_FOUND, "NO-SUCH-SERIAL"},
  };
  for (const auto& c : cases) {
    // tdc_last_error is read after c.call(), so it holds that call's text.
    EXPECT_EQ(c.call(), c.expected) << c.what << ": " << tdc_last_error();
    EXPECT_NE(std::string(tdc_last_error()).find(c.text), std::string::npos)
        << c.what << ": " << tdc_last_error();
  }
  // A call that succeeds clears the text.
  EXPECT_EQ(tdc_backend_close(backend), TDC_OK);
  EXPECT_STREQ(tdc_last_error(), "");
  tdc_backend_destroy(backend);
  // A second destroy of the same handle must be refused quietly, like the nullptr after it.
  tdc_backend_destroy(backend);  // twice: ignored
  tdc_backend_destroy(nullptr);
}

TEST_F(CApi, ModulesByKindAndWrongKind) {
  unsigned counters = 0;
  ASSERT_EQ(tdc_backend_module_count(backend, TDC_MODULE_COUNTER, &counters), TDC_OK);
  // The current preset has two counter modules.
  EXPECT_EQ(counters, 2u);
  tdc_module* tdc = find(TDC_MODULE_TDC);
  tdc_module* counter = find(TDC_MODULE_COUNTER);
  char name[32];
  size_t needed = 0;
  // With room for only 2 chars the call fails and reports the full length needed. The last EXPECT
  // shows that length includes the terminating NUL.
  EXPECT_EQ(tdc_module_name(counter, name, 2, &needed), TDC_ERR_BUFFER_TOO_SMALL);
  EXPECT_GT(needed, 2u);
  ASSERT_LE(needed, sizeof name);
  EXPECT_EQ(tdc_module_name(counter, name, needed, nullptr), TDC_OK);
  EXPECT_EQ(std::string(name).size() + 1, needed);

  unsigned channels = 0;
  // A TDC module's handle passed to a counter call is a wrong kind, not an invalid handle.
  EXPECT_EQ(tdc_counter_channel_count(tdc, &channels), TDC_ERR_WRONG_KIND);
  EXPECT_NE(std::string(tdc_last_error()).find("not a counter module"), std::string::npos);
  tdc_module* missing = nullptr;
  // Index 5 does not exist among the counters; the output handle is left null.
  EXPECT_EQ(tdc_backend_find_module(backend, TDC_MODULE_COUNTER, 5, &missing), TDC_ERR_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);

  // Closing invalidates the module handles.
  ASSERT_EQ(tdc_backend_close(backend), TDC_OK);
  // After tdc_backend_close the earlier counter handle is invalid, not just stale.
  EXPECT_EQ(tdc_counter_channel_count(counter, &channels), TDC_ERR_INVALID_HANDLE);
}

TEST_F(CApi, ChannelPropertiesAndVirtualDelay) {
  tdc_module* tdc = find(TDC_MODULE_TDC);
  tdc_module* ch = nullptr;
  ASSERT_EQ(tdc_tdc_channel(tdc, 3, &ch), TDC_OK);
  unsigned index = 0;
  ASSERT_EQ(tdc_channel_index(ch, &index), TDC_OK);
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(tdc_tdc_channel(tdc, 99, &ch), TDC_ERR_NOT_FOUND);
  // ch is fetched again, so later calls do not depend on what the refused lookup of channel 99
  // left in it.
  ASSERT_EQ(tdc_tdc_channel(tdc, 3, &ch), TDC_OK);

  double lsb = 0, applied = 0, back = 0;
  ASSERT_EQ(tdc_tdc_lsb(tdc, &lsb), TDC_OK);
  // Virtual delay is switched on for the TDC before a channel's delay is set.
  ASSERT_EQ(tdc_tdc_set_virtual_delay_enable(tdc, 1), TDC_OK);
  ASSERT_EQ(tdc_channel_set_virtual_delay(ch, 1e-9, &applied), TDC_OK) << tdc_last_error();
  // applied is the delay actually used, which may differ from the request by up to one LSB.
  EXPECT_NEAR(applied, 1e-9, lsb);
  ASSERT_EQ(tdc_channel_get_virtual_delay(ch, &back), TDC_OK);
  EXPECT_DOUBLE_EQ(back, applied);

  // A delay goes to the nearest step of the LSB.
  ASSERT_EQ(tdc_channel_set_virtual_delay(ch, 5.7 * lsb, &applied), TDC_OK) << tdc_last_error();
  // 5.7 LSB rounds to the nearest step, 6 LSB; the tolerance only absorbs floating-point error.
  EXPECT_NEAR(applied, 6 * lsb, 1e-6 * lsb);

  // A library exception becomes a code and its text (a delay far out of range), with the range.
  EXPECT_EQ(tdc_channel_set_virtual_delay(ch, 1.0, &applied), TDC_ERR_INVALID_ARGUMENT);
  // rfind with position 0 only matches at the start, so this checks that the message begins with
  // the prefix.
  EXPECT_EQ(
      std::string(tdc_last_error()).rfind("Requested delay exceed the maximum: 1 s is outside ", 0),
      0u)
      << tdc_last_error();

  uint32_t divider = 0;
  ASSERT_EQ(tdc_channel_get_property(ch, 2 /* IL_DIVIDER */, 0, &divider), TDC_OK);
  // An unknown property number is an invalid argument.
  EXPECT_EQ(tdc_channel_get_property(ch, 99, 0, &divider), TDC_ERR_INVALID_ARGUMENT);
}

// The legacy preset's TDC has no virtual delay. Both the channel call and the module-wide enable
// are refused with the same text.
TEST(CApiLegacy, ATdcWithoutVirtualDelayRefusesItAsAnInvalidArgument) {
  tdc_sim* sim = nullptr;
  ASSERT_EQ(tdc_sim_install("legacy", 1.0, &sim), TDC_OK) << tdc_last_error();
  char serial[64];
  ASSERT_EQ(tdc_sim_serial(sim, serial, sizeof serial, nullptr), TDC_OK);
  tdc_backend* backend = nullptr;
  ASSERT_EQ(tdc_backend_create(&backend), TDC_OK);
  ASSERT_EQ(tdc_backend_open(backend, serial, 1000), TDC_OK) << tdc_last_error();
  tdc_module* tdc = nullptr;
  tdc_module* ch = nullptr;
  ASSERT_EQ(tdc_backend_find_module(backend, TDC_MODULE_TDC, 0, &tdc), TDC_OK);
  ASSERT_EQ(tdc_tdc_channel(tdc, 1, &ch), TDC_OK);
  double applied = -1;
  EXPECT_EQ(tdc_channel_set_virtual_delay(ch, 1e-9, &applied), TDC_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(tdc_last_error(), "Virtual delay not implemented");
  // A refused call must leave the output argument as it was, still -1.
  EXPECT_EQ(applied, -1);  // untouched
  EXPECT_EQ(tdc_tdc_set_virtual_delay_enable(tdc, 1), TDC_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(tdc_last_error(), "Virtual delay not implemented");
  tdc_backend_destroy(backend);
  tdc_sim_destroy(sim);
}

TEST_F(CApi, CountsByPollAndCallback) {
  tdc_module* counter = find(TDC_MODULE_COUNTER);
  double applied = 0;
  // applied is the integration time actually used, close to the 0.02 s asked for; a negative time
  // is refused.
  ASSERT_EQ(tdc_counter_set_integration_time(counter, 0.02, &applied), TDC_OK) << tdc_last_error();
  EXPECT_NEAR(applied, 0.02, 1e-6);
  EXPECT_EQ(tdc_counter_set_integration_time(counter, -1, nullptr), TDC_ERR_INVALID_ARGUMENT);

  Waiter w;
  // The callback is set before auto-push is enabled, so the first pushed block reaches it.
  ASSERT_EQ(tdc_counter_set_callback(counter, onCounts, &w), TDC_OK);
  ASSERT_EQ(tdc_counter_set_auto_push(counter, 1), TDC_OK);
  // Two blocks: the second covers a whole integration. Channel 1 sees 100 kHz.
  ASSERT_TRUE(w.waitFor([&] { return w.calls >= 2; }));
  // Clearing the callback before reading w lets the counts be checked while no further block can
  // change them.
  ASSERT_EQ(tdc_counter_set_callback(counter, nullptr, nullptr), TDC_OK);
  const int callsAtClear = w.calls;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    ASSERT_EQ(w.counts.size(), 8u);
    // At 100 kHz over 0.02 s, channel 1 should count 2000, and 20 % (400 counts) either way is
    // accepted.
    EXPECT_NEAR(w.counts[1], 100000 * 0.02, 100000 * 0.02 * 0.2);
  }
  ASSERT_EQ(tdc_counter_set_auto_push(counter, 0), TDC_OK);
  std::vector<uint32_t> polled(2);
  size_t n = 0;
  double integration = 0;
  // A buffer of 2 is too small for the 8 channels. The call fails and sets n to 8, which is then
  // used to size the next read.
  EXPECT_EQ(tdc_counter_read(counter, polled.data(), polled.size(), &n, &integration),
            TDC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 8u);
  polled.resize(n);
  ASSERT_EQ(tdc_counter_read(counter, polled.data(), polled.size(), &n, &integration), TDC_OK);
  EXPECT_GT(polled[1], 0u);
  // Blocks may still arrive after auto-push is switched off, but none may reach the cleared
  // callback.
  EXPECT_EQ(w.calls, callsAtClear);  // cleared: never called again
}

TEST_F(CApi, FailingCallbackIsUnregisteredAndReported) {
  tdc_module* counter = find(TDC_MODULE_COUNTER);
  ASSERT_EQ(tdc_counter_set_integration_time(counter, 0.01, nullptr), TDC_OK);
  Waiter w;
  w.returnValue = 7;
  ASSERT_EQ(tdc_counter_set_callback(counter, onCounts, &w), TDC_OK);
  ASSERT_EQ(tdc_counter_set_auto_push(counter, 1), TDC_OK);
  ASSERT_TRUE(w.waitFor([&] { return w.calls >= 1; }));
  // Let more blocks arrive: the callback is not called again.
  ASSERT_EQ(tdc_counter_set_callback(counter, nullptr, nullptr), TDC_OK);
  EXPECT_EQ(w.calls, 1);
  // The callback's failure is kept on the module. It is reported once with its return value in the
  // thread's text, and the next query returns TDC_OK.
  EXPECT_EQ(tdc_module_callback_error(counter), TDC_ERR_CALLBACK);
  EXPECT_NE(std::string(tdc_last_error()).find("returned 7"), std::string::npos);
  EXPECT_EQ(tdc_module_callback_error(counter), TDC_OK);  // read once
  // Auto-push is switched off; the result is not checked.
  tdc_counter_set_auto_push(counter, 0);
}

TEST_F(CApi, HistogramHasItsPeak) {
  tdc_module* h = find(TDC_MODULE_HISTOGRAMMER);
  size_t bins = 0;
  // Channel 2 follows channel 1 by 5 ns in 30 % of the events.
  ASSERT_EQ(
      tdc_histogram_configure(h, 1, TDC_EDGE_RISING, 2, TDC_EDGE_RISING, 0, 100e-12, 10e-9, &bins),
      TDC_OK)
      << tdc_last_error();
  // bins is set by configure and sizes the buffer for acquire.
  ASSERT_GT(bins, 0u);
  double width = 0;
  ASSERT_EQ(tdc_histogram_bin_width(h, &width), TDC_OK);
  std::vector<uint64_t> data(bins);
  size_t n = 0;
  ASSERT_EQ(tdc_histogram_acquire(h, 0.1, 5000, data.data(), data.size(), &n), TDC_OK)
      << tdc_last_error();
  ASSERT_EQ(n, bins);
  size_t peak = 0;
  // Finds the first bin with the largest count.
  for (size_t i = 1; i < n; ++i)
    if (data[i] > data[peak]) peak = i;
  EXPECT_GT(data[peak], 0u);
  // The bin centre is (index + 0.5) times the width. For example, with 100 ps bins, bin 49 is
  // centred at 4.95 ns, within 0.3 ns of 5 ns.
  EXPECT_NEAR((static_cast<double>(peak) + 0.5) * width, 5e-9, 0.3e-9);

  // The SYNC channel can't be measured: the library's text arrives intact.
  EXPECT_EQ(
      tdc_histogram_configure(h, 1, TDC_EDGE_RISING, 0, TDC_EDGE_RISING, 0, -1, 10e-9, nullptr),
      TDC_ERR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(tdc_last_error()).find("Sync channel"), std::string::npos);
  // The output capacity of 1 is below the bin count, so the acquisition is refused.
  EXPECT_EQ(tdc_histogram_acquire(h, 0.1, 5000, data.data(), 1, &n), TDC_ERR_BUFFER_TOO_SMALL);
}

TEST_F(CApi, AHistogramStartWhileOneRunsIsAStateError) {
  tdc_module* h = find(TDC_MODULE_HISTOGRAMMER);
  ASSERT_EQ(tdc_histogram_configure(h, 1, TDC_EDGE_RISING, 2, TDC_EDGE_RISING, 0, 100e-12, 10e-9,
                                    nullptr),
            TDC_OK)
      << tdc_last_error();
  ASSERT_EQ(tdc_histogram_start(h, 0.01, 1000), TDC_OK) << tdc_last_error();
  // A second start while the first runs is a state error; the first run is not disturbed.
  EXPECT_EQ(tdc_histogram_start(h, 0.01, 1000), TDC_ERR_STATE);
  EXPECT_STREQ(tdc_last_error(), "Histogram already running");
  int running = 0;
  ASSERT_EQ(tdc_histogram_is_running(h, &running), TDC_OK);
  EXPECT_EQ(running, 1);  // the first acquisition goes on
  ASSERT_EQ(tdc_histogram_stop(h), TDC_OK) << tdc_last_error();
  ASSERT_EQ(tdc_histogram_start(h, 0.01, 1), TDC_OK) << tdc_last_error();  // stopped: accepted
  ASSERT_EQ(tdc_histogram_stop(h), TDC_OK) << tdc_last_error();
}

TEST_F(CApi, ThresholdsSetAndReadBack) {
  tdc_module* t = find(TDC_MODULE_THRESHOLD);
  unsigned channels = 0;
  ASSERT_EQ(tdc_threshold_channel_count(t, &channels), TDC_OK);
  ASSERT_GT(channels, 1u);
  ASSERT_EQ(tdc_threshold_set(t, 1, 0.2), TDC_OK) << tdc_last_error();
  double volts = 0;
  ASSERT_EQ(tdc_threshold_get(t, 1, &volts), TDC_OK);
  // The threshold goes through a DAC, so the readback is compared to within 10 mV.
  EXPECT_NEAR(volts, 0.2, 0.01);
  // Channel numbers must be below the count that tdc_threshold_channel_count reports.
  EXPECT_EQ(tdc_threshold_set(t, static_cast<uint16_t>(channels), 0.2), TDC_ERR_INVALID_ARGUMENT);
}

TEST_F(CApi, AThresholdOutsideTheRangeIsRefusedOrClampedOnRequest) {
  tdc_module* t = find(TDC_MODULE_THRESHOLD);
  double min = 0, max = 0;
  ASSERT_EQ(tdc_threshold_range(t, 1, &min, &max), TDC_OK);
  ASSERT_EQ(tdc_threshold_set(t, 1, 0.2), TDC_OK) << tdc_last_error();
  // One value above the range and one below; each must be refused and leave the 0.2 V already set.
  for (const double v : {max + 1.0, min - 1.0}) {
    EXPECT_EQ(tdc_threshold_set(t, 1, v), TDC_ERR_INVALID_ARGUMENT) << v;
    EXPECT_NE(std::string(tdc_last_error()).find("outside channel 1's range"), std::string::npos)
        << tdc_last_error();
    double volts = 0;
    ASSERT_EQ(tdc_threshold_get(t, 1, &volts), TDC_OK);
    EXPECT_NEAR(volts, 0.2, 0.01) << "a refused threshold left the channel alone";
  }
  double used = 0;
  ASSERT_EQ(tdc_threshold_set_clamped(t, 1, max + 1.0, &used), TDC_OK) << tdc_last_error();
  // The clamped setter stores the nearest limit and reports it in used; a value inside the range
  // is stored unchanged.
  EXPECT_DOUBLE_EQ(used, max);
  ASSERT_EQ(tdc_threshold_set_clamped(t, 1, 0.3, &used), TDC_OK) << tdc_last_error();
  EXPECT_DOUBLE_EQ(used, 0.3);
}

TEST_F(CApi, AThresholdSearchOnAnInputWithoutSignalSaysWhy) {
  tdc_module* t = find(TDC_MODULE_THRESHOLD);
  const uint16_t channel = 5;  // no signal on the virtual instrument's input 5
  tdc_threshold_result result{};
  // The search call itself succeeds; the failure for the channel is in result.status and the
  // reason is in the thread's error text.
  ASSERT_EQ(tdc_threshold_search(t, &channel, 1, &result), TDC_OK) << tdc_last_error();
  EXPECT_EQ(result.status, TDC_ERR_DEVICE);
  const std::string why = tdc_last_error();
  EXPECT_EQ(why.rfind("channel 5: no plateau found", 0), 0u) << why;
  EXPECT_NE(why.find("may carry no signal"), std::string::npos) << why;
}

TEST_F(CApi, TimeTagsToCallbackAndToFiles) {
  tdc_module* ttm = find(TDC_MODULE_TTM);
  const uint8_t channels[] = {1, 3};
  const tdc_edge edges[] = {TDC_EDGE_RISING, TDC_EDGE_FALLING};
  Waiter w;
  ASSERT_EQ(tdc_ttm_start_callback(ttm, channels, edges, 2, 0, onTags, &w), TDC_OK)
      << tdc_last_error();
  ASSERT_TRUE(w.waitFor([&] { return w.tags.size() >= 100; }));
  // The 5000 passed to stop is used as its timeout by every caller here.
  ASSERT_EQ(tdc_ttm_stop(ttm, 5000), TDC_OK) << tdc_last_error();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    bool sawOne = false, sawThree = false;
    for (const auto& t : w.tags) {
      // Channel 1 was asked for on rising edges and channel 3 on falling ones, so each tag's edge
      // must match its channel.
      ASSERT_TRUE(t.channel == 1 || t.channel == 3) << int(t.channel);
      EXPECT_EQ(t.edge, t.channel == 1 ? TDC_EDGE_RISING : TDC_EDGE_FALLING);
      sawOne |= t.channel == 1;
      sawThree |= t.channel == 3;
    }
    EXPECT_TRUE(sawOne && sawThree);
  }
  uint64_t captured = 0;
  ASSERT_EQ(tdc_ttm_counts(ttm, &captured, nullptr), TDC_OK);
  // The count of captured tags may exceed what the callback got before the wait ended, never fall
  // below it.
  EXPECT_GE(captured, w.tags.size());

  // The process id keeps the name apart from other runs. Any old file is removed first, because
  // starting on an existing file is refused, as shown further down.
  const auto file = std::filesystem::path(::testing::TempDir()) /
                    ("c_api_tags_" + std::to_string(::getpid()) + ".ttm");
  std::filesystem::remove(file);
  ASSERT_EQ(tdc_ttm_start_files(ttm, channels, edges, 2, 0, file.c_str(), TDC_TTM_BINARY, 1, 0, 0),
            TDC_OK)
      << tdc_last_error();
  // Records reach the file through the worker; wait for the capture count instead of sleeping.
  Waiter none;
  // tdc_ttm_counts updates c on each pass. The condition variable is never notified, so each pass
  // waits 5 ms, until at least 1000 tags were captured.
  for (uint64_t c = 0; c < 1000;) {
    ASSERT_EQ(tdc_ttm_counts(ttm, &c, nullptr), TDC_OK);
    std::unique_lock<std::mutex> lock(none.mutex);
    none.cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  uint32_t files = 0;
  uint64_t records = 0, unstored = 0;
  // The file statistics are only available after the recording has stopped; while it runs the call
  // is a state error.
  EXPECT_EQ(tdc_ttm_file_stats(ttm, &files, &records, &unstored), TDC_ERR_STATE);
  ASSERT_EQ(tdc_ttm_stop(ttm, 5000), TDC_OK) << tdc_last_error();
  ASSERT_EQ(tdc_ttm_file_stats(ttm, &files, &records, &unstored), TDC_OK);
  EXPECT_EQ(files, 1u);
  EXPECT_GT(records, 0u);
  EXPECT_EQ(unstored, 0u);
  // One file was written, and every record reached it.
  EXPECT_GT(std::filesystem::file_size(file), 80u);

  // The directory does not exist, so the file cannot be opened: an I/O error whose text names the
  // path and the message for ENOENT.
  EXPECT_EQ(
      tdc_ttm_start_files(ttm, channels, edges, 2, 0, "/nonexistent/x.csv", TDC_TTM_CSV, 1, 0, 0),
      TDC_ERR_IO);
  // The error names the file and the system's reason.
  EXPECT_NE(std::string(tdc_last_error())
                .find("/nonexistent/x.csv: " + std::generic_category().message(ENOENT)),
            std::string::npos)
      << tdc_last_error();
  // A name whose extension says another format than the one asked for makes no file.
  const struct {
    const char* ext;
    tdc_ttm_format format;
    const char* message;
  } contradicted[] = {
      {".h5", TDC_TTM_BINARY, "its extension .h5 is for Photon-HDF5 files, not binary"},
      {".csv", TDC_TTM_BINARY, "its extension .csv is for CSV files, not binary"},
      {".ttm", TDC_TTM_CSV, "its extension .ttm is for binary files, not CSV"},
  };
  // Each name is refused before any file is made, and its message names the extension and the
  // format the caller asked for.
  for (const auto& c : contradicted) {
    const auto named = std::filesystem::path(::testing::TempDir()) /
                       ("c_api_named_" + std::to_string(::getpid()) + c.ext);
    EXPECT_EQ(tdc_ttm_start_files(ttm, channels, edges, 2, 0, named.c_str(), c.format, 1, 0, 0),
              TDC_ERR_INVALID_ARGUMENT)
        << c.ext;
    EXPECT_NE(std::string(tdc_last_error()).find(c.message), std::string::npos) << tdc_last_error();
    EXPECT_FALSE(std::filesystem::exists(named)) << named;
  }
  // A file of an earlier recording is never replaced, whichever of the rotation's names it has;
  // nor is a pattern expanded that makes no file name.
  const auto before = std::filesystem::file_size(file);
  EXPECT_EQ(tdc_ttm_start_files(ttm, channels, edges, 2, 0, file.c_str(), TDC_TTM_BINARY, 1, 0, 0),
            TDC_ERR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(tdc_last_error()).find("exists"), std::string::npos) << tdc_last_error();
  // The name holds a {:03d} counter, so rotation index 1 makes _001.ttm. A copy already placed
  // under that name must block the start, even though it is not the first name.
  const auto rotated = std::filesystem::path(::testing::TempDir()) /
                       ("c_api_ser_" + std::to_string(::getpid()) + "_{:03d}.ttm");
  const auto second = std::filesystem::path(::testing::TempDir()) /
                      ("c_api_ser_" + std::to_string(::getpid()) + "_001.ttm");
  std::filesystem::copy_file(file, second, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(
      tdc_ttm_start_files(ttm, channels, edges, 2, 0, rotated.c_str(), TDC_TTM_BINARY, 3, 1000, 0),
      TDC_ERR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(tdc_last_error()).find("_001.ttm exists"), std::string::npos)
      << tdc_last_error();
  EXPECT_EQ(std::filesystem::file_size(second), before);
  std::filesystem::remove(second);
  // A pattern whose expansion cannot give a file name is refused before any expansion; the message
  // gives the limit.
  EXPECT_EQ(tdc_ttm_start_files(ttm, channels, edges, 2, 0, "x{:>1000000000}.ttm", TDC_TTM_BINARY,
                                3, 1000, 0),
            TDC_ERR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(tdc_last_error()).find("at most 20"), std::string::npos)
      << tdc_last_error();
  // A channel count of 0 is refused.
  EXPECT_EQ(tdc_ttm_start_callback(ttm, channels, edges, 0, 0, onTags, &w),
            TDC_ERR_INVALID_ARGUMENT);
  // An edge outside tdc_edge, as a C caller may pass it, is refused naming it (read as stored,
  // never loaded as an edge).
  tdc_edge bad[2];
  const int seven = 7;
  // The bytes of an int 7 are copied into the enum object with memcpy, so no conversion to
  // tdc_edge is performed here.
  std::memcpy(&bad[0], &edges[0], sizeof bad[0]);
  std::memcpy(&bad[1], &seven, sizeof bad[1]);
  EXPECT_EQ(tdc_ttm_start_callback(ttm, channels, bad, 2, 0, onTags, &w), TDC_ERR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(tdc_last_error()).find("edge 7 is not 0 to 3"), std::string::npos)
      << tdc_last_error();
}

// A correlation on the live stream of tags: the virtual instrument's pair 1 -> 2 is 5 ns apart;
// moved 3 ns earlier by a virtual channel, it peaks at 2 ns.
TEST_F(CApi, CorrelationOnTheLiveTimeTagStream) {
  tdc_module* ttm = find(TDC_MODULE_TTM);
  // Tags in the TDC's LSB (unit_fs 0 below).
  double lsb = 0;
  // Tags come in units of the TDC's LSB, so the stream is created with that LSB.
  ASSERT_EQ(tdc_tdc_lsb(find(TDC_MODULE_TDC), &lsb), TDC_OK);
  tdc_stream* s = nullptr;
  ASSERT_EQ(tdc_stream_create(lsb, 1e-6, &s), TDC_OK) << tdc_last_error();
  uint8_t earlier = 0;
  // Adds a virtual channel carrying channel 2's tags moved 3 ns earlier, and returns its number in
  // earlier. 5 ns minus 3 ns puts that pair's peak at 2 ns.
  ASSERT_EQ(tdc_stream_add_delayed(s, 2, -3e-9, &earlier), TDC_OK) << tdc_last_error();
  tdc_measurement *corr = nullptr, *moved = nullptr;
  ASSERT_EQ(tdc_correlation_create(s, 1, 2, 10e-9, 20e-12, &corr), TDC_OK) << tdc_last_error();
  ASSERT_EQ(tdc_correlation_create(s, 1, earlier, 10e-9, 20e-12, &moved), TDC_OK);
  // Both measurements are started before the tags flow, so they see the same stream from its first
  // tag.
  ASSERT_EQ(tdc_measurement_start(corr), TDC_OK);
  ASSERT_EQ(tdc_measurement_start(moved), TDC_OK);
  const uint8_t channels[] = {1, 2};
  const tdc_edge edges[] = {TDC_EDGE_RISING, TDC_EDGE_RISING};
  // The library's tdc_stream_ttm_callback, with the stream as user data, feeds the time tags
  // straight into s.
  ASSERT_EQ(tdc_ttm_start_callback(ttm, channels, edges, 2, 0, tdc_stream_ttm_callback, s), TDC_OK)
      << tdc_last_error();
  Waiter none;
  for (uint64_t delivered = 0; delivered < 20000;) {
    ASSERT_EQ(tdc_stream_counts(s, &delivered, nullptr), TDC_OK);
    std::unique_lock<std::mutex> lock(none.mutex);
    none.cv.wait_for(lock, std::chrono::milliseconds(5));
  }
  // The acquisition is stopped, then the stream flushed, so each tag delivered so far reaches both
  // correlations before they are read. The TTM's callback error shows whether the stream refused a
  // block.
  ASSERT_EQ(tdc_ttm_stop(ttm, 5000), TDC_OK) << tdc_last_error();
  ASSERT_EQ(tdc_stream_flush(s), TDC_OK);
  ASSERT_EQ(tdc_module_callback_error(ttm), TDC_OK) << tdc_last_error();
  for (auto [m, expected] : {std::pair{corr, 5e-9}, std::pair{moved, 2e-9}}) {
    std::vector<uint64_t> counts(2000);
    std::vector<double> edges(2001);
    size_t n = 0;
    // n first gets the bin count, and counts is cut to it. The edges are one more than the bins,
    // so edges[peak + 1] exists for the last bin.
    ASSERT_EQ(tdc_measurement_counts(m, counts.data(), counts.size(), &n), TDC_OK);
    counts.resize(n);
    ASSERT_EQ(tdc_measurement_edges(m, edges.data(), edges.size(), &n), TDC_OK);
    const auto peak =
        static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    // The centre of the peak bin must be within 50 ps of the expected delay.
    EXPECT_NEAR((edges[peak] + edges[peak + 1]) / 2, expected, 50e-12);
    tdc_measurement_destroy(m);
  }
  tdc_stream_destroy(s);
}

TEST_F(CApi, ARefusedStartLeavesTheRunningAcquisitionAlone) {
  tdc_module* ttm = find(TDC_MODULE_TTM);
  const uint8_t channels[] = {1};
  const tdc_edge edges[] = {TDC_EDGE_RISING};
  Waiter running, other;
  ASSERT_EQ(tdc_ttm_start_callback(ttm, channels, edges, 1, 0, onTags, &running), TDC_OK)
      << tdc_last_error();
  ASSERT_TRUE(running.waitFor([&] { return running.tags.size() >= 100; }));

  const auto file = std::filesystem::path(::testing::TempDir()) /
                    ("c_api_keep_" + std::to_string(::getpid()) + ".ttm");
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("kept", f);
    std::fclose(f);
  }
  // With an acquisition running, neither kind of start is accepted. The file start must be refused
  // before the existing file is opened, so its 4 bytes stay.
  EXPECT_EQ(tdc_ttm_start_callback(ttm, channels, edges, 1, 0, onTags, &other), TDC_ERR_STATE);
  EXPECT_NE(std::string(tdc_last_error()).find("running"), std::string::npos) << tdc_last_error();
  EXPECT_EQ(tdc_ttm_start_files(ttm, channels, edges, 1, 0, file.c_str(), TDC_TTM_BINARY, 1, 0, 0),
            TDC_ERR_STATE);
  EXPECT_EQ(std::filesystem::file_size(file), 4u);  // not truncated

  // The running acquisition still delivers to its own callback, and only to it.
  std::size_t before = 0;
  {
    std::lock_guard<std::mutex> lock(running.mutex);
    before = running.tags.size();
  }
  // The running acquisition still delivers, at least 100 more tags, after both refused starts.
  EXPECT_TRUE(running.waitFor([&] { return running.tags.size() >= before + 100; }));
  ASSERT_EQ(tdc_ttm_stop(ttm, 5000), TDC_OK) << tdc_last_error();
  uint64_t captured = 0, lost = 0;
  ASSERT_EQ(tdc_ttm_counts(ttm, &captured, &lost), TDC_OK);
  {
    std::lock_guard<std::mutex> lock(running.mutex);
    // Every captured tag went to the first callback, and the refused start's Waiter was never
    // called.
    EXPECT_EQ(running.tags.size(), captured);
  }
  EXPECT_EQ(other.calls, 0);
  std::filesystem::remove(file);

  // Stopped: a new start is accepted.
  ASSERT_EQ(tdc_ttm_start_callback(ttm, channels, edges, 1, 0, onTags, &other), TDC_OK)
      << tdc_last_error();
  EXPECT_TRUE(other.waitFor([&] { return other.calls > 0; }));
  EXPECT_EQ(tdc_ttm_stop(ttm, 5000), TDC_OK) << tdc_last_error();
}

TEST_F(CApi, HandlesOfAClosedBackendNeverBecomeValidAgain) {
  std::vector<tdc_module*> old;
  // One handle of each module kind, all from the first session, is kept across reopens.
  for (auto kind : {TDC_MODULE_TDC, TDC_MODULE_CHANNEL, TDC_MODULE_COUNTER, TDC_MODULE_HISTOGRAMMER,
                    TDC_MODULE_THRESHOLD, TDC_MODULE_TTM}) {
    old.push_back(find(kind));
  }
  char serial[64];
  ASSERT_EQ(tdc_backend_serial(backend, serial, sizeof serial, nullptr), TDC_OK);
  // Reopened several times, and on a second backend: the allocator hands out the same
  // addresses again.
  tdc_backend* second = nullptr;
  ASSERT_EQ(tdc_backend_create(&second), TDC_OK);
  // Each round closes and reopens the same instrument; round 1 also opens and closes a second
  // backend in between. Old handles must stay invalid even if new modules get the same addresses.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(tdc_backend_close(backend), TDC_OK);
    if (round == 1) {
      ASSERT_EQ(tdc_backend_open(second, serial, 1000), TDC_OK) << tdc_last_error();
      ASSERT_EQ(tdc_backend_close(second), TDC_OK);
    }
    ASSERT_EQ(tdc_backend_open(backend, serial, 1000), TDC_OK) << tdc_last_error();
    for (tdc_module* m : old) {
      tdc_module_kind kind = TDC_MODULE_OTHER;
      EXPECT_EQ(tdc_module_kind_of(m, &kind), TDC_ERR_INVALID_HANDLE) << round;
      uint32_t address = 0;
      EXPECT_EQ(tdc_module_address(m, &address), TDC_ERR_INVALID_HANDLE) << round;
    }
  }
  // A handle of one type is not taken for another.
  unsigned count = 0;
  // A backend handle passed as a module is refused: handles are checked by type as well as by
  // identity.
  EXPECT_EQ(tdc_counter_channel_count(reinterpret_cast<tdc_module*>(backend), &count),
            TDC_ERR_INVALID_HANDLE);
  tdc_backend_destroy(second);
  // A destroyed backend's handle is invalid for every later call.
  EXPECT_EQ(tdc_backend_close(second), TDC_ERR_INVALID_HANDLE);
  // The live handles work.
  tdc_module* counter = find(TDC_MODULE_COUNTER);
  EXPECT_EQ(tdc_counter_channel_count(counter, &count), TDC_OK);
  EXPECT_EQ(count, 8u);
}

TEST_F(CApi, ReadsFailOnceTheInstrumentIsGone) {
  tdc_module* counter = find(TDC_MODULE_COUNTER);
  tdc_module* threshold = find(TDC_MODULE_THRESHOLD);
  ASSERT_EQ(tdc_threshold_set(threshold, 1, 0.2), TDC_OK) << tdc_last_error();
  ASSERT_EQ(tdc_counter_set_integration_time(counter, 0.01, nullptr), TDC_OK);
  Waiter w;
  ASSERT_EQ(tdc_counter_set_callback(counter, onCounts, &w), TDC_OK);
  ASSERT_EQ(tdc_counter_set_auto_push(counter, 1), TDC_OK);
  ASSERT_TRUE(w.waitFor([&] { return w.calls >= 1; }));
  std::vector<uint32_t> counts(8);
  size_t n = 0;
  double volts = 0;
  ASSERT_EQ(tdc_counter_read(counter, counts.data(), counts.size(), &n, nullptr), TDC_OK);
  ASSERT_EQ(tdc_threshold_get(threshold, 1, &volts), TDC_OK);

  // The library still holds the last pushed counts and the threshold as set: neither is
  // passed off as current.
  tdc_sim_destroy(sim);
  // Cleared so TearDown does not pass the destroyed instrument again.
  sim = nullptr;
  EXPECT_EQ(tdc_counter_read(counter, counts.data(), counts.size(), &n, nullptr), TDC_ERR_DEVICE);
  EXPECT_NE(std::string(tdc_last_error()).find("disconnected"), std::string::npos)
      << tdc_last_error();
  EXPECT_EQ(tdc_threshold_get(threshold, 1, &volts), TDC_ERR_DEVICE);
  EXPECT_NE(std::string(tdc_last_error()).find("disconnected"), std::string::npos)
      << tdc_last_error();
  // Clearing the callback still works on the disconnected instrument.
  EXPECT_EQ(tdc_counter_set_callback(counter, nullptr, nullptr), TDC_OK);
}

// A write cut by a disconnect says what the flash holds now and how to recover.
TEST(CApiFirmware, AWriteCutByADisconnectSaysTheFlashHoldsAPartialImage) {
  const std::string base = ::testing::TempDir() + "tdc_c_cut_" + std::to_string(::getpid());
  // An instrument with the current preset's updater, which goes away at its third page program
  // (0x2A000 + 0x14).
  std::ofstream(base + ".json") << R"({
    "name": "cut", "serial_number": "VTDC-CUT",
    "tdc": {"period_ps": 4000, "fine_bits": 10, "channels": 8},
    "modules": [{"name": "updater", "type": "bitstream_updater", "version": "4.0.0",
                 "address": "0x2A000", "registers": {"0x40": "0x04"},
                 "metadata": [8388608, 256, 4096, 65536, 0, 0,
                              {"text": "S25FL064L%%%%%%%", "words": 4}]}],
    "faults": {"bus_errors": [{"address": "0x2A014", "error": "disconnect", "access": "write",
                               "skip": 2}]}})";
  {
    std::ofstream image(base + ".bin", std::ios::binary);
    // A 4096-byte image of repeating bytes.
    for (int i = 0; i < 4096; ++i) image.put(static_cast<char>(i * 7));
  }
  tdc_sim* sim = nullptr;
  // tdc_sim_install is given the JSON file's path here instead of a preset name.
  ASSERT_EQ(tdc_sim_install((base + ".json").c_str(), 1.0, &sim), TDC_OK) << tdc_last_error();
  tdc_backend* backend = nullptr;
  ASSERT_EQ(tdc_backend_create(&backend), TDC_OK);
  ASSERT_EQ(tdc_backend_open(backend, "VTDC-CUT", 1000), TDC_OK) << tdc_last_error();
  uint64_t bytes = 0;
  // TDC_FIRMWARE_BIN writes the file as raw data. The injected disconnect makes the write fail as
  // a device error.
  EXPECT_EQ(tdc_firmware_write(backend, (base + ".bin").c_str(), TDC_FIRMWARE_BIN, &bytes),
            TDC_ERR_DEVICE);
  const std::string error = tdc_last_error();
  EXPECT_NE(error.find("failed (the instrument disconnected): the flash now holds a partial image"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("reconnect it and write the file again"), std::string::npos) << error;
  tdc_backend_destroy(backend);
  tdc_sim_destroy(sim);
  std::remove((base + ".json").c_str());
  std::remove((base + ".bin").c_str());
}

// A file that starts like a bitfile but whose header is damaged is refused, not written raw with
// its header; named raw, it is written. A good bitfile writes its configuration data.
TEST_F(CApi, DamagedBitfileIsRefusedUnlessRaw) {
  const std::string path =
      ::testing::TempDir() + "tdc_c_firmware_" + std::to_string(::getpid()) + ".bit";
  // save writes the whole byte vector; any failed step stops the lambda with a fatal failure.
  const auto save = [&](const tdc_test::Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
  };
  tdc_test::Bytes truncated = tdc_test::makeBitfile(tdc_test::patternData(1000));
  // Cut to 600 bytes, the file still starts like a bitfile, but its header promises 1000 data
  // bytes.
  truncated.resize(600);
  save(truncated);
  uint64_t bytes = 0;
  // In AUTO mode the damaged header is refused before anything is written, and the text names
  // TDC_FIRMWARE_BIN as the way out. Asking for BIT is refused too.
  EXPECT_EQ(tdc_firmware_write(backend, path.c_str(), TDC_FIRMWARE_AUTO, &bytes),
            TDC_ERR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(tdc_last_error())
                .find("damaged bitfile header (Bitfile data length exceeds the file); nothing "
                      "written. Pass TDC_FIRMWARE_BIN"),
            std::string::npos)
      << tdc_last_error();
  EXPECT_EQ(tdc_firmware_write(backend, path.c_str(), TDC_FIRMWARE_BIT, &bytes),
            TDC_ERR_INVALID_ARGUMENT);
  // As raw data the same file is written whole, all 600 bytes including the header.
  EXPECT_EQ(tdc_firmware_write(backend, path.c_str(), TDC_FIRMWARE_BIN, &bytes), TDC_OK)
      << tdc_last_error();
  EXPECT_EQ(bytes, 600u);
  save(tdc_test::makeBitfile(tdc_test::patternData(1000)));
  // A whole bitfile in AUTO mode writes only its 1000 bytes of configuration data, not its header.
  EXPECT_EQ(tdc_firmware_write(backend, path.c_str(), TDC_FIRMWARE_AUTO, &bytes), TDC_OK)
      << tdc_last_error();
  EXPECT_EQ(bytes, 1000u);
  std::remove(path.c_str());
}

// Every choice of a firmware write: a table of refusals before anything is touched, a stop from
// the progress callback, and a write into the protected region with the protection lifted, read
// back and reported on the calling thread.
TEST_F(CApi, FirmwareWriteWithEveryChoice) {
  const std::string path =
      ::testing::TempDir() + "tdc_c_firmware_ex_" + std::to_string(::getpid()) + ".bin";
  {
    const auto data = tdc_test::patternData(4096, 3);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  struct Progress {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    std::thread::id thread;
    bool otherThread = false;
    int answer = 0;
  };
  // Records each (done, total) pair, notes if it was called from a thread other than the writer's,
  // and returns answer; a non-zero answer stops the write.
  const tdc_firmware_progress note = [](void* user, uint64_t done, uint64_t total) {
    auto* p = static_cast<Progress*>(user);
    p->calls.emplace_back(done, total);
    p->otherThread |= std::this_thread::get_id() != p->thread;
    return p->answer;
  };
  struct Case {
    const char* name;
    int confirm, hasAddress;
    uint64_t address;
    int unprotect, answer;
    tdc_status status;
    const char* said;
  };
  // Cases in order of the checks: confirm, an address that fits in 32 bits, room in the
  // 8388608-byte flash, the protected region, then the progress callback's answer. Only the last
  // case writes.
  const Case cases[] = {
      {"not confirmed", 0, 0, 0, 0, 0, TDC_ERR_INVALID_ARGUMENT,
       "(raw data, 4096 bytes) into the configuration flash at 0x00000000 replaces the "
       "instrument's firmware: pass a non-zero confirm"},
      {"beyond 32 bits", 1, 1, 0x100000000ull, 0, 0, TDC_ERR_INVALID_ARGUMENT,
       "address 4294967296 is not a flash address"},
      {"past the flash", 1, 1, 0x7FF800, 1, 0, TDC_ERR_INVALID_ARGUMENT,
       "does not fit in the flash (8388608 bytes) from 0x007ff800"},
      {"protected", 1, 1, 0x7E0000, 0, 0, TDC_ERR_INVALID_ARGUMENT,
       "runs into the protected region 0x007e0000-0x00800000; nothing was erased. unprotect=1 "
       "lifts the protection"},
      {"stopped", 1, 1, 0x7E0000, 1, 1, TDC_ERR_CALLBACK,
       "was stopped before it started; the flash was not touched"},
      {"written", 1, 1, 0x7E0000, 1, 0, TDC_OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Progress p;
    p.thread = std::this_thread::get_id();
    p.answer = c.answer;
    uint64_t bytes = 0;
    int verified = -1;
    EXPECT_EQ(
        tdc_firmware_write_ex(backend, path.c_str(), TDC_FIRMWARE_AUTO, c.confirm, c.hasAddress,
                              c.address, c.unprotect, 1, note, &p, &bytes, &verified),
        c.status);
    EXPECT_NE(std::string(tdc_last_error()).find(c.said), std::string::npos) << tdc_last_error();
    // The progress callback must run on the calling thread in every case.
    EXPECT_FALSE(p.otherThread);
    if (c.status == TDC_OK) {
      EXPECT_EQ(bytes, 4096u);
      EXPECT_EQ(verified, 1);
      ASSERT_GE(p.calls.size(), 2u);
      // A successful write reports progress from 0 of 4096 up to 4096 of 4096, and verified is set
      // to 1.
      EXPECT_EQ(p.calls.front(), (std::pair<uint64_t, uint64_t>{0, 4096}));
      EXPECT_EQ(p.calls.back(), (std::pair<uint64_t, uint64_t>{4096, 4096}));
    } else {
      // A refused write reports progress at most once, the call made before the start that can
      // stop it.
      EXPECT_LE(p.calls.size(), 1u);  // at most the call before the start
    }
  }
  // The protection is back: the same write without unprotect is refused again.
  EXPECT_EQ(tdc_firmware_write_ex(backend, path.c_str(), TDC_FIRMWARE_AUTO, 1, 1, 0x7E0000, 0, 1,
                                  nullptr, nullptr, nullptr, nullptr),
            TDC_ERR_INVALID_ARGUMENT);
  std::remove(path.c_str());
}
