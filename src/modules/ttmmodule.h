// Time tagging: every detected edge of the enabled TDC channels, time-stamped by the firmware.
//
// While tagging runs, the firmware sends the tags as a packed word stream on the link's stream
// `STREAM_ID`. The link's delivery thread only queues the blocks (up to a byte limit, see
// TTMStreamQueue); a worker thread of this module decodes them (TTMDecoder), inserts
// reconstructed SYNC events at the SYNC period if asked to, converts timestamps to the chosen
// unit and hands each batch to the user callback. A second thread refreshes the SYNC period
// from channel 0 every three seconds.
//
// States: idle -> enable -> running -> disable -> draining (blocks still arrive and are
// delivered) -> end marker from the firmware -> idle. A new enable waits for idle.
//
// file_writer stores batches in rotating binary or CSV files; pass it a callback that forwards
// each batch to write().
#pragma once

#include "tdcexport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "modules/tdcchannel.h"
#include "modules/tdcsoftwaremodule.h"
#include "modules/ttmdecoder.h"
#include "modules/ttmstreamqueue.h"

class TDCModule;

class TDC_API TTMModule : public TDCSoftwareModule {
 public:
  // The module's name in the module tree, "TTM".
  static const char* const NAME;
  // The firmware module type this class drives (0x54544D20).
  static const unsigned int TID;
  // Unit argument of enable() that keeps timestamps in hardware LSB units.
  static const std::uint64_t HW_LSB;
  // Unit of the enable() unit argument: femtoseconds.
  static const double UNIT_BASE;

  // One time tag: channel, edge and timestamp.
  using measurement = TTMMeasurement;
  // Receives each decoded batch, on the module's worker thread.
  using callback_type = std::function<void(std::vector<measurement>)>;
  // Sees each decoded batch, on the module's worker thread, in memory that is valid during the
  // call only (see enable_view).
  using view_callback_type = std::function<void(std::span<const measurement>)>;

  // Register offsets from the module base.
  static constexpr unsigned int LSB_EXPONENT = 4;
  // C, the channel bits of a data word.
  static constexpr unsigned int CHANNEL_BITS = 8;
  // The link stream the tags come on (low 8 bits).
  static constexpr unsigned int STREAM_ID = 12;
  // Non-zero: data words carry an edge bit.
  static constexpr unsigned int EDGE_BIT = 16;
  // 1 while tagging; 0 stops it (the firmware then sends the end marker).
  static constexpr unsigned int TTM_ENABLE = 256;
  // Events the firmware lost, high 32 bits (read with LOST_LO).
  static constexpr unsigned int LOST_HI = 264;
  // Events the firmware lost, low 32 bits.
  static constexpr unsigned int LOST_LO = 268;
  // Edges tagged per channel: one word per channel written in turn, the first with bit 7 set.
  static constexpr unsigned int EDGE_FILTER = 272;

  // Created by TDCBackend::loadModules (metadata word 0: the TDC's module handle). Reads the
  // word layout, starts the worker and SYNC threads, stops tagging and tags no edge. Throws
  // std::invalid_argument for a layout of more than 8 channel and edge bits.
  TTMModule(hwlink& link, unsigned int index, TDCBackend& backend, TDCSoftwareModule* const parent,
            std::shared_ptr<const Node> node);
  ~TTMModule() override;

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // Starts tagging: every channel listens to `channels[ch]`, or `defaultEdge` when absent
  // (channel 0, the SYNC channel, to RISING at most). `unit` is the time unit of the delivered
  // timestamps in femtoseconds (HW_LSB: hardware LSB units). The callback runs on the worker
  // thread with each decoded batch and must not call queue_waitEmpty or queue_discard.
  // Throws std::logic_error("TTM already running") while running,
  // std::logic_error("Previous acquisition queue is not yet empty") until the previous
  // acquisition ended, std::invalid_argument for a channel outside the TDC or an invalid edge.
  void enable(callback_type callback, std::uint64_t unit,
              const std::map<std::uint8_t, TDCChannel::edgeTrigger_type>& channels,
              TDCChannel::edgeTrigger_type defaultEdge);
  // Like enable(), for a callback that does not keep the batches (a file_writer, a counter):
  // each batch is decoded into memory the module keeps and reuses for the next one, so that no
  // batch costs an allocation and fresh pages. The span is valid until the callback returns.
  void enable_view(view_callback_type callback, std::uint64_t unit,
                   const std::map<std::uint8_t, TDCChannel::edgeTrigger_type>& channels,
                   TDCChannel::edgeTrigger_type defaultEdge);
  // Stops tagging and releases the edge requests. The firmware closes the stream with an end
  // marker; what it sent before is still delivered.
  void disable();

