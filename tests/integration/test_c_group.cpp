// The C interface's group of instruments (bindings/c/tdc_c_group.h) on two virtual instruments:
// the merged stream carries both instruments' tags in time order under the group's channels,
// channel texts and options are checked, a disconnect ends the acquisition naming the
// instrument, and a closed group refuses with the text of every interface.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "description.h"
#include "tdc_c.h"
#include "tdc_c_group.h"
#include "tdc_c_measure.h"

namespace {

// Reads a text in two calls: first with no buffer and size 0 so the call reports the needed size
// (expected to answer TDC_ERR_BUFFER_TOO_SMALL), then into a string of exactly that size.
std::string text(tdc_status (*read)(const tdc_group*, char*, size_t, size_t*), const tdc_group* g) {
  size_t needed = 0;
  EXPECT_EQ(read(g, nullptr, 0, &needed), TDC_ERR_BUFFER_TOO_SMALL);
  std::string out(needed, '\0');
  EXPECT_EQ(read(g, out.data(), out.size(), &needed), TDC_OK) << tdc_last_error();
  out.resize(needed - 1);
  return out;
}

// Offers room for four members and trims to the count the call reports, which is two for every
// group opened in these tests.
std::vector<tdc_group_member_status> statusOf(const tdc_group* g) {
  std::vector<tdc_group_member_status> st(4);
  size_t n = 0;
  EXPECT_EQ(tdc_group_status(g, st.data(), st.size(), &n), TDC_OK) << tdc_last_error();
  st.resize(n);
  return st;
}

// Waits until every instrument delivered `tags` (at most 20 s): for the end of the acquisition,
// 5 ms at a time, which must not come before.
bool waitForTags(tdc_group* g, uint64_t tags) {
  // A steady clock, so a change of the wall clock can't shorten or stretch the 20 s limit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    bool all = true;
    // Every member must reach the count; an empty status list leaves `all` true.
    for (const auto& s : statusOf(g)) all = all && s.tags >= tags;
    if (all) return true;
    int ended = 0;
    // The 5 ms wait for the end also serves as the polling interval between status reads.
    EXPECT_EQ(tdc_group_wait_ended(g, 5, &ended), TDC_OK);
    if (ended) {
      ADD_FAILURE() << "the acquisition ended by itself: " << text(tdc_group_error, g);
      return false;
    }
  }
  // A timeout adds no failure here; the caller's ASSERT_TRUE reports it.
  return false;
}

// Holds the three handles a test creates; TearDown destroys the measurement before the stream it
// was created on, and the stream before the group that may still feed it.
class CGroup : public ::testing::Test {
 protected:
  void TearDown() override {
    tdc_measurement_destroy(rate);
    tdc_stream_destroy(stream);
    tdc_group_destroy(group);
  }
  // Builds the C array of pointers into `addresses`, which the parameter keeps alive for the open
  // call; null options mean the defaults.
  void open(std::vector<std::string> addresses) {
    std::vector<const char*> list;
    for (const auto& a : addresses) list.push_back(a.c_str());
    ASSERT_EQ(tdc_group_open(list.data(), list.size(), nullptr, &group), TDC_OK)
        << tdc_last_error();
    double unit = 0;
    // The stream takes the group's own unit, since tdc_group_start refuses a stream of another
    // unit.
    ASSERT_EQ(tdc_group_unit(group, &unit), TDC_OK);
    // No reorder window: a tag before the one delivered last would be counted out of order.
    ASSERT_EQ(tdc_stream_create(unit, 0, &stream), TDC_OK) << tdc_last_error();
  }
  // Turns "member:input" into a group channel number, member × stride + input, so with a stride of
  // 8 "1:3" gives 11; 255 stays if the call fails, outside the 16 channels.
  uint8_t channel(const char* text) {
    uint8_t c = 255;
    EXPECT_EQ(tdc_group_channel(group, text, &c), TDC_OK) << tdc_last_error();
    return c;
  }

  tdc_group* group = nullptr;
  tdc_stream* stream = nullptr;
  tdc_measurement* rate = nullptr;
};

