#include "vizerologger.h"

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr const char* kPattern = "%^%d %3!b %H:%M:%S : %30s:%-4# [%-8l] :: %v%$";
constexpr std::size_t kQueueRecords = 8192;

spdlog::level::level_enum levelFromEnvironment() {
  const char* text = std::getenv("VIZERO_LOG_LEVEL");
  if (text == nullptr) return spdlog::level::off;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || value > static_cast<unsigned long>(spdlog::level::off)) {
    return spdlog::level::off;
  }
  return static_cast<spdlog::level::level_enum>(value);
}

std::shared_ptr<spdlog::logger> consoleLogger() {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
  return std::make_shared<spdlog::logger>("vizero", std::move(sink));
}

std::shared_ptr<spdlog::logger> createLogger() {
  std::shared_ptr<spdlog::logger> logger;
  std::string fileError;
  if (const char* path = std::getenv("VIZERO_LOG_FILE")) {
    try {
      auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false);
      // The shared worker pool: created here unless the application made one already.
      auto pool = spdlog::thread_pool();
      if (!pool) {
        spdlog::init_thread_pool(kQueueRecords, 1);
        pool = spdlog::thread_pool();
      }
      logger = std::make_shared<spdlog::async_logger>("vizero", std::move(sink), pool,
                                                      spdlog::async_overflow_policy::block);
    } catch (const spdlog::spdlog_ex& e) {
      fileError = e.what();
    }
  }
  if (!logger) logger = consoleLogger();
  logger->set_pattern(kPattern);
  logger->set_level(levelFromEnvironment());
  if (!fileError.empty()) {
    // An unusable log file must not take the application down; say so on the console.
    logger->error("Can't open log file, logging to the console: {:s}", fileError);
  }
  return logger;
}

}  // namespace

namespace vizero::detail {

spdlog::logger& logger() {
  // Created once, even with concurrent first callers, and never destroyed: worker threads may
  // still log while static objects are being torn down at exit.
  static const std::shared_ptr<spdlog::logger>* const instance =
      new std::shared_ptr<spdlog::logger>(createLogger());
  return **instance;
}

std::string functionName(const char* prettyFunction) {
  std::string text(prettyFunction);
  // Cut the parameter list of the outermost function: the first '(' outside template brackets.
  int angle = 0;
  std::size_t end = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == '(' && angle == 0) {
      // "operator()" keeps its own parentheses.
      if (i >= 8 && text.compare(i - 8, 8, "operator") == 0) continue;
      end = i;
      break;
    }
  }
  text.resize(end);
  // Drop the return type: everything up to the last blank outside template brackets.
  angle = 0;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == ' ' && angle == 0) begin = i + 1;
  }
  text.erase(0, begin);
  // The shared value types live in namespace tdc but are published as TDCSoftwareModule's.
  if (text.rfind("tdc::", 0) == 0) text.erase(0, 5);
  return text;
}

}  // namespace vizero::detail

namespace vizeroLog {

level_t getLevel() {
  return static_cast<level_t>(vizero::detail::logger().level());
}

level_t setLevel(level_t level) {
  vizero::detail::logger().set_level(static_cast<spdlog::level::level_enum>(level));
  return level > WARN ? level : WARN;
}

level_t getMinLevel() {
  return WARN;
}

void consoleToStandardError() {
  spdlog::logger& logger = vizero::detail::logger();
  for (auto& sink : logger.sinks()) {
    if (!std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(sink)) continue;
    sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
    sink->set_pattern(kPattern);
  }
}

}  // namespace vizeroLog
