// The logger's start-up configuration from the environment. Each case runs in its own process
// (see CMakeLists.txt), because the logger is created once per process.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tdcbackend.h"
#include "vizerologger.h"

namespace {
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TEST(LogEnv, UnsetMeansOffAndSilent) {
  ASSERT_EQ(std::getenv("VIZERO_LOG_LEVEL"), nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(vizeroLog::getLevel(), vizeroLog::OFF);
  VZ_LOG_ERROR("must not appear");
  vizero::detail::logger().flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LogEnv, LevelThreeShowsWarningsAndErrors) {
  testing::internal::CaptureStdout();
  TDCBackend backend;  // the backend creates the logger
  EXPECT_EQ(vizeroLog::getLevel(), vizeroLog::WARN);
  VZ_LOG_INFO("info record");
  VZ_LOG_WARN("warning record {:08x}", 0xABCu);
  VZ_LOG_ERROR("error record");
  vizero::detail::logger().flush();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("info record"), std::string::npos);
  EXPECT_NE(out.find("[warning ] :: warning record 00000abc"), std::string::npos) << out;
  EXPECT_NE(out.find("[error   ] :: error record"), std::string::npos) << out;
  // day, month cut to three letters, time, file right-aligned in 30 columns, line in 4
  const std::regex line(
      R"(\d{2} [A-Z][a-z]{2} \d{2}:\d{2}:\d{2} :  +test_logging_env\.cpp:\d+ * \[warning \] :: warning record 00000abc)");
  EXPECT_TRUE(std::regex_search(out, line)) << out;
}

TEST(LogEnv, TextWithoutDigitsMeansOff) {
  EXPECT_EQ(vizeroLog::getLevel(), vizeroLog::OFF);
}

TEST(LogEnv, OutOfRangeMeansOff) {
  EXPECT_EQ(vizeroLog::getLevel(), vizeroLog::OFF);
}

TEST(LogEnv, LeadingNumberIsTheLevel) {
  EXPECT_EQ(vizeroLog::getLevel(), vizeroLog::ERR);
}

TEST(LogEnv, FileIsAppendedThroughTheWorker) {
  const char* path = std::getenv("VIZERO_LOG_FILE");
  ASSERT_NE(path, nullptr);
  {
    std::ofstream old(path, std::ios::trunc);
    old << "old content\n";
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(vizeroLog::getLevel(), vizeroLog::WARN);
  for (int i = 0; i < 100; ++i) VZ_LOG_WARN("record {}", i);
  // Stopping the shared worker drains its queue into the file.
  spdlog::shutdown();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string text = slurp(path);
  EXPECT_EQ(text.rfind("old content\n", 0), 0u) << text;
  EXPECT_NE(text.find(":: record 0\n"), std::string::npos);
  EXPECT_NE(text.find(":: record 99\n"), std::string::npos);
  EXPECT_LT(text.find(":: record 0\n"), text.find(":: record 99\n"));
}
