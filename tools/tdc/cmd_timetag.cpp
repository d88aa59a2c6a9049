// tdc timetag: tag every edge of the chosen channels for a while, into rotating binary or CSV
// files or just counted (tdc convert is in cmd_convert.cpp).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "checks.h"
#include "commands.h"
#include "grouping.h"
#include "interrupt.h"
#include "modules/linkstream.h"
#include "modules/tdcchannel.h"
#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/tdcmodule.h"
#include "publishing.h"
#include "publishsink.h"
#include "series.h"
#include "tagsinks.h"
#include "units.h"

namespace tdctool {
namespace {

struct TimetagArgs {
  std::vector<std::string> channels;
  std::string time = "1s";
  std::string out;
  std::string format;  // empty: by the extension of --out, else bin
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
  std::string queueLimit = "1GiB";
  bool overwrite = false;
  PublishArgs publish;
};

using Edge = TDCChannel::edgeTrigger_type;

std::pair<std::uint8_t, Edge> parseChannel(const std::string& text, unsigned int channelCount) {
  const ChannelEdge c =
      parseChannelEdge(text, "channel " + text, std::min(channelCount, 256u), /*allowBoth=*/true);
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

// What the callback saw, per channel and edge. Each batch is counted in a flat array of its own
// and merged under the lock once, so that the acquisition's thread pays no map lookup and no
// lock per tag.
class Tally {
 public:
  void add(std::span<const TTMModule::measurement> v) {
    std::array<std::uint64_t, kSlots> batch{};
    for (const auto& m : v) ++batch[slot(m.channel, m.edge)];
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < kSlots; ++i) counts_[i] += batch[i];
    total_ += v.size();
  }
  // The channels and edges that had tags, in channel and then edge order.
  std::map<std::pair<int, int>, std::uint64_t> counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::pair<int, int>, std::uint64_t> seen;
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (counts_[i] != 0)
        seen.emplace(
            std::pair<int, int>(static_cast<int>(i / kEdges), static_cast<int>(i % kEdges)),
            counts_[i]);
    }
    return seen;
  }

 private:
  // A channel is one byte; an edge is NONE, RISING, FALLING or BOTH.
  static constexpr std::size_t kEdges = 4;
  static constexpr std::size_t kSlots = 256 * kEdges;
  static std::size_t slot(std::uint8_t channel, Edge edge) {
    return std::size_t{channel} * kEdges + (static_cast<std::size_t>(edge) & (kEdges - 1));
  }

  std::mutex mutex_;
  std::array<std::uint64_t, kSlots> counts_{};
  std::uint64_t total_ = 0;
};

// A sink refused before anything was written, in the options' words.
[[noreturn]] void refused(const tdcformats::RecordingRefused& e) {
  using Reason = tdcformats::RecordingRefused::Reason;
  if (e.reason == Reason::Exists) {
    throw ToolError(
        kUsage, std::string("--out: ") + e.what() + ", or pass --overwrite to replace the files");
  }
  if (e.reason == Reason::NotWritable) {
    throw ToolError(
        kUsage, e.folder ? fmt::format("--out: can't write files in '{}': {}", e.subject, e.what())
                         : fmt::format("--out: can't write '{}': {}", e.subject, e.what()));
  }
  throw ToolError(kUsage, std::string("--out: ") + e.what());
}

void runGroupTimetag(const GlobalOptions& options, const TimetagArgs& args,
                     tdcformats::RecordingPlan& plan, double seconds, unsigned int maxFiles);

