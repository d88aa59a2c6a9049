// tdc timetag: tag every edge of the chosen channels for a while, into rotating binary or CSV
// files or just counted; tdc convert: a binary time-tag file as CSV.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "checks.h"
#include "commands.h"
#include "interrupt.h"
#include "modules/tdcchannel.h"
#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/tdcmodule.h"
#include "units.h"

namespace tdctool {
namespace {

struct TimetagArgs {
  std::vector<std::string> channels;
  std::string time = "1s";
  std::string out;
  std::string format = "bin";
  std::string maxSize;
  std::string maxDuration;
  // 0: not given. A path with a format field then rotates without a file limit; a plain path
  // is one file.
  unsigned int maxFiles = 0;
  bool maxFilesGiven = false;
  std::string unit = "hw";
  bool noReconstruct = false;
  bool collapse = false;
  unsigned int ttm = 0;
};

using Edge = TDCChannel::edgeTrigger_type;

std::pair<std::uint8_t, Edge> parseChannel(const std::string& text) {
  const ChannelEdge c = parseChannelEdge(text, "channel " + text, 255, /*allowBoth=*/true);
  return {static_cast<std::uint8_t>(c.channel), c.edge};
}

double duration(const std::string& text, const char* what) {
  try {
    return parseDuration(text);
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, std::string(what) + ": " + e.what());
  }
}

// Femtoseconds, or HW_LSB for "hw".
std::uint64_t parseUnit(const std::string& text) {
  if (text == "hw" || text == "lsb") return TTMModule::HW_LSB;
  const double fs = std::round(duration(text, "--unit") / TTMModule::UNIT_BASE);
  if (!(fs >= 1 && fs < 1.8e19)) throw ToolError(kUsage, "--unit: " + text + " is out of range");
  return static_cast<std::uint64_t>(fs);
}

// What the callback saw, per channel and edge.
class Tally {
 public:
  void add(const std::vector<TTMModule::measurement>& v) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : v) ++counts_[{m.channel, m.edge}];
    total_ += v.size();
  }
  std::map<std::pair<int, int>, std::uint64_t> counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<int, int>, std::uint64_t> counts_;
  std::uint64_t total_ = 0;
};