// Two instruments of the same preset, each contributing 8 inputs, give group channels 0 to 15.
TEST_F(CGroup, MergesBothInstrumentsInTimeOrderUnderTheGroupsChannels) {
  ASSERT_NO_FATAL_FAILURE(open({"sim:current", "sim:current"}));
  size_t instruments = 0, stride = 0;
  ASSERT_EQ(tdc_group_size(group, &instruments, &stride), TDC_OK);
  EXPECT_EQ(instruments, 2u);
  ASSERT_EQ(stride, 8u);
  EXPECT_EQ(channel("1:3"), 11);
  char name[16];
  ASSERT_EQ(tdc_group_channel_name(group, 11, name, sizeof name, nullptr), TDC_OK);
  EXPECT_STREQ(name, "1:3");

  // Counts on all 16 group channels, so a tag landing on a channel that wasn't started shows up as
  // a nonzero count.
  std::vector<uint8_t> all(16);
  for (uint8_t c = 0; c < 16; ++c) all[c] = c;
  ASSERT_EQ(tdc_countrate_create(stream, all.data(), all.size(), &rate), TDC_OK)
      << tdc_last_error();
  // Started before the acquisition so it counts every tag the instruments deliver, which lets the
  // counts equal the status tags exactly.
  ASSERT_EQ(tdc_measurement_start(rate), TDC_OK);
  // These are group channels 1, 3 and 9: inputs 1 and 3 of the first instrument, input 1 of the
  // second (8 + 1).
  const uint8_t channels[] = {channel("0:1"), channel("0:3"), channel("1:1")};
  const tdc_edge edges[] = {TDC_EDGE_RISING, TDC_EDGE_RISING, TDC_EDGE_RISING};
  ASSERT_EQ(tdc_group_start(group, channels, edges, 3, stream), TDC_OK) << tdc_last_error();
  // A second start while running is refused and must not disturb the running acquisition.
  EXPECT_EQ(tdc_group_start(group, channels, edges, 3, stream), TDC_ERR_STATE);
  ASSERT_TRUE(waitForTags(group, 2000));
  // Stopped before reading, so the counts, the stream totals and the status tags describe the same
  // finished run.
  ASSERT_EQ(tdc_group_stop(group), TDC_OK) << tdc_last_error();

  std::vector<uint64_t> counts(16);
  size_t n = 0;
  ASSERT_EQ(tdc_measurement_counts(rate, counts.data(), counts.size(), &n), TDC_OK);
  ASSERT_EQ(n, 16u);
  uint64_t delivered = 0, outOfOrder = 0;
  ASSERT_EQ(tdc_stream_counts(stream, &delivered, &outOfOrder), TDC_OK);
  EXPECT_EQ(outOfOrder, 0u) << "the merged stream is not in time order";
  const auto st = statusOf(group);
  ASSERT_EQ(st.size(), 2u);
  // Every tag of each instrument, on the channels started and nowhere else.
  EXPECT_EQ(counts[1] + counts[3], st[0].tags);
  // The second instrument only had input 1 started, which is group channel 9.
  EXPECT_EQ(counts[9], st[1].tags);
  EXPECT_EQ(delivered, st[0].tags + st[1].tags);
  for (uint8_t c : {1, 3, 9}) EXPECT_GT(counts[c], 0u) << "group channel " << int(c);
  for (uint8_t c : {0, 2, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15}) {
    EXPECT_EQ(counts[c], 0u) << "group channel " << int(c);
  }
  // first_channel is member index × stride: 0 and 8.
  EXPECT_EQ(st[0].first_channel, 0u);
  EXPECT_EQ(st[1].first_channel, 8u);
  for (const auto& s : st) {
    EXPECT_EQ(s.locked, 1);
    EXPECT_EQ(s.disconnected, 0);
  }
  char address[64], serial0[64], serial1[64];
  ASSERT_EQ(tdc_group_member_address(group, 1, address, sizeof address, nullptr), TDC_OK);
  EXPECT_STREQ(address, "sim:current");
  ASSERT_EQ(tdc_group_member_serial(group, 0, serial0, sizeof serial0, nullptr), TDC_OK);
  ASSERT_EQ(tdc_group_member_serial(group, 1, serial1, sizeof serial1, nullptr), TDC_OK);
  // Two instruments of the same preset still have different serial numbers.
  EXPECT_STRNE(serial0, serial1);
  // Index 2 is past the two members.
  EXPECT_EQ(tdc_group_member_serial(group, 2, serial1, sizeof serial1, nullptr),
            TDC_ERR_INVALID_ARGUMENT);
  // The description is JSON; with default options the time base is "none", and its per-instrument
  // tag count matches the status.
  const auto described = nlohmann::json::parse(text(tdc_group_describe, group));
  EXPECT_EQ(described["time_base"], "none");
  ASSERT_EQ(described["instruments"].size(), 2u);
  EXPECT_EQ(described["instruments"][1]["serial"], serial1);
  EXPECT_EQ(described["instruments"][1]["tags"], st[1].tags);
  EXPECT_EQ(text(tdc_group_error, group), "");
}

