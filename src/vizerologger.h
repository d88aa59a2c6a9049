// The library's own log records (not installed): the spdlog logger behind vizerolog.h and the
// VZ_LOG_* macros.
#pragma once

#include <spdlog/spdlog.h>

#include <string>

#include "vizerolog.h"

static_assert(vizeroLog::TRACE == SPDLOG_LEVEL_TRACE && vizeroLog::DEBUG == SPDLOG_LEVEL_DEBUG &&
                  vizeroLog::INFO == SPDLOG_LEVEL_INFO && vizeroLog::WARN == SPDLOG_LEVEL_WARN &&
                  vizeroLog::ERR == SPDLOG_LEVEL_ERROR &&
                  vizeroLog::CRITICAL == SPDLOG_LEVEL_CRITICAL &&
                  vizeroLog::OFF == SPDLOG_LEVEL_OFF,
              "the levels are spdlog's numbers");

namespace vizero::detail {

// The logger, created on first use (thread-safe, once per process).
spdlog::logger& logger();

// "/path/to/src/modules/tdcchannel.cpp" -> "modules/tdcchannel.cpp"; other paths -> base name.
constexpr const char* sourceFile(const char* path) {
  const char* base = path;
  const char* afterSrc = nullptr;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') {
      base = p + 1;
      if (p[1] == 's' && p[2] == 'r' && p[3] == 'c' && p[4] == '/') afterSrc = p + 5;
    }
  }
  return afterSrc ? afterSrc : base;
}

// "std::unique_ptr<X> TDCChannel::getCT(int)::<lambda()>" -> "TDCChannel::getCT"
std::string functionName(const char* prettyFunction);

}  // namespace vizero::detail

// Logging macros used throughout the library. Arguments are evaluated only when the level is
// enabled. Every record carries the source file, line and "Class::method".
#define VZ_LOG(level, ...)                                                                         \
  do {                                                                                             \
    ::spdlog::logger& vz_logger_ = ::vizero::detail::logger();                                     \
    if (vz_logger_.should_log(level)) {                                                            \
      static const std::string vz_function_ = ::vizero::detail::functionName(__PRETTY_FUNCTION__); \
      vz_logger_.log(::spdlog::source_loc{::vizero::detail::sourceFile(__FILE__), __LINE__,        \
                                          vz_function_.c_str()},                                   \
                     level, __VA_ARGS__);                                                          \
    }                                                                                              \
  } while (0)

// A trace record: VZ_LOG_TRACE("format {}", args...) (fmt syntax).
#define VZ_LOG_TRACE(...) VZ_LOG(::spdlog::level::trace, __VA_ARGS__)
// A debug record (fmt syntax).
#define VZ_LOG_DEBUG(...) VZ_LOG(::spdlog::level::debug, __VA_ARGS__)
// An information record (fmt syntax).
#define VZ_LOG_INFO(...) VZ_LOG(::spdlog::level::info, __VA_ARGS__)
// A warning record (fmt syntax).
#define VZ_LOG_WARN(...) VZ_LOG(::spdlog::level::warn, __VA_ARGS__)
// An error record (fmt syntax).
#define VZ_LOG_ERROR(...) VZ_LOG(::spdlog::level::err, __VA_ARGS__)
