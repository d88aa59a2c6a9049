// Captures the library's log records for a test: level, text, source file and function.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vizerologger.h"

namespace tdc_test {

// One log record as the capture sink saw it; `file` and `function` are empty strings when the
// record carries no source location, so a test can compare them without a null check.
struct LogRecord {
  spdlog::level::level_enum level;
  std::string text;
  std::string file;
  std::string function;
  int line;
};

// A spdlog sink that keeps each record in memory; `base_sink<std::mutex>` holds `mutex_` while it
// calls `sink_it_` and `flush_`, and `records()` and `clear()` take that same mutex, so a test
// thread can read while another thread logs.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy taken under the lock, so the caller can go through it while logging goes on.
  std::vector<LogRecord> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 protected:
  // Runs with `mutex_` already held by the base class; the payload is a view that is not
  // null-terminated, so its data and size are copied, and null file and function names become "".
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back(LogRecord{msg.level, std::string(msg.payload.data(), msg.payload.size()),
                                 msg.source.filename ? msg.source.filename : "",
                                 msg.source.funcname ? msg.source.funcname : "", msg.source.line});
  }
  // Records are stored as they arrive, so there is nothing to flush.
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

// While alive, every record of the library logger is kept (and the level is TRACE unless
// another level is given); the console sink is silenced.
class LogCapture {
 public:
  // The logger's sinks and level are saved before being replaced, so the destructor can put them
  // back; with `sink_` as the only sink, nothing reaches the console.
  explicit LogCapture(vizeroLog::level_t level = vizeroLog::TRACE)
      : sink_(std::make_shared<CaptureSink>()) {
    auto& logger = vizero::detail::logger();
    saved_ = logger.sinks();
    previous_ = vizeroLog::getLevel();
    logger.sinks() = {sink_};
    vizeroLog::setLevel(level);
  }
  // Flushes while the capture sink is still installed, then restores the saved sinks and the
  // previous level.
  ~LogCapture() {
    auto& logger = vizero::detail::logger();
    logger.flush();
    logger.sinks() = saved_;
    vizeroLog::setLevel(previous_);
  }
  // Copying is deleted because two copies would each restore the saved sinks and level on
  // destruction.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() { return sink_->records(); }
  void clear() { sink_->clear(); }
  // Filters one snapshot of the records by exact level, keeping their order.
  std::vector<LogRecord> at(spdlog::level::level_enum level) {
    auto all = records();
    std::vector<LogRecord> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [level](const LogRecord& r) { return r.level == level; });
    return out;
  }
  std::vector<std::string> texts(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& r : at(level)) out.push_back(r.text);
    return out;
  }
  // Only the `err` level counts here; `critical` records are not included, and `warnings()`
  // likewise takes `warn` only.
  std::vector<std::string> errors() { return texts(spdlog::level::err); }
  std::vector<std::string> warnings() { return texts(spdlog::level::warn); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::vector<spdlog::sink_ptr> saved_;
  vizeroLog::level_t previous_;
};

}  // namespace tdc_test
