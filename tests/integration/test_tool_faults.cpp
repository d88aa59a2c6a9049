// The tool on a virtual instrument with injected faults: a corrupted stream, bus errors, dropped
// pushes, a disconnect. Whatever happens, the tool ends with the exit code of what went wrong
// and says it, and never passes off fabricated or missing data as a clean result.
//
// Each case writes the "current" instrument with its faults to a description file and runs the
// tool binary (TDC_TOOL) on it, under a time limit so that a hang fails instead of blocking.
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "description.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Result {
  int exit = -1;
  std::string output;  // standard output and error
};

// Runs the tool; exit code 124 means it was stopped at `limitSeconds`.
Result runTool(const std::vector<std::string>& args, int limitSeconds = 60) {
  const char* tool = std::getenv("TDC_TOOL");
  if (!tool) {
    ADD_FAILURE() << "TDC_TOOL is not set";
    return {};
  }
  std::string command = "timeout " + std::to_string(limitSeconds) + " '" + tool + "'";
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>&1";
  Result r;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "can't run " << command;
    return r;
  }
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.output.append(buffer.data(), n);
  const int status = pclose(pipe);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The JSON object the tool printed (log lines may surround it).
json jsonOf(const Result& r) {
  const auto first = r.output.find('{');
  const auto last = r.output.rfind('}');
  if (first == std::string::npos || last == std::string::npos) return json();
  return json::parse(r.output.substr(first, last - first + 1), nullptr, false);
}

class ToolFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(testing::TempDir()) /
          ("tool_faults_" + std::to_string(::getpid()) + "_" +
           std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  static json current() { return json::parse(tdcsim::presetJson("current")); }
  // Writes the description and returns the --sim argument for it.
  std::string instrument(const json& description, const std::string& name = "instrument") {
    const fs::path path = dir / (name + ".json");
    std::ofstream(path) << description.dump(2);
    return path.string();
  }
  std::string file(const std::string& name) const { return (dir / name).string(); }

  fs::path dir;
};

std::uint64_t headerWord(const std::string& path, int index) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(8 * index);
  unsigned char b[8] = {};
  in.read(reinterpret_cast<char*>(b), 8);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

TEST_F(ToolFaults, ACorruptedTimeTagStreamYieldsNoImpossibleTagsAndCountsWhatItDrops) {
  for (const double p : {1e-4, 1e-3}) {
    SCOPED_TRACE(p);
    json d = current();
    d["faults"] = json::parse(R"({"corrupt_stream": {"stream": 4}})");
    d["faults"]["corrupt_stream"]["probability"] = p;
    const Result r =
        runTool({"timetag", "1", "2:falling", "--sim", instrument(d), "--time", "0.5s", "--json"});
    ASSERT_EQ(r.exit, 0) << r.output;
    const json j = jsonOf(r);
    ASSERT_TRUE(j.is_object()) << r.output;
    for (const auto& c : j["channels"]) {
      const bool tagged = (c["channel"] == 1 && c["edge"] == "RISING") ||
                          (c["channel"] == 2 && c["edge"] == "FALLING");
      EXPECT_TRUE(tagged) << "tags that the instrument never sends: " << c.dump();
    }
    // At 1e-4 a run of a loaded machine may see only flips that leave a plausible word; at 1e-3
    // some always hit words that cannot occur.
    if (p >= 1e-3) {
      EXPECT_GT(j["lost"].get<std::uint64_t>(), 0u) << "the dropped words are lost events";
    }
  }
}

TEST_F(ToolFaults, AHistogramWhoseEndOfWindowIsCorruptedEndsWithAnError) {
  // Every word of the histogram stream has a bit flipped. With seeds 10 and 13 an end of window
  // is lost, with seed 1 none is.
  for (const int seed : {1, 10, 13}) {
    for (const bool single : {false, true}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << (single ? " single" : ""));
      json d = current();
      d["seed"] = seed;
      d["faults"] = json::parse(R"({"corrupt_stream": {"probability": 1.0, "stream": 2}})");
      std::vector<std::string> args = {"histogram",   "1",      "2",    "--sim",
                                       instrument(d), "--left", "0",    "--right",
                                       "10ns",        "--time", "0.05s"};
      if (single) args.push_back("--single");
      const Result r = runTool(args, 40);
      ASSERT_NE(r.exit, 124) << "the tool waited for ever";
      if (seed != 1 && !single) {
        EXPECT_EQ(r.exit, 1) << r.output;
        EXPECT_NE(r.output.find("tdc: the histogram acquisition of 100 ms did not end"),
                  std::string::npos)
            << r.output;
      } else if (r.exit != 0) {
        EXPECT_NE(r.output.find("tdc: "), std::string::npos) << r.output;
      }
    }
  }
}

