// tdc convert: a recording (binary time-tag files or Photon-HDF5, one file or a rotated series,
// whole or cut by time) as CSV, Photon-HDF5 or binary time-tag data.
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "checks.h"
#include "commands.h"
#include "csv.h"
#include "h5.h"
#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "photonhdf5.h"
#include "series.h"
#include "session.h"
#include "units.h"

namespace tdctool {
namespace {

// Filled by the options bound in addConvertCommand. runConvert takes a copy, so it can rewrite to
// once the format is known. compress is optional so that an absent level differs from 0.
struct ConvertArgs {
  std::vector<std::string> files;
  std::string to;  // empty: by the extension of --out, else csv
  std::string out;
  std::string unit = "file";
  std::string fromTime, toTime;
  std::optional<int> compress;
  std::string syncPeriod;
  bool skipMissing = false;
  bool overwrite = false;
};

// Converts a std::invalid_argument from parseDuration into a usage error headed by the option
// name.
double durationArg(const std::string& text, const char* what) {
  try {
    return parseDuration(text);
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, std::string(what) + ": " + e.what());
  }
}

// Replaces the extension of the first input, or appends one when there is none: "data/run_001.ttm"
// with ".csv" gives "data/run_001.csv". A dot only in a folder name, as in "my.dir/run", is not
// taken for an extension.
std::string defaultOut(const std::string& first, const std::string& ext) {
  const auto dot = first.find_last_of('.');
  const auto slash = first.find_last_of('/');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExt ? first.substr(0, dot) : first) + ext;
}