void runTimetag(const GlobalOptions& options, const TimetagArgs& args) {
  // No channel named: every channel of the TDC, rising edges (filled in once it is open).
  std::map<std::uint8_t, Edge> channels;
  for (const auto& c : args.channels) {
    const auto [channel, edge] = parseChannel(c);
    channels[channel] = edge;
  }
  const double seconds = duration(args.time, "--time");
  if (!(seconds > 0)) throw ToolError(kUsage, "--time: must be positive");
  const std::uint64_t unit = parseUnit(args.unit);
  TTMModule::file_writer::file_format format;
  if (args.format == "bin") {
    format = TTMModule::file_writer::BINARY;
  } else if (args.format == "csv") {
    format = TTMModule::file_writer::CSV;
  } else {
    throw ToolError(kUsage, "--format: '" + args.format + "' is not bin or csv");
  }
  std::uint64_t maxSize = 0;
  if (!args.maxSize.empty()) maxSize = positiveSize(args.maxSize, "--max-size");
  std::chrono::seconds maxDuration{0};
  if (!args.maxDuration.empty()) {
    const double s = duration(args.maxDuration, "--max-duration");
    if (!(s >= 1 && s < 1e12)) throw ToolError(kUsage, "--max-duration: at least 1 s");
    maxDuration = std::chrono::seconds(static_cast<std::int64_t>(s));
  }
  unsigned int maxFiles = args.maxFiles;
  if (args.maxFilesGiven && maxFiles == 0) {
    throw ToolError(kUsage, "--max-files: between 1 and 65535");
  } else if (maxFiles == 0) {
    maxFiles = args.out.find('{') != std::string::npos ? 65535 : 1;
  } else if (maxFiles > 65535) {
    throw ToolError(kUsage, "--max-files: between 1 and 65535");
  }
  if (args.out.empty() && (maxSize || maxDuration.count() || maxFiles > 1)) {
    throw ToolError(kUsage, "--max-size, --max-duration and --max-files need --out");
  }

  Session session(options);
  TTMModule& ttm = session.module<TTMModule>(args.ttm);

  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool filesDone = false;
  std::optional<TTMModule::file_writer> writer;
  if (!args.out.empty()) {
    try {
      writer.emplace(args.out, format, false, &ttm, static_cast<std::uint16_t>(maxFiles), maxSize,
                     maxDuration, [&] {
                       std::lock_guard<std::mutex> lock(doneMutex);
                       filesDone = true;
                       doneCv.notify_all();
                     });
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string("--out: ") + e.what());
    }
    if (writer->has_failed()) throw ToolError(kFailure, "can't create " + writer->file_name(0));
  }
  // A command that fails leaves files whose header does not claim a complete recording.
  struct AbandonOnError {
    std::optional<TTMModule::file_writer>& writer;
    int exceptions = std::uncaught_exceptions();
    ~AbandonOnError() {
      if (writer && std::uncaught_exceptions() > exceptions) writer->abandon();
    }
  } abandonOnError{writer};

  if (channels.empty()) {
    const auto count = std::min<std::uint32_t>(session.module<TDCModule>().ch_num, 128);
    for (std::uint32_t c = 0; c < count; ++c) {
      channels[static_cast<std::uint8_t>(c)] = TDCChannel::RISING;
    }
  }
  ttm.syncReconstruct = !args.noReconstruct;
  ttm.syncCollapse = args.collapse;
  Tally tally;
  InterruptGuard interrupt;
  try {
    ttm.enable(
        [&](std::vector<TTMModule::measurement> v) {
          tally.add(v);
          if (writer) writer->write(std::move(v));
        },
        unit, channels, TDCChannel::NONE);
  } catch (const std::invalid_argument&) {
    throw ToolError(kUsage, fmt::format("a channel is outside the TDC (it has {} channels)",
                                        session.module<TDCModule>().ch_num));
  }
  // Stops the acquisition however the command ends; the files close when `writer` goes.
  struct Stop {
    TTMModule& ttm;
    bool active = true;
    ~Stop() {
      if (!active) return;
      try {
        ttm.disable();
        ttm.queue_waitEmpty(std::chrono::milliseconds(2000));
      } catch (const std::exception&) {
      }
    }
  } stop{ttm};

  const bool tty = isatty(STDERR_FILENO) != 0 && !options.json;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = deadlineAfter(start, seconds);
  bool interrupted = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(doneMutex);
      const auto next =
          std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      doneCv.wait_until(lock, next, [&] { return filesDone; });
      if (filesDone) break;
    }
    if (InterruptGuard::interrupted()) {
      interrupted = true;
      break;
    }
    if (session.disconnected()) throw Session::disconnectedError();
    const auto now = std::chrono::steady_clock::now();
    if (tty) {
      const double elapsed = std::chrono::duration<double>(now - start).count();
      const std::uint64_t tags = ttm.captured_events();
      std::string line =
          fmt::format("\r{:>8} {:>12} tags {:>12} lost {:>10} queued", formatDuration(elapsed),
                      tags, ttm.lost_events(), formatSize(ttm.queue_size()));
      if (writer)
        line += fmt::format("  file {} {}", writer->get_file_count(),
                            formatSize(writer->get_total_size()));
      std::cerr << line << std::flush;
    }
    if (now >= deadline) break;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop.active = false;
  ttm.disable();
  if (!ttm.queue_waitEmpty(std::chrono::milliseconds(10000))) {
    throw ToolError(kFailure, "the instrument did not close the time-tag stream");
  }
  if (tty) std::cerr << "\n";
  const std::uint64_t lost = ttm.lost_events();
  const std::uint64_t tags = ttm.captured_events();
  if (ttm.sync_reconstruction_failed() && !args.noReconstruct) {
    std::cerr << "tdc: warning: the SYNC period could not be read; no SYNC events were "
                 "reconstructed\n";
  }
  std::uint16_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t stored = 0, unstored = 0;
  bool failed = false;
  std::vector<std::string> names;
  if (writer) {
    files = writer->get_file_count();
    bytes = writer->get_total_size();
    failed = writer->has_failed();
    stored = writer->get_record_count();
    unstored = writer->get_unstored_count();
    for (std::uint16_t i = 0; i < files; ++i) names.push_back(writer->file_name(i));
    writer.reset();  // final header
  }
  const auto counts = tally.counts();

  if (options.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [key, n] : counts) {
      list.push_back({{"channel", key.first},
                      {"edge", TDCChannel::edgeTrigger_str[key.second & 3]},
                      {"count", n}});
    }
    printJson({{"duration_s", elapsed},
               {"tags", tags},
               {"lost", lost},
               {"conversion_factor", ttm.get_conversion_factor()},
               {"channels", list},
               {"files", names},
               {"bytes", bytes},
               {"stored", stored},
               {"not_stored", unstored},
               {"interrupted", interrupted}});
  } else {
    std::cout << fmt::format("Tagged {} {}: {} tags ({}), {} lost\n",
                             interrupted ? "until Ctrl-C," : "for", formatDuration(elapsed), tags,
                             formatRate(elapsed > 0 ? tags / elapsed : 0), lost);
    std::cout << fmt::format("{:>4}  {:<8} {:>14}\n", "CH", "EDGE", "TAGS");
    for (const auto& [key, n] : counts) {
      std::cout << fmt::format("{:>4}  {:<8} {:>14}\n", key.first,
                               TDCChannel::edgeTrigger_str[key.second & 3], n);
    }
    if (!names.empty()) {
      std::cout << fmt::format("{} written in {} file{}: {}{}\n", formatSize(bytes), files,
                               files == 1 ? "" : "s", names.front(),
                               files > 1 ? " ... " + names.back() : "");
      if (unstored != 0) {
        std::cout << fmt::format(
            "{} tags stored; the {} that came after the files were complete "
            "are not stored\n",
            stored, unstored);
      }
    }
  }
  if (failed) throw ToolError(kFailure, "writing the time-tag files failed: data are missing");
  if (interrupted) throw ToolError(kInterrupted, "interrupted");
}