TEST_F(ToolFaults, AModuleThatFailedToLoadIsReportedNotReplacedByAnother) {
  json d = current();
  d["faults"] = json::parse(R"({"bus_errors": [
      {"first": "0x20000", "last": "0x20FFF", "error": "slverr"},
      {"address": "0x25100", "error": "timeout", "access": "write"}]})");
  const std::string sim = instrument(d);
  const struct {
    std::vector<std::string> args;
    int exit;
    std::string expect;
  } cases[] = {
      {{"count", "--counter", "0", "--time", "20ms"},
       1,
       "tdc: TDC Counter module #0 failed to load: "},
      {{"count", "--counter", "1", "--time", "20ms"}, 0, "Counter #1 (input logic)"},
      {{"timetag", "1", "--time", "0.1s"}, 1, "tdc: TTM module #0 failed to load: "},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--sim", sim});
    const Result r = runTool(args);
    EXPECT_EQ(r.exit, c.exit) << r.output;
    EXPECT_NE(r.output.find(c.expect), std::string::npos) << r.output;
  }
}

TEST_F(ToolFaults, AChannelThatFailedToLoadIsNamed) {
  json d = current();
  d["faults"] = json::parse(
      R"({"bus_errors": [{"first": "0x13000", "last": "0x13FFF", "error": "slverr"}]})");
  const Result r = runTool({"timetag", "1", "2", "--time", "0.1s", "--sim", instrument(d)});
  EXPECT_EQ(r.exit, 1) << r.output;
  EXPECT_EQ(r.output.find("invalid map"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("the TDC channel at 0x00013000 failed to load"), std::string::npos)
      << r.output;
}

// The chips of the "current" instrument on the link: the I2C bridge at 0x40000 maps register r
// of device d to 0x40000 + ((d << 8) | r) * 4 (the AD5675R at 0x0c from 0x43000, the LMK61E2
// at 0x58 from 0x56000, the IRPS5401 at 0x43 from 0x50C00); the XADC's samples lie at 0x28200.
TEST_F(ToolFaults, ChipNumbersCountEveryChipOfTheTreeLoadedOrNot) {
  const struct {
    const char* what;
    const char* faults;
    std::vector<std::string> args;
    std::string expect;
  } cases[] = {
      {"the AD5675R can't be read back",
       R"({"bus_errors": [{"first": "0x43000", "last": "0x433FF", "error": "decerr",
                           "access": "read"}]})",
       {"dac", "0", "3", "1.25V"},
       "tdc: DAC 0 (AD56xx DAC Module at 0x0c) failed to load: "},
      {"the LMK61E2 does not answer",
       R"({"bus_errors": [{"first": "0x56000", "last": "0x563FF", "error": "decerr"}]})",
       {"clock", "0", "100MHz"},
       "tdc: oscillator 0 (LMK61E2 Oscillator Module at 0x58) failed to load: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json d = current();
    d["faults"] = json::parse(c.faults);
    const std::string sim = instrument(d);
    auto args = c.args;
    args.insert(args.end(), {"--sim", sim});
    const Result r = runTool(args);
    EXPECT_EQ(r.exit, 1) << r.output;
    EXPECT_NE(r.output.find(c.expect), std::string::npos) << r.output;
  }

  // The list keeps the failed DAC's number; the next DAC was not touched.
  json d = current();
  d["faults"] = json::parse(cases[0].faults);
  const Result r = runTool({"dac", "--json", "--sim", instrument(d)});
  ASSERT_EQ(r.exit, 0) << r.output;
  const json j = jsonOf(r);
  ASSERT_EQ(j["dacs"].size(), 3u) << r.output;
  EXPECT_TRUE(j["dacs"][0].contains("error")) << r.output;
  EXPECT_EQ(j["dacs"][1]["model"], "LTC2688");
  EXPECT_EQ(j["dacs"][1]["dac"], 1);
  EXPECT_EQ(j["dacs"][1]["outputs"][3]["volts"], 0.0);
}