void runTimetag(const GlobalOptions& options, const TimetagArgs& args) {
  const bool group = isGroup(options);
  // Channel syntax first; whether the TDC has them is checked once it is open.
  if (!group) {
    for (const auto& c : args.channels) parseChannel(c, 256);
  }
  const double seconds = duration(args.time, "--time");
  if (!(seconds > 0)) throw ToolError(kUsage, "--time: must be positive");
  const std::uint64_t unit = parseUnit(args.unit);
  using tdcformats::FileFormat;
  std::optional<FileFormat> given;
  if (args.format == "hdf5") {
    given = FileFormat::PhotonHdf5;
  } else if (args.format == "bin") {
    given = FileFormat::Binary;
  } else if (args.format == "csv") {
    given = FileFormat::Csv;
  } else if (!args.format.empty()) {
    throw ToolError(kUsage, "--format: '" + args.format + "' is not bin, csv or hdf5");
  }
  // The file's name and its format agree: a format not given follows from the extension of
  // --out, and one given must not contradict it.
  FileFormat chosen = given.value_or(FileFormat::Binary);
  if (!args.out.empty() && args.out != "-") {
    try {
      chosen = tdcformats::recordingFormat(args.out, given);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string(given ? "--format: " : "--out: ") + e.what());
    }
  }
  // Photon-HDF5 is written by the command itself.
  const bool hdf5 = chosen == FileFormat::PhotonHdf5;
  const TTMModule::file_writer::file_format format =
      chosen == FileFormat::Csv ? TTMModule::file_writer::CSV : TTMModule::file_writer::BINARY;
  std::uint64_t maxSize = 0;
  if (!args.maxSize.empty()) maxSize = positiveSize(args.maxSize, "--max-size");
  std::uint64_t queueLimit = 0;
  try {
    queueLimit = parseSize(args.queueLimit);
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, std::string("--queue-limit: ") + e.what());
  }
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
  if (hdf5 && (args.out.empty() || maxSize || maxDuration.count() || maxFiles > 1)) {
    throw ToolError(kUsage,
                    "--format hdf5: writes one file named by --out (no --max-size, "
                    "--max-duration, --max-files or pattern)");
  }
  // "--out -": CSV streamed to standard output; the summary then goes to standard error.
  const bool toStdout = args.out == "-";
  if (toStdout) {
    if (format != TTMModule::file_writer::CSV) {
      throw ToolError(kUsage, isatty(STDOUT_FILENO) != 0
                                  ? "--out -: binary time tags are not written to a terminal; "
                                    "use --format csv"
                                  : "--out -: only --format csv streams to standard output");
    }
    if (maxSize || maxDuration.count() || args.maxFiles > 1) {
      throw ToolError(kUsage,
                      "--out -: standard output does not rotate (no --max-size, "
                      "--max-duration or --max-files)");
    }
  }
  // Where the tags go, every sink checked before the instrument is opened: a pattern that makes
  // no good names, a file of an earlier recording or a folder that can't be written is refused.
  // The Photon-HDF5 header is made from the instrument when the recording starts.
  tdcformats::RecordingPlan plan;
  TDCModule* tdcForHeader = nullptr;
  TTMModule* ttmForHeader = nullptr;
  std::string serial;
  bool nanotimes = false;
  if (hdf5) {
    plan.hdf5(args.out, [&] {
      return tdcformats::photonHdf5InfoOf(*tdcForHeader, *ttmForHeader, unit, nanotimes, serial);
    });
  } else if (!args.out.empty() && !toStdout) {
    const tdcformats::Rotation rotation{static_cast<std::uint16_t>(maxFiles), maxSize, maxDuration};
    if (format == TTMModule::file_writer::CSV) {
      plan.csv(args.out, rotation);
    } else {
      plan.binary(args.out, rotation);
    }
  }
  const bool files = plan.size() != 0;
  plan.overwrite(args.overwrite);
  try {
    plan.check();
  } catch (const tdcformats::RecordingRefused& e) {
    refused(e);
  }
  if (group) {
    if (toStdout || hdf5 || unit != TTMModule::HW_LSB || !args.publish.endpoint.empty() ||
        args.ttm != 0) {
      throw ToolError(kUsage,
                      "a group of instruments records its merged stream into binary or CSV files "
                      "(--out), in the first instrument's time unit: not with --out -, --format "
                      "hdf5, --unit, --ttm or --publish (tdc convert makes Photon-HDF5 of it)");
    }
    runGroupTimetag(options, args, plan, seconds, maxFiles);
    return;
  }

  Session session(options);
  TTMModule& ttm = session.module<TTMModule>(args.ttm);
  TDCModule& tdc = session.module<TDCModule>();
  std::map<std::uint8_t, Edge> channels;
  for (const auto& c : args.channels) {
    const auto [channel, edge] = parseChannel(c, tdc.ch_num);
    channels[channel] = edge;
  }
  // The library keeps hardware units when asked for a unit finer than its LSB: refuse that
  // instead of delivering what was not asked for.
  if (unit != TTMModule::HW_LSB && static_cast<double>(unit) * TTMModule::UNIT_BASE < tdc.LSB_s) {
    throw ToolError(kUsage,
                    fmt::format("--unit: {} is finer than the instrument's LSB of {}; "
                                "use a unit of at least {}, or hw for LSB units",
                                args.unit, formatDuration(tdc.LSB_s), formatDuration(tdc.LSB_s)));
  }

  // Subscribers get every batch as delivered, with the lost count the command last read (the
  // callback never reads registers itself). The publisher starts (and its subscribers are
  // awaited) before any file is created: a bad endpoint or Ctrl-C while waiting leaves an
  // existing file as it was.
  const auto publisher = startPublisher(options, args.publish, "time tags");
  if (publisher) {
    const double tagLsbFs = std::ldexp(tdc.LSB_s, static_cast<int>(ttm.lsb_exponent())) / 1e-15;
    const bool converted =
        unit != TTMModule::HW_LSB && std::floor(tagLsbFs) < static_cast<double>(unit);
    publisher->setTagFormat(converted ? static_cast<double>(unit) / 1000 : tagLsbFs / 1000,
                            tdc.ch_num);
  }

  tdcForHeader = &tdc;
  ttmForHeader = &ttm;
  serial = session.serial();
  // Nanotimes after each SYNC when channel 0 is tagged.
  nanotimes = !args.noReconstruct && (channels.empty() || channels.count(0) != 0);
  if (publisher) plan.add(std::make_unique<tdcpublish::RecordingSink>(*publisher));
  // Only now is a file created. A command that fails leaves files whose header does not claim a
  // complete recording.
  std::unique_ptr<tdcformats::Recording> recording;
  try {
    recording = plan.start(&ttm);
  } catch (const tdcformats::RecordingRefused& e) {
    refused(e);
  } catch (const tdcformats::SinkFailed& e) {
    throw ToolError(kFailure, e.what());
  }

  if (channels.empty()) {
    const auto count = std::min<std::uint32_t>(tdc.ch_num, 128);
    for (std::uint32_t c = 0; c < count; ++c) {
      channels[static_cast<std::uint8_t>(c)] = TDCChannel::RISING;
    }
  }
  // Both queues between the instrument and the files: the link's and the module's.
  ttm.set_queue_limit(queueLimit);
  setLinkStreamQueueLimit(*session.backend().getHwlinkHandler(), queueLimit);
  ttm.syncReconstruct = !args.noReconstruct;
  ttm.syncCollapse = args.collapse;
  Tally tally;
  InterruptGuard interrupt;
  // Standard output: the CSV header before the first batch, then one line per tag.
  std::atomic<bool> stdoutFailed{false};
  bool headerWritten = false;
  const auto acquisitionStart = std::chrono::system_clock::now();
  const auto writeStdout = [&](std::span<const TTMModule::measurement> v) {
    if (stdoutFailed) return;
    std::string text;
    if (!headerWritten) {
      headerWritten = true;
      ttmfile::csv_header h;
      h.acquisitionStartTicks =
          std::chrono::duration_cast<std::chrono::microseconds>(acquisitionStart.time_since_epoch())
              .count() *
          10;
      h.tdcPeriodFs = static_cast<std::uint64_t>(std::llround(tdc.period * 1e15));
      h.fineBits = tdc.fineBits;
      h.conversionFactor =
          ttmfile::fileConversionFactor(ttm.get_conversion_factor(), ttm.lsb_exponent());
      h.channelCount = tdc.ch_num;
      text = ttmfile::csvHeader(h);
    }
    for (const auto& m : v) ttmfile::appendCsvLine(text, m);
    std::cout << text;
    if (!std::cout) {
      noteStandardOutputFailure();
      stdoutFailed = true;
    }
  };
  // The callback runs on the module's worker thread and may still run when the command ends
  // early (after a disconnect the stream never closes): it goes through a gate that the command
  // closes, waiting for a call in progress, before anything the callback uses is destroyed.
  struct CallbackGate {
    std::mutex mutex;
    bool open = true;
  };
  const auto gate = std::make_shared<CallbackGate>();
  // The batches are counted, published and written, never kept: the module reuses their memory.
  ttm.enable_view(
      [&, gate](std::span<const TTMModule::measurement> v) {
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (!gate->open) return;
        tally.add(v);
        recording->write(v);
        if (toStdout) writeStdout(v);
      },
      unit, channels, TDCChannel::NONE);
  // Stops the acquisition however the command ends; the files close when `recording` goes.
  struct Stop {
    TTMModule& ttm;
    CallbackGate& gate;
    bool active = true;
    ~Stop() {
      if (active) {
        try {
          ttm.disable();
          ttm.queue_waitEmpty(std::chrono::milliseconds(2000));
        } catch (const std::exception&) {
        }
      }
      std::lock_guard<std::mutex> lock(gate.mutex);
      gate.open = false;
    }
  } stop{ttm, *gate};

  const bool tty = isatty(STDERR_FILENO) != 0 && !options.json;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = deadlineAfter(start, seconds);
  bool interrupted = false;
  for (;;) {
    {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (recording->waitComplete(
              std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(200)))) {
        break;
      }
    }
    if (InterruptGuard::interrupted()) {
      interrupted = true;
      break;
    }
    if (session.disconnected()) throw Session::disconnectedError();
    recording->noteLost(ttm.lost_events());
    const auto now = std::chrono::steady_clock::now();
    if (tty) {
      const double elapsed = std::chrono::duration<double>(now - start).count();
      const std::uint64_t tags = ttm.captured_events();
      std::string line =
          fmt::format("\r{:>8} {:>12} tags {:>12} lost {:>10} queued", formatDuration(elapsed),
                      tags, ttm.lost_events(), formatSize(ttm.queue_size()));
      if (files && !hdf5) {
        const auto [count, size] = recording->progress();
        line += fmt::format("  file {} {}", count, formatSize(size));
      }
      std::cerr << line << std::flush;
    }
    if (now >= deadline) break;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop.active = false;
  ttm.disable();
  drainTimeTags(ttm, session, tty);
  if (tty) std::cerr << "\n";
  if (toStdout) {
    if (!headerWritten) writeStdout({});
    checkStandardOutput();
  }
  const std::uint64_t lost = ttm.lost_events();
  const std::uint64_t tags = ttm.captured_events();
  // The files, then the publisher's end, in the plan's order.
  const tdcformats::RecordingResult result = recording->close(lost);
  if (ttm.sync_reconstruction_failed() && !args.noReconstruct) {
    std::cerr << "tdc: warning: the SYNC period could not be read; no SYNC events were "
                 "reconstructed\n";
  }
  std::size_t fileCount = 0;
  std::uint64_t bytes = 0;
  std::uint64_t stored = 0, unstored = 0;
  bool failed = false;
  std::string failure;
  std::vector<std::string> names;
  if (files) {
    const tdcformats::SinkResult& written = result.sinks.front();
    names = written.files;
    fileCount = names.size();
    bytes = written.bytes;
    stored = written.tags;
    unstored = written.unstored;
    failed = written.failed;
    failure = written.error;
  }
  const auto counts = tally.counts();

  if (options.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [key, n] : counts) {
      list.push_back({{"channel", key.first},
                      {"edge", TDCChannel::edgeTrigger_str[key.second & 3]},
                      {"count", n}});
    }
    if (failed) bytes = 0;
    printJson({{"duration_s", elapsed},
               {"tags", tags},
               {"lost", lost},
               {"conversion_factor", ttm.get_conversion_factor()},
               {"channels", list},
               {"files", names},
               {"bytes", bytes},
               {"stored", stored},
               {"not_stored", unstored},
               {"write_failed", failed},
               {"interrupted", interrupted}});
  } else {
    // With the tags on standard output the summary goes to standard error.
    std::ostream& os = toStdout ? std::cerr : std::cout;
    os << fmt::format("Tagged {} {}: {} tags ({}), {} lost\n",
                      interrupted ? "until Ctrl-C," : "for", formatDuration(elapsed), tags,
                      formatRate(elapsed > 0 ? tags / elapsed : 0), lost);
    os << fmt::format("{:>4}  {:<8} {:>14}\n", "CH", "EDGE", "TAGS");
    for (const auto& [key, n] : counts) {
      os << fmt::format("{:>4}  {:<8} {:>14}\n", key.first,
                        TDCChannel::edgeTrigger_str[key.second & 3], n);
    }
    // A failed recording claims no bytes: what the files hold is not what was counted.
    if (!names.empty() && !failed) {
      os << fmt::format("{} written in {} file{}: {}{}\n", formatSize(bytes), fileCount,
                        fileCount == 1 ? "" : "s", names.front(),
                        fileCount > 1 ? " ... " + names.back() : "");
      if (unstored != 0) {
        os << fmt::format(
            "{} tags stored; the {} that came after the files were complete "
            "are not stored\n",
            stored, unstored);
      }
    }
  }
  if (failed && hdf5) {
    throw ToolError(kFailure, fmt::format("writing {} failed ({}): tags are missing from the file",
                                          args.out, failure));
  }
  if (failed) {
    throw ToolError(kFailure, fmt::format("writing {} failed ({}): tags are missing from the files",
                                          names.empty() ? args.out : names.back(), failure));
  }
  if (interrupted) throw ToolError(kInterrupted, "interrupted");
}