// Resolves the output format, checks the options that depend on it and the time cut, opens the
// series, and resolves --unit and the output path. Only then does it stream the tags, in batches
// of 65536, through the chosen writer. A summary follows unless the output is stdout.
void runConvert(const GlobalOptions& options, ConvertArgs args) {
  using tdcformats::FileFormat;
  std::optional<FileFormat> given;
  if (args.to == "csv") {
    given = FileFormat::Csv;
  } else if (args.to == "hdf5") {
    given = FileFormat::PhotonHdf5;
  } else if (args.to == "bin") {
    given = FileFormat::Binary;
  } else if (!args.to.empty()) {
    throw ToolError(kUsage, "--to: csv, hdf5 or bin");
  }
  // The output's name and its format agree: a format not given follows from the extension of
  // --out, and one given must not contradict it.
  FileFormat format = given.value_or(FileFormat::Csv);
  // With no --out, or with "-", there is no extension to go by, so the format given, or CSV,
  // stands.
  if (!args.out.empty() && args.out != "-") {
    try {
      format = tdcformats::recordingFormat(args.out, given, FileFormat::Csv);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string(given ? "--to: " : "--out: ") + e.what());
    }
  }
  // args.to is rewritten to the resolved format, so the checks below compare against it.
  args.to = format == FileFormat::Csv ? "csv" : format == FileFormat::PhotonHdf5 ? "hdf5" : "bin";
  // Options of the Photon-HDF5 writer say nothing to the other formats: refused there.
  if (args.to != "hdf5") {
    if (args.compress) throw ToolError(kUsage, "--compress: only with --to hdf5");
    if (!args.syncPeriod.empty()) throw ToolError(kUsage, "--sync-period: only with --to hdf5");
  }
  if (args.compress && (*args.compress < 0 || *args.compress > 9)) {
    throw ToolError(
        kUsage, fmt::format("--compress: {} is not a deflate level from 0 to 9", *args.compress));
  }
  tdcformats::Series::Options cut;
  if (!args.fromTime.empty()) cut.from = durationArg(args.fromTime, "--from-time");
  if (!args.toTime.empty()) cut.to = durationArg(args.toTime, "--to-time");
  try {
    tdcformats::checkCut(cut.from, cut.to, "--from-time", "--to-time");
  } catch (const tdcformats::BadCut& e) {
    throw ToolError(kUsage, e.what());
  }
  cut.skipMissing = args.skipMissing;
  std::optional<tdcformats::Series> opened;
  try {
    // expandRecording turns a list or pattern into the files of one recording. A gap in the series
    // is refused unless --skip-missing is given, and the hint says so.
    opened.emplace(tdcformats::expandRecording(args.files), cut);
  } catch (const tdcformats::MissingFilesError& e) {
    throw ToolError(
        kUsage, std::string(e.what()) + "; pass --skip-missing to read the files that are there");
  } catch (const tdcformats::RecordingError& e) {
    throw ToolError(kUsage, e.what());
  }
  tdcformats::Series& series = *opened;
  for (const auto& w : series.warnings()) std::cerr << "tdc: warning: " << w << '\n';
  const auto names = series.names();
  const TTMFileReader::header first = series.header();
  // The first file's time unit in femtoseconds; the times below multiply it by 1e-15 to get
  // seconds.
  const double fileUnitFs = first.unitFs();

  // --unit: the file's own, integer picoseconds, seconds, or a coarser duration.
  using U = tdcformats::CsvTimes::Unit;
  U unit = U::File;
  double scaledFs = 0;
  if (args.unit == "ps") {
    unit = U::Picoseconds;
  } else if (args.unit == "s") {
    unit = U::Seconds;
  } else if (args.unit != "file") {
    scaledFs = durationArg(args.unit, "--unit") / TTMModule::UNIT_BASE;
    // Written as !(a >= b) so NaN is refused too. The relative slack of 1e-12 lets a unit equal to
    // the file's pass despite rounding, and such a unit stays File, so nothing is rescaled.
    if (!(scaledFs >= fileUnitFs * (1 - 1e-12))) {
      throw ToolError(kUsage, fmt::format("--unit: {} is finer than the file's time unit of {}",
                                          args.unit, formatDuration(fileUnitFs * 1e-15)));
    }
    if (std::abs(scaledFs - fileUnitFs) > 1e-12 * fileUnitFs) unit = U::Scaled;
  }
  if (unit != U::File && args.to != "csv") throw ToolError(kUsage, "--unit: only with --to csv");

  const std::string ext = args.to == "csv" ? ".csv" : args.to == "hdf5" ? ".h5" : ".ttm";
  const std::string out = args.out.empty() ? defaultOut(names.front(), ext) : args.out;
  const bool toStdout = out == "-";
  if (toStdout && args.to != "csv") throw ToolError(kUsage, "--out: - is for CSV only");
  // Each input is checked against the output name before anything is written.
  for (const auto& input : names) refuseOverwritingInput(input, out, "--out");
  if (!toStdout) {
    // An existing file is kept unless --overwrite, as a recording keeps it.
    if (!args.overwrite) {
      std::string existing;
      try {
        existing = ttmfile::existingFile(out, 1);
      } catch (const std::invalid_argument& e) {
        throw ToolError(kUsage, std::string("--out: ") + e.what());
      }
      if (!existing.empty()) {
        throw ToolError(kUsage, "--out: " + ttmfile::existingFileMessage(existing) +
                                    ", or pass --overwrite to replace the files");
      }
    }
    checkOutputPath(out, "--out");
  }

  std::uint64_t records = 0;
  std::vector<tdcformats::Tag> batch;
  const auto fail = [&](const char* reason) {
    throw ToolError(kFailure, fmt::format("can't write '{}': {}", out, reason));
  };
  // Reading and writing errors are sorted by the catches at the end: a recording the reader
  // refuses is a usage error, while other read errors and HDF5 write errors are failures.
  try {
    if (args.to == "hdf5") {
      tdcformats::PhotonHdf5Info info;
      info.header = first;
      // A binary recording does not name its instrument: --serial does.
      info.serial = series.serial().empty() ? options.serial : series.serial();
      if (info.serial.empty()) {
        note(
            "the recording does not name its instrument (binary files do not carry its serial "
            "number): --serial SN names it in " +
            out);
      }
      info.sourceFile = names.front();
      info.deflate = args.compress.value_or(-1);
      if (!args.syncPeriod.empty()) {
        // The period in time units of the recording: with a unit of 1 ps (fileUnitFs 1000), 100 ns
        // gives 1e5. It must be from 1 up to, but not including, 4e9, and is rounded to the
        // nearest integer.
        const double p = durationArg(args.syncPeriod, "--sync-period") / (fileUnitFs * 1e-15);
        if (!(p >= 1 && p < 4e9)) {
          throw ToolError(kUsage,
                          fmt::format("--sync-period: {} is out of range: from one time unit of "
                                      "the recording ({}) to 4e9 of them ({})",
                                      args.syncPeriod, formatDuration(fileUnitFs * 1e-15),
                                      formatDuration(4e9 * fileUnitFs * 1e-15)));
        }
        info.syncPeriod = static_cast<std::uint64_t>(std::llround(p));
      }
      std::optional<std::uint64_t> lost;
      // A single file's header gives the lost count at once. For a series the count is read from
      // the last file below, and if that file's header can't be read, a series gets no count.
      if (names.size() == 1) lost = first.lostEvents;
      try {
        // Only the last file of a series knows the lost events.
        lost = TTMFileReader(names.back()).get_header().lostEvents;
      } catch (const TTMFileError&) {
      }
      tdcformats::PhotonHdf5Writer w(out, info);
      // read returns 0 once the series is exhausted; each batch is handed to the writer as soon as
      // it is read.
      while (series.read(batch, 1 << 16) != 0) {
        w.write(batch);
        records += batch.size();
      }
      w.close(lost);
    } else {
      std::ofstream file;
      if (!toStdout) {
        file.open(out, std::ios::out | std::ios::trunc | std::ios::binary);
        if (!file) fail(std::strerror(errno));
      }
      std::ostream& os = toStdout ? std::cout : file;
      std::string text;
      if (args.to == "csv") {
        // The names line, then the recording's comment lines as it wrote them (a rescaled unit
        // shows in the LSB line).
        tdcformats::CsvTimes csv(first, unit, scaledFs);
        ttmfile::csv_header ch;
        // The start time in ms is multiplied by 10000 with overflow detection; when the product
        // doesn't fit the field, 0 is written instead.
        if (__builtin_mul_overflow(first.acquisitionStartMs, std::int64_t{10000},
                                   &ch.acquisitionStartTicks)) {
          ch.acquisitionStartTicks = 0;
        }
        ch.fileIndex = first.fileIndex;
        ch.tdcPeriodFs = first.tdcPeriodFs;
        ch.fineBits = first.fineBits;
        ch.conversionFactor = first.conversionFactor;
        ch.channelCount = first.channelCount;
        if (unit == U::Scaled) {
          // For a scaled unit the LSB is tdcPeriodFs / 2^fineBits, with fineBits capped at 4096
          // before the int cast. conversionFactor becomes LSB/scaledFs as a fraction of 2^64: an
          // LSB of 1000 fs in 1 ns units (1e6 fs) gives about 1.8447e16. A factor of 2^64 or more
          // is written as 0.
          const double lsbFs =
              static_cast<double>(first.tdcPeriodFs) /
              std::ldexp(1.0, static_cast<int>(std::min<std::uint64_t>(first.fineBits, 4096)));
          const double factor = lsbFs / scaledFs * 18446744073709551616.0;
          ch.conversionFactor =
              factor >= 18446744073709551616.0 ? 0 : static_cast<std::uint64_t>(factor);
        }
        text = csv.columns() + ttmfile::csvHeader(ch);
        while (series.read(batch, 1 << 16) != 0) {
          for (const auto& m : batch) csv.append(text, m);
          records += batch.size();
          // Each batch is written as soon as it is formatted and text is emptied, so only one
          // batch is held at a time. An errno of 0 is reported as EIO.
          os.write(text.data(), static_cast<std::streamsize>(text.size()));
          if (!os) fail(std::strerror(errno ? errno : EIO));
          text.clear();
        }
        // With no tags the loop never wrote, so the header text is written alone.
        if (records == 0) os.write(text.data(), static_cast<std::streamsize>(text.size()));
      } else {
        // Binary: one file with the recording's header (final when the last file had one).
        std::uint64_t lost = ~std::uint64_t{0};
        bool final = false;
        // lost starts as all ones. final and the count come from the last file's header; if that
        // header can't be read, a first header that carries lost events counts as final.
        try {
          const auto h = TTMFileReader(names.back()).get_header();
          final = h.final;
          if (h.lostEvents) lost = *h.lostEvents;
        } catch (const TTMFileError&) {
          if (first.lostEvents) {
            final = true;
            lost = *first.lostEvents;
          }
        }
        // Ten 64-bit header words: the magic, 10, the start in ms, 0, the TDC period, conversion
        // factor, fine bits, channel count, the final flag, and the lost count, which stays all
        // ones unless final.
        const std::uint64_t words[10] = {TTMModule::file_writer::MAGIC,
                                         10,
                                         static_cast<std::uint64_t>(first.acquisitionStartMs),
                                         0,
                                         first.tdcPeriodFs,
                                         first.conversionFactor,
                                         first.fineBits,
                                         first.channelCount,
                                         final ? 1u : 0u,
                                         final ? lost : ~std::uint64_t{0}};
        text.resize(80);
        for (int i = 0; i < 10; ++i) {
          // Little-endian: byte b of word i goes to offset 8i+b, so the header takes 80 bytes.
          for (int b = 0; b < 8; ++b) text[8 * i + b] = static_cast<char>(words[i] >> (8 * b));
        }
        while (series.read(batch, 1 << 16) != 0) {
          const std::size_t at = text.size();
          // Each record takes 9 bytes after whatever the buffer already holds, which for the first
          // batch is the header.
          text.resize(at + 9 * batch.size());
          for (std::size_t i = 0; i < batch.size(); ++i) {
            ttmfile::encodeRecord(&text[at + 9 * i], batch[i]);
          }
          records += batch.size();
          os.write(text.data(), static_cast<std::streamsize>(text.size()));
          if (!os) fail(std::strerror(errno ? errno : EIO));
          text.clear();
        }
        if (records == 0) os.write(text.data(), static_cast<std::streamsize>(text.size()));
      }
      os.flush();
      // A write failure that only shows up when the buffered data is flushed is caught here.
      if (!os) fail(std::strerror(errno ? errno : EIO));
    }
  } catch (const tdcformats::BadRecording& e) {
    throw ToolError(kUsage, e.what());
  } catch (const tdcformats::RecordingError& e) {
    throw ToolError(kFailure, e.what());
  } catch (const tdcformats::h5::Error& e) {
    throw ToolError(kFailure, fmt::format("can't write '{}': {}", out, e.what()));
  }
  // With stdout the summary is left out, so it never mixes with the CSV.
  if (toStdout) return;
  const auto& read = series.filesRead();
  if (options.json) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& n : read) files.push_back(n);
    // Only the last file of a recording carries the final header and its lost events.
    nlohmann::json lost;
    bool final = false;
    try {
      const auto h = TTMFileReader(names.back()).get_header();
      final = h.final;
      // lost stays JSON null when the last header has no count or can't be read.
      if (h.lostEvents) lost = *h.lostEvents;
    } catch (const TTMFileError&) {
    }
    printJson({{"files", files},
               {"out", out},
               {"records", records},
               {"format", args.to},
               {"final", final},
               {"lost", lost}});
    return;
  }
  std::cout << fmt::format("{} records from {} file{} written to {}\n", records, read.size(),
                           read.size() == 1 ? "" : "s", out);
}

}  // namespace