struct ConvertArgs {
  std::string file;
  std::string to = "csv";
  std::string out;
};

void runConvert(const GlobalOptions& options, const ConvertArgs& args) {
  if (args.to != "csv") throw ToolError(kUsage, "--to: only csv is supported");
  std::optional<TTMFileReader> reader;
  try {
    reader.emplace(args.file);
  } catch (const TTMFileError& e) {
    throw ToolError(kUsage, args.file + ": " + e.what());
  }
  std::string out = args.out;
  if (out.empty()) {
    const auto dot = args.file.find_last_of('.');
    const auto slash = args.file.find_last_of('/');
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    out = (hasExt ? args.file.substr(0, dot) : args.file) + ".csv";
  }
  const bool toStdout = out == "-";
  refuseOverwritingInput(args.file, out, "--out");
  std::ofstream file;
  if (!toStdout) {
    file.open(out, std::ios::out | std::ios::trunc);
    if (!file) throw ToolError(kFailure, "can't create " + out);
  }
  std::ostream& os = toStdout ? std::cout : file;
  try {
    ttmfile::convertToCsv(*reader, os);
  } catch (const TTMFileError& e) {
    throw ToolError(kFailure, args.file + ": " + e.what());
  }
  os.flush();
  if (!os) throw ToolError(kFailure, "can't write " + out);
  if (toStdout) return;
  const auto& h = reader->get_header();
  if (options.json) {
    printJson({{"file", args.file},
               {"out", out},
               {"records", reader->record_count()},
               {"trailing_bytes", reader->trailing_bytes()},
               {"final", h.final},
               {"lost", h.lostEvents ? nlohmann::json(*h.lostEvents) : nlohmann::json()}});
    return;
  }
  std::cout << fmt::format("{} records written to {}", reader->record_count(), out);
  if (reader->trailing_bytes() != 0) {
    std::cout << fmt::format(" ({} bytes of a cut record ignored)", reader->trailing_bytes());
  }
  std::cout << "\n";
  if (!h.final) {
    std::cout << "no final header (a file before the last of its recording, or a recording that "
                 "did not end cleanly): the lost-event count is unknown\n";
  }
}

}  // namespace

void addTimetagCommand(CLI::App& app, GlobalOptions& options) {
  auto args = std::make_shared<TimetagArgs>();
  auto* cmd = app.add_subcommand("timetag", "Tag every edge of the chosen channels");
  cmd->add_option("channels", args->channels,
                  "Channels with their edge: 1 2:falling 3:both (default: every channel, rising)");
  cmd->add_option("--time,-t", args->time, "How long to tag (e.g. 500ms, 10s)")
      ->capture_default_str();
  cmd->add_option("--out,-o", args->out,
                  "File to write; with several files a pattern with the file index, e.g. "
                  "run_{:03d}.ttm");
  cmd->add_option("--format", args->format, "bin or csv")->capture_default_str();
  cmd->add_option("--max-size", args->maxSize,
                  "Start a new file after this much data (e.g. 100MB)");
  cmd->add_option("--max-duration", args->maxDuration,
                  "Start a new file after this long (e.g. 60s)");
  auto* maxFiles =
      cmd->add_option("--max-files", args->maxFiles,
                      "Stop after this many files (default: no limit with a pattern, else 1)");
  cmd->add_option("--unit", args->unit, "Timestamp unit (e.g. 1ps), or hw for hardware LSB")
      ->capture_default_str();
  cmd->add_flag("--no-sync-reconstruct", args->noReconstruct,
                "Don't insert SYNC events at the SYNC period");
  cmd->add_flag("--sync-collapse", args->collapse,
                "Deliver only the last SYNC before each data event");
  cmd->add_option("--ttm", args->ttm, "Which time-tag module (instance index)")
      ->capture_default_str();
  cmd->callback([&options, args, maxFiles] {
    args->maxFilesGiven = maxFiles->count() > 0;
    runTimetag(options, *args);
  });
}

void addConvertCommand(CLI::App& app, GlobalOptions& options) {
  auto args = std::make_shared<ConvertArgs>();
  auto* cmd = app.add_subcommand("convert", "Convert a binary time-tag file");
  cmd->add_option("file", args->file, "Binary time-tag file")->required();
  cmd->add_option("--to", args->to, "Output format: csv")->capture_default_str();
  cmd->add_option("--out,-o", args->out, "Output file (default: FILE with .csv; - for stdout)");
  cmd->callback([&options, args] { runConvert(options, *args); });
}

}  // namespace tdctool