// One channel of a group with its edge: "i:c" or "i:c:EDGE" (rising when none is given).
std::pair<tdcmeasure::Channel, tdc::TimeTag::Edge> parseGroupChannelEdge(
    const tdcmeasure::InstrumentGroup& group, const std::string& text) {
  const auto first = text.find(':');
  const auto second = first == std::string::npos ? first : text.find(':', first + 1);
  const std::string channel = text.substr(0, second);
  if (first == std::string::npos) {
    throw ToolError(kUsage, fmt::format("channel {}: a channel of a group is INSTRUMENT:CHANNEL "
                                        "(e.g. 1:3 or 1:3:falling)",
                                        text));
  }
  tdcmeasure::Channel number = 0;
  try {
    number = group.channel(channel);
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, fmt::format("channel {}: {}", text, e.what()));
  }
  tdc::TimeTag::Edge edge = tdc::TimeTag::RISING;
  if (second != std::string::npos) {
    const std::string name = text.substr(second + 1);
    if (name == "rising") {
      edge = tdc::TimeTag::RISING;
    } else if (name == "falling") {
      edge = tdc::TimeTag::FALLING;
    } else if (name == "both") {
      edge = tdc::TimeTag::BOTH;
    } else {
      throw ToolError(kUsage, fmt::format("channel {}: '{}' is not an edge (rising, falling, both)",
                                          text, name));
    }
  }
  return {number, edge};
}