TEST_F(CGroup, RefusesBadChannelsOptionsAndStreams) {
  ASSERT_NO_FATAL_FAILURE(open({"sim:current", "sim:current"}));
  uint8_t c = 0;
  // Member 2 doesn't exist, input 8 is past the stride, "1" lacks the colon, "a:b" has no numbers,
  // and "" is empty; the error text quotes the text in single quotes.
  for (const char* bad : {"2:0", "0:8", "1", "a:b", ""}) {
    EXPECT_EQ(tdc_group_channel(group, bad, &c), TDC_ERR_INVALID_ARGUMENT) << bad;
    EXPECT_NE(std::string(tdc_last_error()).find(std::string("'") + bad + "'"), std::string::npos)
        << tdc_last_error();
  }
  EXPECT_EQ(tdc_group_channel(group, nullptr, &c), TDC_ERR_INVALID_ARGUMENT);
  char name[16];
  // 16 is one past the last group channel.
  EXPECT_EQ(tdc_group_channel_name(group, 16, name, sizeof name, nullptr),
            TDC_ERR_INVALID_ARGUMENT);
  // A channel the group lacks, a bad edge, a stream of another unit: nothing starts.
  const uint8_t past[] = {16};
  const tdc_edge rising[] = {TDC_EDGE_RISING};
  EXPECT_EQ(tdc_group_start(group, past, rising, 1, stream), TDC_ERR_INVALID_ARGUMENT);
  const uint8_t one[] = {1};
  // An edge value outside the ones the call accepts.
  const tdc_edge bad[] = {static_cast<tdc_edge>(7)};
  EXPECT_EQ(tdc_group_start(group, one, bad, 1, stream), TDC_ERR_INVALID_ARGUMENT);
  tdc_stream* other = nullptr;
  // A stream with a unit of 1e-9 s, which the test expects to differ from the group's unit, so the
  // error names "unit".
  ASSERT_EQ(tdc_stream_create(1e-9, 0, &other), TDC_OK);
  EXPECT_EQ(tdc_group_start(group, one, rising, 1, other), TDC_ERR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(tdc_last_error()).find("unit"), std::string::npos) << tdc_last_error();
  tdc_stream_destroy(other);
  // A null stream is a bad handle, not a bad argument.
  EXPECT_EQ(tdc_group_start(group, one, rising, 1, nullptr), TDC_ERR_INVALID_HANDLE);

  // Options out of range name the limit; nothing is opened.
  struct Case {
    void (*set)(tdc_group_options&);
    const char* says;
  };
  // Each case changes one field of the initialized defaults, so only that field is out of range
  // and the error must name it.
  const Case cases[] = {
      {[](tdc_group_options& o) { o.time_base = 3; }, "time_base"},
      {[](tdc_group_options& o) { o.first_edge = -1; }, "first_edge"},
      {[](tdc_group_options& o) { o.reference_input = 300; }, "reference_input 300"},
      {[](tdc_group_options& o) { o.silent_after_s = -1; }, "silent_after_s"},
      {[](tdc_group_options& o) { o.capacity = 0; }, "capacity"},
      {[](tdc_group_options& o) { o.time_scale = -2; }, "time_scale"},
      {[](tdc_group_options& o) { o.unit_s = -1; }, "unit"},
  };
  const char* addresses[] = {"sim:current", "sim:current"};
  for (const auto& k : cases) {
    tdc_group_options o;
    ASSERT_EQ(tdc_group_options_init(&o), TDC_OK);
    k.set(o);
    tdc_group* g = nullptr;
    EXPECT_EQ(tdc_group_open(addresses, 2, &o, &g), TDC_ERR_INVALID_ARGUMENT) << k.says;
    EXPECT_NE(std::string(tdc_last_error()).find(k.says), std::string::npos) << tdc_last_error();
    // A refused open leaves the output handle null.
    EXPECT_EQ(g, nullptr);
  }
  tdc_group* g = nullptr;
  // An empty list of addresses is refused.
  EXPECT_EQ(tdc_group_open(addresses, 0, nullptr, &g), TDC_ERR_INVALID_ARGUMENT);
  const char* unknown[] = {"sim:current", "sim:no-such-preset"};
  // Only a failure is required here, not a particular status, but the error must name the unknown
  // preset.
  EXPECT_NE(tdc_group_open(unknown, 2, nullptr, &g), TDC_OK);
  EXPECT_NE(std::string(tdc_last_error()).find("no-such-preset"), std::string::npos)
      << tdc_last_error();
}