TEST_F(ToolFaults, AThresholdTheDacNeverTookIsNoSuccess) {
  json d = current();
  // Channel 1's threshold is output 1 of the AD5675R: its "write input register 1" command
  // (0x11) answers with a slave error and no I2C error flag.
  d["faults"] = json::parse(
      R"({"bus_errors": [{"address": "0x43044", "error": "slverr", "access": "write"}]})");
  const std::string sim = instrument(d);
  Result r = runTool({"threshold", "--auto", "1", "--json", "--sim", sim});
  EXPECT_EQ(r.exit, 1) << r.output;
  const json j = jsonOf(r);
  ASSERT_TRUE(j.is_object()) << r.output;
  EXPECT_NE(j["channels"][0]["result"], "ok") << r.output;
  EXPECT_TRUE(j["channels"][0]["threshold_v"].is_null()) << r.output;

  r = runTool({"threshold", "1", "0.3V", "--sim", sim});
  EXPECT_EQ(r.exit, 1) << r.output;
  EXPECT_NE(r.output.find("tdc: can't set channel 1 to 0.3000 V"), std::string::npos) << r.output;
}

TEST_F(ToolFaults, EveryMonitoringSourceThatFailsIsReported) {
  const struct {
    const char* what;
    const char* faults;
    const char* source;  // "xadc" or "pmic": the entry that shows the error
    std::string error;
  } cases[] = {
      {"the IRPS5401 does not answer",
       R"({"bus_errors": [{"first": "0x50C00", "last": "0x50FFF", "error": "decerr",
                           "access": "read"}]})",
       "pmic", "failed to load: "},
      {"its temperature can't be read",
       R"({"bus_errors": [{"address": "0x50E34", "error": "decerr", "access": "read"}]})", "pmic",
       "can't read: "},
      {"the XADC can't be read",
       R"({"bus_errors": [{"first": "0x28200", "last": "0x283FF", "error": "decerr",
                           "access": "read"}]})",
       "xadc", "can't read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json d = current();
    d["faults"] = json::parse(c.faults);
    const std::string sim = instrument(d);
    Result r = runTool({"monitor", "--json", "--sim", sim});
    EXPECT_EQ(r.exit, 1) << r.output;
    const json j = jsonOf(r);
    ASSERT_TRUE(j.is_object()) << r.output;
    ASSERT_EQ(j[c.source].size(), 1u) << r.output;
    EXPECT_NE(j[c.source][0].value("error", "").find(c.error), std::string::npos) << r.output;
    // The other source is still read, and asked for alone it is a success.
    const std::string other = std::string(c.source) == "pmic" ? "xadc" : "pmic";
    ASSERT_EQ(j[other].size(), 1u) << r.output;
    EXPECT_FALSE(j[other][0].contains("error")) << r.output;
    r = runTool({"monitor", other, "--sim", sim});
    EXPECT_EQ(r.exit, 0) << r.output;
    r = runTool({"monitor", c.source, "--sim", sim});
    EXPECT_EQ(r.exit, 1) << r.output;
    EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
  }
}

TEST_F(ToolFaults, ADisconnectIsExitCode4WheneverItHappens) {
  for (const double at : {0.0, 0.0005, 0.3}) {
    SCOPED_TRACE(at);
    json d = current();
    d["faults"] = json::object();
    d["faults"]["disconnect_at_s"] = at;
    const std::string sim = instrument(d);
    // Long enough for the instrument to go away while loading, while starting or while tagging.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"timetag", "1", "--time", "2s"}}) {
      auto args = command;
      args.insert(args.end(), {"--sim", sim});
      const Result r = runTool(args);
      EXPECT_EQ(r.exit, 4) << command[0] << "\n" << r.output;
    }
  }
}