// Several instruments as one: their merged stream, in the group's time base, into the files of
// `plan` (checked already), with the group's description beside the first file.
void runGroupTimetag(const GlobalOptions& options, const TimetagArgs& args,
                     tdcformats::RecordingPlan& plan, double seconds, unsigned int maxFiles) {
  // The description beside the first file is one of the recording's files: an earlier one is
  // kept unless --overwrite.
  const bool files = plan.size() != 0;
  std::string sidecar;
  if (files) {
    const std::string first = ttmfile::fileName(args.out, maxFiles, 0);
    sidecar = tdcmeasure::InstrumentGroup::sidecarPath(first);
    if (!args.overwrite && std::filesystem::exists(sidecar)) {
      throw ToolError(kUsage, fmt::format("--out: {} exists (the group's description of an "
                                          "earlier recording), or pass --overwrite to replace "
                                          "the files",
                                          sidecar));
    }
  }
  auto& group = openGroup(options);
  struct CloseGroup {
    ~CloseGroup() { closeGroup(); }
  } closeAtEnd;
  std::map<tdcmeasure::Channel, tdc::TimeTag::Edge> edges;
  for (const auto& c : args.channels) {
    const auto [channel, edge] = parseGroupChannelEdge(group, c);
    edges[channel] = edge;
  }
  if (edges.empty()) {
    // Every channel of every instrument, rising, but the common signal's.
    const auto& o = group.options();
    for (std::size_t i = 0; i < group.size(); ++i) {
      for (std::size_t c = 0; c < o.stride; ++c) {
        if (o.timeBase != tdcmeasure::TimeBase::none && c == o.referenceInput) continue;
        const auto name = fmt::format("{}:{}", i, c);
        try {
          edges[group.channel(name)] = tdc::TimeTag::RISING;
        } catch (const std::invalid_argument&) {
          break;  // past the instrument's channels
        }
      }
    }
  }
  std::unique_ptr<tdcformats::Recording> recording;
  // The files' header (time unit, TDC timing) is the first instrument's: the group's unit; its
  // channel count the group's numbering.
  plan.channelCount(group.size() * group.channels().stride());
  try {
    recording = plan.start(&group.instrument(0).module<TTMModule>().get());
  } catch (const tdcformats::RecordingRefused& e) {
    refused(e);
  } catch (const tdcformats::SinkFailed& e) {
    throw ToolError(kFailure, e.what());
  }
  Tally tally;
  std::atomic<std::uint64_t> lostTotal{0};
  InterruptGuard interrupt;
  try {
    group.start(edges, [&](const tdcmeasure::TagMerge::Batch& b) {
      std::uint64_t lost = 0;
      for (const auto n : b.lost) lost += n;
      lostTotal += lost;
      tally.add(b.tags);
      recording->noteLost(lostTotal.load());
      recording->write(b.tags);
    });
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, e.what());
  }
  const bool tty = isatty(STDERR_FILENO) != 0 && !options.json;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = deadlineAfter(start, seconds);
  bool interrupted = false;
  const auto tagged = [&group] {
    std::uint64_t n = 0;
    for (const auto& s : group.status()) n += s.tags;
    return n;
  };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || group.ended()) break;
    if (InterruptGuard::interrupted()) {
      interrupted = true;
      break;
    }
    if (tty) {
      const double elapsed = std::chrono::duration<double>(now - start).count();
      std::string line = fmt::format("\r{:>8} {:>12} tags {:>12} lost", formatDuration(elapsed),
                                     tagged(), lostTotal.load());
      if (files) {
        const auto [count, size] = recording->progress();
        line += fmt::format("  file {} {}", count, formatSize(size));
      }
      std::cerr << line << std::flush;
    }
    group.waitEnded(std::min(std::chrono::milliseconds(200),
                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - now + std::chrono::milliseconds(1))));
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Everything delivered before an instrument went away is in the files.
  std::string groupError;
  try {
    group.stop();
  } catch (const tdc::Error& e) {
    groupError = e.what();
  }
  if (tty) std::cerr << "\n";
  std::uint64_t lost = 0;
  for (const auto& m : group.status()) lost += m.lost;
  const std::uint64_t tags = tagged();
  const tdcformats::RecordingResult result = recording->close(lost);
  std::vector<std::string> names;
  std::uint64_t bytes = 0;
  bool failed = false;
  std::string failure;
  if (files) {
    const tdcformats::SinkResult& written = result.sinks.front();
    names = written.files;
    bytes = written.bytes;
    failed = written.failed;
    failure = written.error;
    try {
      group.writeSidecar(sidecar);
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    }
  }
  const auto counts = tally.counts();
  if (options.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [key, n] : counts) {
      list.push_back({{"channel", key.first},
                      {"name", group.channelName(static_cast<tdcmeasure::Channel>(key.first))},
                      {"edge", TDCChannel::edgeTrigger_str[key.second & 3]},
                      {"count", n}});
    }
    printJson({{"duration_s", elapsed},
               {"tags", tags},
               {"lost", lost},
               {"channels", list},
               {"files", names},
               {"group_description", sidecar},
               {"bytes", failed ? 0 : bytes},
               {"write_failed", failed},
               {"group", groupJson(group)},
               {"error", groupError.empty() ? nlohmann::json() : nlohmann::json(groupError)},
               {"interrupted", interrupted}});
  } else {
    std::cout << fmt::format("Tagged {} {}: {} tags ({}), {} lost\n",
                             interrupted ? "until Ctrl-C," : "for", formatDuration(elapsed), tags,
                             formatRate(elapsed > 0 ? tags / elapsed : 0), lost);
    std::cout << fmt::format("{:>6}  {:<8} {:>14}\n", "CH", "EDGE", "TAGS");
    for (const auto& [key, n] : counts) {
      std::cout << fmt::format("{:>6}  {:<8} {:>14}\n",
                               group.channelName(static_cast<tdcmeasure::Channel>(key.first)),
                               TDCChannel::edgeTrigger_str[key.second & 3], n);
    }
    if (!names.empty() && !failed) {
      std::cout << fmt::format("{} written in {} file{}: {}{}; the group's description in {}\n",
                               formatSize(bytes), names.size(), names.size() == 1 ? "" : "s",
                               names.front(), names.size() > 1 ? " ... " + names.back() : "",
                               sidecar);
    }
    std::cout << groupText(group);
  }
  if (!groupError.empty()) {
    throw ToolError(kDisconnected, groupError + (names.empty() ? std::string()
                                                               : "; the files hold every tag "
                                                                 "merged before it"));
  }
  if (failed) {
    throw ToolError(kFailure, fmt::format("writing {} failed ({}): tags are missing from the files",
                                          names.empty() ? args.out : names.back(), failure));
  }
  if (interrupted) throw ToolError(kInterrupted, "interrupted");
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
  cmd->add_option("--format", args->format,
                  "bin, csv or hdf5 (Photon-HDF5, one file); default: by the extension of --out "
                  "(.ttm/.bin, .csv, .h5/.hdf5), else bin");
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
  cmd->add_option("--queue-limit", args->queueLimit,
                  "Most data held in memory while the files or the host can't keep up; past "
                  "it data are dropped and counted as lost (e.g. 256MB; 0 for no limit)")
      ->capture_default_str();
  cmd->add_flag("--overwrite", args->overwrite,
                "Replace files of an earlier recording that have the names this one gives its "
                "files (without it such a recording is refused)");
  addPublishOptions(cmd, args->publish);
  cmd->callback([&options, args, maxFiles] {
    args->maxFilesGiven = maxFiles->count() > 0;
    runTimetag(options, *args);
  });
}

}  // namespace tdctool
