// TTMModule::file_writer: rotating binary and CSV time-tag files.
#include <fmt/format.h>

#include <cstring>

#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/tdcmodule.h"
#include "vizerolog.h"

namespace {

void storeLE64(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

TTMModule::file_writer::file_writer(std::string path, file_format format, bool append,
                                    TTMModule* owner, std::uint16_t maxFiles,
                                    std::uint64_t maxFileSize, std::chrono::seconds maxDuration,
                                    std::function<void()> completion)
    : path(std::move(path)),
      format(format),
      maxFiles(maxFiles),
      maxFileSize(maxFileSize),
      maxDuration(maxDuration),
      owner(owner),
      completion(std::move(completion)) {
  if (maxFiles == 0) throw std::invalid_argument("File count cannot be less than one");
  if (append) throw std::invalid_argument("Append mode is no longer supported");
  if (maxFiles > 1) {
    // Every file needs a name of its own, or each rotation would overwrite the last file.
    std::string first, second;
    try {
      first = file_name(0);
      second = file_name(1);
    } catch (const fmt::format_error& e) {
      throw std::invalid_argument(std::string("Invalid file name format: ") + e.what());
    }
    if (first == second) {
      throw std::invalid_argument(
          "Invalid file name format: the path must contain a field for the file index, e.g. "
          "run_{:03d}.ttm");
    }
  }
  openMode = format == CSV ? (std::ios::out | std::ios::trunc)
                           : (std::ios::out | std::ios::trunc | std::ios::binary);
  acquisitionStart =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  finalFlag = false;
  headerWritten = false;
  if (owner) {
    tdcPeriodFs = static_cast<std::uint64_t>(owner->tdc->period * 1e15);
    fineBits = owner->tdc->fineBits;
    channelCount = owner->tdc->ch_num;
  }
  file_cycle();
}

TTMModule::file_writer::~file_writer() {
  if (!out.is_open()) return;
  // Only a recording that ended cleanly gets the final header; any other keeps (or gets) the
  // header of a recording in progress, so that no reader takes it for complete.
  bool final = false;
  if (!abandoned && !failed) {
    try {
      write_last_header();
      final = finalFlag;
    } catch (const std::exception& e) {
      VZ_LOG_ERROR("Can't write the final header of {:s}: {:s}", file_name(fileIndex), e.what());
    }
  }
  if (!final && (format == BINARY || !headerWritten)) {
    if (!headerWritten) conversionFactor = owner ? owner->get_conversion_factor() : 0;
    out.clear();
    out.seekp(0);
    finalFlag = false;
    writeHeader();
  }
  out.close();
}

std::string TTMModule::file_writer::file_name(std::uint64_t i) const {
  if (maxFiles == 1) return path;
  return fmt::format(fmt::runtime(path), i);
}

void TTMModule::file_writer::write(std::vector<measurement> batch) {
  if (!out.is_open()) {
    unstored += batch.size();
    return;
  }
  if (!headerWritten) {
    conversionFactor = owner ? owner->get_conversion_factor() : 0;
    writeHeader();
    headerWritten = true;
  }
  if (format == CSV) {
    std::string text;
    text.reserve(batch.size() * 16);
    std::uint64_t bytes = 0;
    for (const auto& m : batch) bytes += ttmfile::appendCsvLine(text, m);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    currentFileSize += bytes;
    totalSize += bytes;
  } else {
    buffer.resize(batch.size() * RECORD_BYTES);
    char* p = buffer.data();
    for (const auto& m : batch) {
      ttmfile::encodeRecord(p, m);
      p += RECORD_BYTES;
    }
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    currentFileSize += buffer.size();
    totalSize += buffer.size();
  }
  if (out.good()) {
    records += batch.size();
  } else {
    unstored += batch.size();
  }
  checkStream("write to");

  if (maxFileSize != 0 && currentFileSize >= maxFileSize) {
    file_cycle();
  } else if (maxDuration.count() != 0 &&
             std::chrono::steady_clock::now() - fileOpenedAt > maxDuration) {
    file_cycle();
  }
}

void TTMModule::file_writer::file_cycle() {
  if (out.is_open()) {
    if (fileCount >= maxFiles) write_last_header();
    out.close();
  }
  if (fileCount >= maxFiles) {
    if (completion) completion();
    return;
  }
  currentFileSize = 0;
  fileOpenedAt = std::chrono::steady_clock::now();
  const std::string name = file_name(fileCount);
  out.clear();
  out.open(name, openMode);
  if (!out.is_open()) {
    failed = true;
    VZ_LOG_ERROR("Cannot open time-tag file {:s}: {:s}", name, std::strerror(errno));
  }
  headerWritten = false;
  fileIndex = fileCount;
  ++fileCount;
}

void TTMModule::file_writer::write_last_header() {
  if (format != BINARY) return;
  out.seekp(0);
  if (out.fail()) {
    VZ_LOG_WARN("Cannot seek to beginning of file, header will miss some informations");
    return;
  }
  const std::uint64_t lost = owner ? owner->lost_events() : ~std::uint64_t{0};
  finalFlag = true;
  lostEvents = lost;
  writeHeader();
}

void TTMModule::file_writer::writeHeader() {
  if (format == CSV) {
    ttmfile::csv_header h;
    h.acquisitionStartTicks = acquisitionStart;
    h.fileIndex = fileIndex;
    h.tdcPeriodFs = tdcPeriodFs;
    h.fineBits = fineBits;
    h.conversionFactor = conversionFactor;
    h.channelCount = channelCount;
    const std::string text = ttmfile::csvHeader(h);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  } else {
    const std::uint64_t words[10] = {MAGIC,
                                     10,
                                     static_cast<std::uint64_t>(acquisitionStart / 10000),
                                     fileIndex,
                                     tdcPeriodFs,
                                     conversionFactor,
                                     fineBits,
                                     channelCount,
                                     finalFlag ? 1u : 0u,
                                     finalFlag ? lostEvents : ~std::uint64_t{0}};
    char raw[HEADER_BYTES];
    for (std::size_t i = 0; i < 10; ++i) storeLE64(raw + 8 * i, words[i]);
    out.write(raw, sizeof raw);
  }
  checkStream("write the header of");
}

void TTMModule::file_writer::checkStream(const char* what) {
  if (out.good() || failed) return;
  failed = true;
  VZ_LOG_ERROR("Cannot {:s} time-tag file {:s}: data are lost", what, file_name(fileIndex));
}