// The parsed values live in a shared ConvertArgs held by the callback, which passes runConvert a
// copy. options is captured by reference and must outlive the parse.
void addConvertCommand(CLI::App& app, GlobalOptions& options) {
  auto args = std::make_shared<ConvertArgs>();
  auto* cmd = app.add_subcommand(
      "convert",
      "Convert a recording: binary time-tag files or Photon-HDF5, one file or a rotated series "
      "(a list, a pattern such as run_{:03d}.ttm, or run_*.ttm), whole or cut by time");
  cmd->add_option("files", args->files, "The files of one recording, or their pattern")->required();
  cmd->add_option("--to", args->to,
                  "Output format: csv, hdf5 (Photon-HDF5) or bin (default: by the extension of "
                  "--out, .csv, .h5/.hdf5 or .ttm/.bin; else csv)");
  cmd->add_option("--out,-o", args->out,
                  "Output file (default: the first file with .csv, .h5 or .ttm; - for stdout)");
  cmd->add_option("--unit", args->unit,
                  "CSV times: file (the recording's unit), ps (integer picoseconds), s (seconds, "
                  "every digit) or a coarser unit such as 1ns")
      ->capture_default_str();
  cmd->add_option("--from-time", args->fromTime,
                  "Keep tags from this time after the recording's first tag (e.g. 10s)");
  cmd->add_option("--to-time", args->toTime,
                  "Keep tags before this time after the recording's first tag (e.g. 20s)");
  cmd->add_flag("--skip-missing", args->skipMissing,
                "Read a series with files missing in its middle (a warning says what is left "
                "out); without it such a series is refused");
  cmd->add_option("--compress", args->compress, "Photon-HDF5: deflate level 0 to 9");
  cmd->add_flag("--overwrite", args->overwrite, "Replace the output file if it exists");
  cmd->add_option("--sync-period", args->syncPeriod,
                  "Photon-HDF5: write nanotimes after each SYNC tag with this period (e.g. 100ns)");
  cmd->callback([&options, args] { runConvert(options, *args); });
}

}  // namespace tdctool
