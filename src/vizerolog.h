// The library's logging facade: one process-wide spdlog logger named "vizero". This header is
// the program's side (levels); the library's own records go through vizerologger.h, which is
// not installed, so that programs need no logging library's headers.
//
// VIZERO_LOG_LEVEL sets the initial level (0 trace .. 6 off; off when unset or unreadable) and
// VIZERO_LOG_FILE sends records to that file, appended, through spdlog's shared asynchronous
// worker, instead of the console.
#pragma once

#include "tdcexport.h"

#include <string>

namespace vizeroLog {

// Severity levels, spdlog's numbers: a record is written when its level is at least the
// logger's.
enum level_t : int {
  TRACE = 0,
  DEBUG = 1,
  INFO = 2,
  WARN = 3,
  ERR = 4,
  CRITICAL = 5,
  OFF = 6,
};

// The level records must reach to be written.
TDC_API level_t getLevel();
// Sets the level and returns the larger of `level` and WARN: the library itself writes
// warnings and errors only.
TDC_API level_t setLevel(level_t level);
// The lowest level the library writes records at: WARN.
TDC_API level_t getMinLevel();
// Console records go to standard error from now on instead of standard output (a log file set
// by VIZERO_LOG_FILE stays). For programs whose standard output is data; call it before other
// threads log.
TDC_API void consoleToStandardError();

}  // namespace vizeroLog