TEST_F(ToolFaults, AFirmwareWriteCutByADisconnectSaysTheFlashHoldsAPartialImage) {
  // The instrument goes away at the third page program of the updater (0x2A000 + 0x14).
  json d = current();
  d["faults"] = json::parse(
      R"({"bus_errors": [{"address": "0x2A014", "error": "disconnect", "access": "write",
                          "skip": 2}]})");
  const std::string sim = instrument(d);
  const std::string image = file("image.bin");
  {
    std::ofstream out(image, std::ios::binary);
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(i * 7));
  }
  const Result r = runTool({"firmware", "write", image, "--yes", "--sim", sim});
  EXPECT_EQ(r.exit, 4) << r.output;
  for (const char* text :
       {"(the instrument disconnected): the flash now holds a partial image at 0x",
        "Reconnect it and write the file again (tdc firmware write",
        "reprogram the flash over JTAG"}) {
    EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n" << r.output;
  }
}

TEST_F(ToolFaults, TheSummarySaysHowManyTagsTheFilesHoldWhenTheFileLimitEndsTheRecording) {
  const std::string out = file("limited.ttm");
  const Result r = runTool(
      {"timetag", "1", "--sim", "--time", "2s", "--out", out, "--max-size", "20kB", "--json"});
  ASSERT_EQ(r.exit, 0) << r.output;
  const json j = jsonOf(r);
  ASSERT_TRUE(j.contains("stored")) << r.output;
  const auto stored = j["stored"].get<std::uint64_t>();
  EXPECT_EQ(fs::file_size(out), 80 + 9 * stored);
  EXPECT_EQ(j["tags"].get<std::uint64_t>(), stored + j["not_stored"].get<std::uint64_t>());
  EXPECT_EQ(headerWord(out, 8), 1u) << "the file limit is a clean end";
}

TEST_F(ToolFaults, AFailedRecordingLeavesNoHeaderClaimingACleanEnd) {
  json lostUnreadable = current();
  lostUnreadable["faults"] = json::parse(
      R"({"bus_errors": [{"address": "0x25108", "error": "slverr", "access": "read"}]})");
  json disconnects = current();
  disconnects["faults"] = json::parse(R"({"disconnect_at_s": 0.3})");
  const struct {
    const char* name;
    json description;
    int exit;
  } cases[] = {{"lost events unreadable", lostUnreadable, 1}, {"disconnect", disconnects, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = file(std::string(c.name) + ".ttm");
    const Result r =
        runTool({"timetag", "1", "--sim", instrument(c.description), "--time", "2s", "--out", out});
    EXPECT_EQ(r.exit, c.exit) << r.output;
    ASSERT_TRUE(fs::exists(out));
    EXPECT_GE(fs::file_size(out), 80u) << "a header, so that readers see what the file is";
    EXPECT_EQ(headerWord(out, 8), 0u) << "no final header";
  }
}

TEST_F(ToolFaults, AnUnreadableSyncPeriodIsShownToTheUser) {
  json d = current();
  d["faults"] = json::parse(R"({"bus_errors": [
      {"first": "0x11300", "last": "0x11307", "error": "slverr", "access": "read"}]})");
  const Result r = runTool({"timetag", "1", "--time", "0.3s", "--sim", instrument(d)});
  EXPECT_EQ(r.exit, 0) << r.output;
  EXPECT_NE(r.output.find("warning: the SYNC period could not be read"), std::string::npos)
      << r.output;
}

TEST_F(ToolFaults, CountWatchShowsDroppedPushes) {
  json d = current();
  d["faults"] =
      json::parse(R"({"dropped_pushes": {"count": 2, "first": "0x20100", "last": "0x201FF"}})");
  const Result r = runTool(
      {"count", "--watch", "--blocks", "4", "--time", "20ms", "--json", "--sim", instrument(d)});
  ASSERT_EQ(r.exit, 0) << r.output;
  std::uint64_t dropped = 0, lastBlock = 0;
  std::size_t lines = 0;
  std::size_t at = 0;
  while ((at = r.output.find("{\"block\"", at)) != std::string::npos) {
    const auto end = r.output.find('\n', at);
    const json line = json::parse(r.output.substr(at, end - at));
    dropped += line["dropped_before"].get<std::uint64_t>();
    lastBlock = line["block"].get<std::uint64_t>();
    ++lines;
    at = end;
  }
  EXPECT_EQ(lines, 4u);
  // The two injected drops always show; a slow machine (a sanitizer build) may also miss a block
  // whose successor arrived before the first was taken, and that counts too.
  EXPECT_GE(dropped, 2u);
  EXPECT_EQ(lastBlock, lines + dropped) << "block numbers count the dropped integrations";
}

}  // namespace