  // Requests the edges and programs the firmware's edge filter. std::errc::invalid_argument
  // (nothing changed) for a channel outside the TDC or an invalid edge.
  std::error_code set_channels_edges(
      const std::map<std::uint8_t, TDCChannel::edgeTrigger_type>& channels,
      TDCChannel::edgeTrigger_type defaultEdge);

  // Measurements delivered since the last enable (reconstructed SYNC events included).
  std::uint64_t captured_events() const;
  // Events lost since the last enable: by the hardware, as impossible words of a corrupted
  // stream, and as tags of blocks dropped at the queue limit (see set_queue_limit).
  std::uint64_t lost_events();
  // Bytes received and not yet decoded.
  std::uint64_t queue_size() const;
  // Most bytes received and not yet decoded that the module holds (default
  // DEFAULT_QUEUE_LIMIT, 0: no limit). When the callback can't keep up, blocks past the limit
  // are dropped whole, decoding resumes at the next packet, the tags they held count as lost
  // events, and a warning is logged at most once a second.
  void set_queue_limit(std::uint64_t bytes);
  // The limit in force (see set_queue_limit).
  std::uint64_t get_queue_limit() const;
  // The limit a module starts with: 1 GiB.
  static constexpr std::uint64_t DEFAULT_QUEUE_LIMIT = TTMStreamQueue::DEFAULT_LIMIT;
  // After disable: drops what is still queued up to the end marker; nothing more is delivered.
  // Throws std::logic_error("Cannot discard the queue while TTM is running").
  void queue_discard();
  // After disable: waits until the end marker was decoded and the last callback returned.
  // A timeout of 0 waits without limit. Returns false when the timeout passed first.
  // Throws std::logic_error("Cannot wait for queue empty while TTM is running").
  bool queue_waitEmpty(std::chrono::milliseconds timeout);
  // True once reading the SYNC period failed for good: SYNC events are no longer
  // reconstructed (the reason was logged).
  bool sync_reconstruction_failed() const;
  // Factor in force (0: no conversion), a 64-bit binary fraction: unit = LSB * factor / 2^64.
  std::uint64_t get_conversion_factor() const;
  // X of the LSB_EXPONENT register: a time-tag LSB is 2^X TDC LSBs.
  unsigned int lsb_exponent() const;

  // Insert SYNC events at the SYNC period of channel 0 (when it is known).
  std::atomic<bool> syncReconstruct{true};
  // Deliver only the last SYNC before each data event.
  std::atomic<bool> syncCollapse{false};

  class file_writer;

 private:
  struct Decoder;

  std::error_code set_channel_edge_filter(
      std::unique_ptr<std::vector<TDCChannel::edgeTrigger_type>> edges);
  std::error_code checkChannels(
      const std::map<std::uint8_t, TDCChannel::edgeTrigger_type>& channels,
      TDCChannel::edgeTrigger_type defaultEdge) const;
  void start(callback_type callback, view_callback_type view, std::uint64_t unit,
             const std::map<std::uint8_t, TDCChannel::edgeTrigger_type>& channels,
             TDCChannel::edgeTrigger_type defaultEdge);
  // Decodes a block into `result` (cleared first).
  void decode(TTMStreamQueue::Block block, std::vector<measurement>& result);
  void worker();
  void refreshSyncPeriod();

  TDCModule* tdc = nullptr;
  std::unique_ptr<Decoder> d;
};

// Writes time tags into files, rotating by size or age:
//
//   TTMModule::file_writer writer("run_{:03d}.ttm", TTMModule::file_writer::BINARY, false, &ttm,
//                                 10, 100'000'000, std::chrono::seconds(0), [] { ... });
//   ttm.enable_view([&](std::span<const TTMModule::measurement> v) { writer.write(v); }, ...);
//
// With more than one file the path is a format string that receives the file index. Binary
// files start with an 80-byte header (see ttmfile.h for reading them back) followed by 9-byte
// records; CSV files start with four comment lines. write() runs on the caller's thread (the
// TTM worker when used as its callback): it encodes the batch into a buffer of a small pool and
// hands full buffers to a thread of the writer's own that writes them to the file, so that the
// next batch is decoded while the kernel copies the last one. When the pool is empty, write()
// waits for the file. Rotation, the sizes and the file count are decided on the caller's thread;
// the last file is complete on disk before the completion callback runs. Once a binary recording
// has passed 64 MiB on a local disk (ext4, XFS, Btrfs, F2FS), its whole buffers are written with
// O_DIRECT, past the page cache: a long recording at full rate then costs no processor time for
// the kernel's copy and does not push everything else out of the cache.
class TDC_API TTMModule::file_writer {
 public:
  // The files' format: binary records (read back with ttmfile.h) or CSV text.
  enum file_format { BINARY = 0, CSV = 1 };