TEST_F(CGroup, ADisconnectEndsTheAcquisitionNamingTheInstrument) {
  // The second instrument goes away half a second into its run (in real time: well after the
  // group opened, however slowly the host runs).
  auto description = nlohmann::json::parse(tdcsim::presetJson("current"));
  description["time_scale"] = 1.0;
  description["faults"] = {{"disconnect_at_s", 0.5}};
  // The process id in the name keeps concurrent test processes from sharing the file; "sim:" +
  // path loads this description instead of a preset.
  const auto path = std::filesystem::temp_directory_path() /
                    ("tdc_c_group_" + std::to_string(::getpid()) + ".json");
  // The temporary stream is flushed and closed at the end of the statement, before the group opens
  // the file.
  std::ofstream(path) << description.dump();
  ASSERT_NO_FATAL_FAILURE(open({"sim:current", "sim:" + path.string()}));
  const uint8_t channels[] = {channel("0:1"), channel("1:1")};
  const tdc_edge edges[] = {TDC_EDGE_RISING, TDC_EDGE_RISING};
  ASSERT_EQ(tdc_group_start(group, channels, edges, 2, stream), TDC_OK) << tdc_last_error();
  int ended = 0;
  // Waits up to 20 s for the disconnect to end the acquisition on its own.
  ASSERT_EQ(tdc_group_wait_ended(group, 20000, &ended), TDC_OK);
  ASSERT_EQ(ended, 1);
  char serial[64];
  ASSERT_EQ(tdc_group_member_serial(group, 1, serial, sizeof serial, nullptr), TDC_OK);
  EXPECT_NE(text(tdc_group_error, group).find(serial), std::string::npos);
  // The stop after a device failure reports TDC_ERR_DEVICE, and its error text names both the file
  // address and the instrument's serial.
  EXPECT_EQ(tdc_group_stop(group), TDC_ERR_DEVICE);
  const std::string error = tdc_last_error();
  EXPECT_NE(error.find(path.string()), std::string::npos) << error;
  EXPECT_NE(error.find(serial), std::string::npos) << error;
  const auto st = statusOf(group);
  EXPECT_EQ(st[1].disconnected, 1);
  // What the instrument that went delivered is all in the stream.
  uint64_t delivered = 0;
  ASSERT_EQ(tdc_stream_counts(stream, &delivered, nullptr), TDC_OK);
  // `delivered` counts both instruments, so it is at least what the second one delivered.
  EXPECT_GE(delivered, st[1].tags);
  EXPECT_GT(st[1].tags, 0u);
  std::filesystem::remove(path);
}

TEST_F(CGroup, AClosedGroupRefusesWithTheInstrumentLayersText) {
  ASSERT_NO_FATAL_FAILURE(open({"sim:current", "sim:current"}));
  const uint8_t channels[] = {channel("0:1"), channel("1:1")};
  const tdc_edge edges[] = {TDC_EDGE_RISING, TDC_EDGE_RISING};
  ASSERT_EQ(tdc_group_start(group, channels, edges, 2, stream), TDC_OK) << tdc_last_error();
  // Closing a running group stops it first.
  ASSERT_EQ(tdc_group_close(group), TDC_OK) << tdc_last_error();
  // Closing an already closed group is accepted again.
  EXPECT_EQ(tdc_group_close(group), TDC_OK);
  uint8_t c = 0;
  double unit = 0;
  int ended = 0;
  // Each entry pairs a label with a group call capturing the locals by reference, so every call is
  // tried on the closed handle.
  const std::vector<std::pair<const char*, std::function<tdc_status()>>> calls = {
      {"channel", [&] { return tdc_group_channel(group, "0:1", &c); }},
      {"unit", [&] { return tdc_group_unit(group, &unit); }},
      {"start", [&] { return tdc_group_start(group, channels, edges, 2, stream); }},
      {"stop", [&] { return tdc_group_stop(group); }},
      {"wait", [&] { return tdc_group_wait_ended(group, 0, &ended); }},
      {"status",
       [&] {
         size_t n = 0;
         return tdc_group_status(group, nullptr, 0, &n);
       }},
  };
  for (const auto& [what, call] : calls) {
    EXPECT_EQ(call(), TDC_ERR_INVALID_HANDLE) << what;
    // A closed group answers with the same text as a closed instrument.
    EXPECT_STREQ(tdc_last_error(), "the instrument is closed") << what;
  }
  tdc_group_destroy(group);
  // After destroy the handle is unknown, with a group-specific text rather than the closed text.
  EXPECT_EQ(tdc_group_unit(group, &unit), TDC_ERR_INVALID_HANDLE);
  EXPECT_STREQ(tdc_last_error(), "invalid or destroyed group handle");
  // Cleared so TearDown doesn't destroy the group a second time.
  group = nullptr;
}

}  // namespace