  // Throws std::invalid_argument("File count cannot be less than one") for maxFiles 0,
  // ("Append mode is no longer supported") for append, and ("Invalid file name format: ...")
  // when the path is not a valid format string for several files or does not number them, or
  // makes names the file system can't take (ttmfile::checkFileNames). Files that exist are
  // replaced: check ttmfile::existingFile first where that must not happen. `owner` supplies the
  // header values and the lost-event count; it may be null (header values 0, lost events unknown).
  file_writer(std::string path, file_format format, bool append, TTMModule* owner,
              std::uint16_t maxFiles, std::uint64_t maxFileSize, std::chrono::seconds maxDuration,
              std::function<void()> completion);
  ~file_writer();
  file_writer(const file_writer&) = delete;
  file_writer& operator=(const file_writer&) = delete;

  // Stores a batch, opening and rotating files as needed (see the class comment). The records
  // are encoded straight from the caller's memory: no copy of the batch is made, and the caller
  // keeps it.
  void write(std::span<const measurement> batch);
  // The same for a whole vector of measurements.
  void write(const std::vector<measurement>& batch) { write(std::span<const measurement>(batch)); }

  // Bytes in the file being written.
  std::uint64_t get_current_file_size() const { return currentFileSize; }
  // Bytes in all the files.
  std::uint64_t get_total_size() const { return totalSize; }
  // Files opened so far.
  std::uint16_t get_file_count() const { return fileCount; }
  // Measurements stored in the files, and those that came after the files were complete (the
  // file limit ended the recording) or after a write failed. These and has_failed() first wait
  // until what was written so far has reached the file: call them from the thread that writes,
  // or once writing stopped.
  std::uint64_t get_record_count() const;
  // Measurements that reached the writer but no file (see get_record_count).
  std::uint64_t get_unstored_count() const;
  // The recording did not end cleanly (the acquisition failed): the files keep a header that
  // does not claim a final, complete recording. Call before the writer is destroyed.
  void abandon() { abandoned = true; }
  // The later files of a rotation are created only where no file has that name: one that
  // appeared while the recording ran (the first file's check was before it started) is kept,
  // and the recording fails naming it (has_failed(), failure() "File exists"). Off by default:
  // files that exist are replaced.
  void keep_existing_files(bool keep) { keepExisting = keep; }
  // For a recording of several instruments' merged tags: the channel count the files' headers
  // give (the group's numbering reaches past one instrument's channels), and the lost count the
  // last file's final header gives, instead of the owner's. Before the first write.
  void set_channel_count(std::uint64_t channels) { channelCount = channels; }
  // See set_channel_count; before the writer is destroyed.
  void set_lost_events(std::uint64_t lost) { lostOverride = lost; }
  // True while a file is open for writing.
  bool is_running() const { return file != nullptr; }
  // True once opening or writing a file failed (the data of that file are lost; an error was
  // logged).
  bool has_failed() const;
  // Why the first failure happened, as the operating system said (none while has_failed() is
  // false).
  std::error_code failure() const;
  // Name of the file of index i.
  std::string file_name(std::uint64_t i) const;

  // Size of the binary header and of one binary record.
  static constexpr std::size_t HEADER_BYTES = 80;
  // Size of one binary record.
  static constexpr std::size_t RECORD_BYTES = 9;
  // The first header word of a binary file, which marks it as one.
  static constexpr std::uint64_t MAGIC = 0x69B58C9FF09A8CE2ull;

 private:
  class Output;
  struct File;

  void file_cycle();
  void write_last_header();
  void headerBytes(std::string& out) const;
  bool rewriteHeader();
  // The owner's conversion factor as the header carries it (relative to the TDC LSB).
  std::uint64_t headerConversionFactor() const;

  const std::string path;
  const file_format format;
  const std::uint16_t maxFiles;
  const std::uint64_t maxFileSize;
  const std::chrono::seconds maxDuration;
  TTMModule* const owner;
  std::int64_t acquisitionStart = 0;  // 100-ns ticks since 1970-01-01 UTC
  std::uint64_t fileIndex = 0;
  std::uint64_t tdcPeriodFs = 0;
  std::uint64_t conversionFactor = 0;
  std::uint64_t fineBits = 0;
  std::uint64_t channelCount = 0;
  std::optional<std::uint64_t> lostOverride;  // set_lost_events
  bool finalFlag = false;
  std::uint64_t lostEvents = ~std::uint64_t{0};
  std::uint64_t currentFileSize = 0;
  std::uint64_t totalSize = 0;
  std::uint16_t fileCount = 0;
  std::function<void()> completion;
  std::chrono::steady_clock::time_point fileOpenedAt;
  std::shared_ptr<File> file;  // the open file, null when none is
  bool headerWritten = false;
  bool abandoned = false;
  bool keepExisting = false;
  std::unique_ptr<Output> io;  // the writing thread and its buffers
};
