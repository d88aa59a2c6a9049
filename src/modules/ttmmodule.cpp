#include "modules/ttmmodule.h"

#include <stdexcept>
#include <utility>

#include "modules/linkstream.h"
#include "modules/virtual/tdcmodule.h"
#include "tdcbackend.h"
#include "vizerologger.h"

const char* const TTMModule::NAME = "TTM";
const unsigned int TTMModule::TID = 0x54544D20;
const std::uint64_t TTMModule::HW_LSB = 0;
const double TTMModule::UNIT_BASE = 1e-15;

namespace {

constexpr auto kRefreshInterval = std::chrono::milliseconds(3000);
constexpr auto kDequeueWait = std::chrono::milliseconds(250);
// Measurements of the reused batch memory kept from one batch to the next (16 MiB).
constexpr std::size_t kMaxKeptBatch = std::size_t{1} << 20;
// Measurements carry the channel in 8 bits.
constexpr unsigned int kMaxChannels = 256;

}  // namespace

// Everything the worker, the SYNC-refresh thread and the link's stream handler share.
struct TTMModule::Decoder {
  Decoder(unsigned int channelBits, bool edgeBit, unsigned int lsbExponent, std::uint8_t streamId)
      : stream(channelBits, edgeBit),
        queue(stream.baseMask()),
        lsbExponent(lsbExponent),
        streamId(streamId) {}

  ~Decoder() { shutdown(); }

  // Stops and joins the threads (they reach this state through the module's pointer, which
  // must stay valid until they are gone).
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(refreshMutex);
      stop = true;
    }
    refreshCv.notify_all();
    { std::lock_guard<std::mutex> lock(stateMutex); }
    stateCv.notify_all();
    if (refreshThread.joinable()) refreshThread.join();
    if (workerThread.joinable()) {
      // No stream handler runs any more (the module removed it): this thread may take the
      // producer's place and wake the worker at once.
      queue.wake();
      workerThread.join();
    }
  }

  TTMDecoder stream;
  // Blocks received and not yet decoded (the block being decoded counts too).
  TTMStreamQueue queue;
  const unsigned int lsbExponent;
  const std::uint8_t streamId;

  std::atomic<std::uint64_t> lostBaseline{0};
  std::atomic<std::uint64_t> captured{0};
  std::atomic<bool> running{false};

  std::mutex stateMutex;
  std::condition_variable stateCv;
  bool idle = true;

  std::atomic<bool> discard{false};
  std::atomic<bool> stop{false};
  // False once the refresh thread gave up (reconstruction stays off).
  std::atomic<bool> refreshActive{true};
  // The refresh thread switched reconstruction off after a failed read.
  std::atomic<bool> syncFailed{false};
  std::mutex refreshMutex;
  std::condition_variable refreshCv;

  std::mutex callbackMutex;
  callback_type callback;
  view_callback_type view;
  std::vector<measurement> batch;  // the worker's, reused for each batch a view sees

  std::vector<std::unique_ptr<TDCChannel::EdgeRequest>> edgeRequests;
  LinkStream linkStream;  // the stream handler on the link

  std::thread workerThread;
  std::thread refreshThread;
};

TTMModule::TTMModule(hwlink& link, unsigned int index, TDCBackend& backend,
                     TDCSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : TDCSoftwareModule(link, index, backend, parent, std::move(node), Version{2, 0, 0}) {
  checkTypeID();
  checkPresence();
  tdc = &TDCModule::fromHandle(backend, this->node->getMetadata(0));

  const auto streamId = static_cast<std::uint8_t>(readWord(link, address + STREAM_ID) & 0xFF);
  const bool edgeBit = readWord(link, address + EDGE_BIT, 0) != 0;
  const unsigned int channelBits = readWord(link, address + CHANNEL_BITS);
  const unsigned int lsbExponent = readWord(link, address + LSB_EXPONENT);
  if (channelBits + (edgeBit ? 1u : 0u) > 8) {
    VZ_LOG_ERROR("Unsupported time-tag word layout: {:d} channel bits and {:d} edge bit",
                 channelBits, edgeBit ? 1 : 0);
  }
  d = std::make_unique<Decoder>(channelBits, edgeBit, lsbExponent, streamId);
  d->stream.setChannelCount(std::min(tdc->ch_num, kMaxChannels));

  d->workerThread = std::thread(&TTMModule::worker, this);
  d->refreshThread = std::thread(&TTMModule::refreshSyncPeriod, this);

  try {
    writeWord(link, address + TTM_ENABLE, 0);
    set_channel_edge_filter(std::make_unique<std::vector<TDCChannel::edgeTrigger_type>>(
        std::min(tdc->ch_num, kMaxChannels), TDCChannel::NONE));
  } catch (...) {
    d->shutdown();
    throw;
  }
}

TTMModule::~TTMModule() {
  try {
    disable();
  } catch (const std::exception& e) {
    VZ_LOG_WARN("Can't propertly restore module default options for {:s} at 0x{:08x}: {:s}", NAME,
                address, e.what());
  }
  // The handler points into the decoder state: no block may reach it from now on.
  d->linkStream.detach();
  d->shutdown();
  d->edgeRequests.clear();
  d.reset();
}

void TTMModule::enable(callback_type callback, std::uint64_t unit,
                       const std::map<std::uint8_t, TDCChannel::edgeTrigger_type>& channels,
                       TDCChannel::edgeTrigger_type defaultEdge) {
  start(std::move(callback), nullptr, unit, channels, defaultEdge);
}

void TTMModule::enable_view(view_callback_type callback, std::uint64_t unit,
                            const std::map<std::uint8_t, TDCChannel::edgeTrigger_type>& channels,
                            TDCChannel::edgeTrigger_type defaultEdge) {
  start(nullptr, std::move(callback), unit, channels, defaultEdge);
}

void TTMModule::start(callback_type callback, view_callback_type view, std::uint64_t unit,
                      const std::map<std::uint8_t, TDCChannel::edgeTrigger_type>& channels,
                      TDCChannel::edgeTrigger_type defaultEdge) {
  if (d->running) throw std::logic_error("TTM already running");
  {
    std::lock_guard<std::mutex> lock(d->stateMutex);
    if (!d->idle) throw std::logic_error("Previous acquisition queue is not yet empty");
  }
  if (checkChannels(channels, defaultEdge)) {
    throw std::invalid_argument("Invalid channel or edge for time tagging");
  }
  const bool filtered = !set_channels_edges(channels, defaultEdge);
  if (!filtered) VZ_LOG_WARN("Error while setting channel edges");
  // The SYNC channel's period as it stands now that the edges are set, rather than up to one
  // refresh interval old. Failures are the refresh thread's to report.
  if (std::lock_guard<std::mutex> lock(d->refreshMutex); d->refreshActive) {
    try {
      d->stream.setSyncPeriod(tdc->ch(TDCModule::SYNC_CH).getPeriod());
    } catch (const std::exception&) {
    }
  }
  {
    std::lock_guard<std::mutex> lock(d->callbackMutex);
    d->callback = std::move(callback);
    d->view = std::move(view);
  }
  d->lostBaseline = 0;
  d->stream.resetDropped();
  d->queue.resetLost();
  const std::uint64_t lost = lost_events();
  const std::uint64_t factor =
      TTMDecoder::conversionFactor(tdc->period, tdc->fineBits, d->lsbExponent, unit);
  {
    // The worker may still be decoding stray blocks under this lock.
    std::lock_guard<std::mutex> lock(d->callbackMutex);
    d->lostBaseline = lost;
    d->captured = 0;
    // The firmware tags only what its edge filter passes: anything else in the stream is
    // corruption. Without a programmed filter every channel of the TDC may come.
    if (filtered) {
      const unsigned int count = std::min(tdc->ch_num, kMaxChannels);
      std::vector<TDCChannel::edgeTrigger_type> edges(count, defaultEdge);
      for (const auto& [channel, edge] : channels) edges[channel] = edge;
      d->stream.setAcceptedEdges(edges);
    } else {
      d->stream.acceptAllEdges();
    }

    d->stream.resetSync();
    d->stream.setConversionFactor(factor);
  }
  d->running = true;
  {
    std::lock_guard<std::mutex> lock(d->stateMutex);
    d->idle = false;
  }
  Decoder* state = d.get();
  d->queue.restart();
  const std::error_code ec = d->linkStream.attach(
      link, d->streamId,
      [state](std::unique_ptr<std::vector<unsigned>> words) {
        state->queue.push(std::move(words));
      },
      [state](std::uint64_t words) { state->queue.linkGap(words); });
  if (ec) VZ_LOG_ERROR("Can't register the time-tag stream handler: {:s}", ec.message());
  writeWord(link, address + TTM_ENABLE, 1);
}

void TTMModule::disable() {
  // The module stops even when the device can't be told (the error still reaches the caller):
  // a failed write must not leave it running for ever.
  struct Stop {
    Decoder& d;
    ~Stop() {
      d.running = false;
      d.edgeRequests.clear();
    }
  } stop{*d};
  writeWord(link, address + TTM_ENABLE, 0);
}

std::error_code TTMModule::checkChannels(
    const std::map<std::uint8_t, TDCChannel::edgeTrigger_type>& channels,
    TDCChannel::edgeTrigger_type defaultEdge) const {
  const unsigned int count = std::min(tdc->ch_num, kMaxChannels);
  if (defaultEdge > TDCChannel::BOTH) {
    VZ_LOG_ERROR("Invalid edge {:d}", static_cast<unsigned int>(defaultEdge));
    return std::make_error_code(std::errc::invalid_argument);
  }
  for (const auto& [channel, edge] : channels) {
    if (channel >= count) {
      VZ_LOG_ERROR("Channel {:d} out of range (0 - {:d})", channel, count - 1);
      return std::make_error_code(std::errc::invalid_argument);
    }
    if (edge > TDCChannel::BOTH) {
      VZ_LOG_ERROR("Invalid edge {:d} for channel {:d}", static_cast<unsigned int>(edge), channel);
      return std::make_error_code(std::errc::invalid_argument);
    }
  }
  return {};
}

std::error_code TTMModule::set_channels_edges(
    const std::map<std::uint8_t, TDCChannel::edgeTrigger_type>& channels,
    TDCChannel::edgeTrigger_type defaultEdge) {
  if (const std::error_code ec = checkChannels(channels, defaultEdge)) return ec;
  const unsigned int count = std::min(tdc->ch_num, kMaxChannels);
  auto edges = std::make_unique<std::vector<TDCChannel::edgeTrigger_type>>(count, defaultEdge);
  for (const auto& [channel, edge] : channels) (*edges)[channel] = edge;

  d->edgeRequests.clear();
  for (unsigned int i = 0; i < count; ++i) {
    d->edgeRequests.push_back(tdc->ch(static_cast<unsigned short>(i)).requestEdge((*edges)[i]));
  }
  return set_channel_edge_filter(std::move(edges));
}

std::error_code TTMModule::set_channel_edge_filter(
    std::unique_ptr<std::vector<TDCChannel::edgeTrigger_type>> edges) {
  std::vector<std::uint32_t> words(edges->begin(), edges->end());
  if (!words.empty()) words[0] |= 0x80;
  for (const std::uint32_t word : words) {
    try {
      writeWord(link, address + EDGE_FILTER, word);
    } catch (const std::exception& e) {
      VZ_LOG_WARN("Failed to set channel edges/filter. Missing TTM hardware support? Error: {:s}",
                  e.what());
      return std::make_error_code(std::errc::function_not_supported);
    }
  }
  return {};
}

std::uint64_t TTMModule::captured_events() const {
  return d->captured.load();
}

std::uint64_t TTMModule::lost_events() {
  const auto words = read(link, address + LOST_HI, 2);
  const std::uint64_t value = (std::uint64_t{(*words)[0]} << 32) | (*words)[1];
  // Words of a corrupted stream dropped by the decoder, and tags in blocks dropped at the
  // queue's limit, are events lost as well.
  return value - d->lostBaseline.load() + d->stream.droppedWords() + d->queue.lostTags();
}

std::uint64_t TTMModule::queue_size() const {
  return d->queue.pendingBytes();
}

void TTMModule::set_queue_limit(std::uint64_t bytes) {
  d->queue.setLimit(bytes);
}

std::uint64_t TTMModule::get_queue_limit() const {
  return d->queue.limit();
}

void TTMModule::queue_discard() {
  if (d->running) throw std::logic_error("Cannot discard the queue while TTM is running");
  {
    std::lock_guard<std::mutex> lock(d->stateMutex);
    if (d->idle) return;
    d->discard = true;
  }
  std::lock_guard<std::mutex> lock(d->callbackMutex);
  d->callback = nullptr;
  d->view = nullptr;
}

bool TTMModule::queue_waitEmpty(std::chrono::milliseconds timeout) {
  if (d->running) throw std::logic_error("Cannot wait for queue empty while TTM is running");
  {
    std::unique_lock<std::mutex> lock(d->stateMutex);
    const auto done = [this] { return d->idle || d->stop; };
    if (timeout.count() == 0) {
      d->stateCv.wait(lock, done);
    } else if (!d->stateCv.wait_for(lock, timeout, done)) {
      return false;
    }
  }
  // A decode or callback in progress finishes first.
  std::lock_guard<std::mutex> lock(d->callbackMutex);
  return true;
}

bool TTMModule::sync_reconstruction_failed() const {
  return d->syncFailed;
}

std::uint64_t TTMModule::get_conversion_factor() const {
  return d->stream.conversionFactor();
}

unsigned int TTMModule::lsb_exponent() const {
  return d->lsbExponent;
}

void TTMModule::decode(TTMStreamQueue::Block block, std::vector<measurement>& result) {
  result.clear();
  const TTMDecoder::Options options{syncReconstruct.load(std::memory_order_relaxed),
                                    syncCollapse.load(std::memory_order_relaxed)};
  std::span<const std::uint32_t> words(*block.words);
  if (block.gap) {
    d->queue.addLost(d->stream.dropIncompletePacket());
    words = words.subspan(block.resumeAt);
  }
  if (d->stream.decode(words, result, options, d->discard)) {
    {
      std::lock_guard<std::mutex> lock(d->stateMutex);
      d->idle = true;
      d->discard = false;
    }
    d->stateCv.notify_all();
  }
  d->captured += result.size();
}

void TTMModule::worker() {
  while (!d->stop) {
    TTMStreamQueue::Block block;
    if (!d->queue.pop(block, kDequeueWait)) continue;
    if (!block.words) continue;
    const std::size_t words = block.words->size();
    bool active = d->running;
    if (!active) {
      std::lock_guard<std::mutex> lock(d->stateMutex);
      active = !d->idle;
    }
    std::lock_guard<std::mutex> lock(d->callbackMutex);
    const auto guarded = [](const auto& call) {
      try {
        call();
      } catch (const std::exception& e) {
        VZ_LOG_ERROR("Time-tag callback failed: {:s}", e.what());
      } catch (...) {
        VZ_LOG_ERROR("Time-tag callback failed: {:s}", "unknown exception");
      }
    };
    if (active && d->view) {
      decode(std::move(block), d->batch);
      guarded([&] { d->view(std::span<const measurement>(d->batch)); });
      // A block of sparse tags with many reconstructed SYNC events can make a huge batch; its
      // memory is not kept for the ordinary ones.
      if (d->batch.capacity() > kMaxKeptBatch) std::vector<measurement>().swap(d->batch);
    } else if (active) {
      std::vector<measurement> result;
      decode(std::move(block), result);
      if (d->callback) guarded([&] { d->callback(std::move(result)); });
    } else {
      VZ_LOG_ERROR("TTM received extra data while stopped");
      std::vector<measurement> result;
      decode(std::move(block), result);
    }
    // Still under the callback lock: queue_waitEmpty sees the count of a finished block.
    d->queue.done(words);
  }
}

void TTMModule::refreshSyncPeriod() {
  // Reads and stores the period under the lock, so that the read of enable() and this one can't
  // overtake each other.
  std::unique_lock<std::mutex> lock(d->refreshMutex);
  struct Ended {
    Decoder& d;
    ~Ended() { d.refreshActive = false; }
  } ended{*d};
  while (!d->stop) {
    try {
      d->stream.setSyncPeriod(tdc->ch(TDCModule::SYNC_CH).getPeriod());
    } catch (const CommunicationException& e) {
      if (e.ec == make_error_code(xfer_error::timeout)) {
        VZ_LOG_WARN("Can't update sync: timeout. System too busy?");
      } else if (e.code == 2 || e.ec == make_error_code(xfer_error::decerr) ||
                 e.ec == make_error_code(xfer_error::slverr) ||
                 e.ec == make_error_code(xfer_error::bad_length)) {
        d->stream.setSyncPeriod(0);
        d->syncFailed = true;
        VZ_LOG_WARN(
            "Read of SYNC period failed with slave or decode error, continuing with SYNC "
            "reconstruction disabled");
        return;
      } else {
        VZ_LOG_WARN("Can't update sync: {:s}", e.what());
      }
    } catch (const xfer_defs::device_disconnected&) {
      VZ_LOG_ERROR("Device disconnected, disabling sync reconstruiction");
      return;
    } catch (const std::out_of_range&) {
      d->stream.setSyncPeriod(0);
      d->syncFailed = true;
      VZ_LOG_ERROR("SYNC channel is not binded to a software module");
      VZ_LOG_ERROR("Fatal error in SYNC reconstruction. SYNC reconstruction disabled");
      return;
    } catch (const std::exception&) {
      VZ_LOG_ERROR("Fatal error in SYNC reconstruction. SYNC reconstruction disabled");
      d->stream.setSyncPeriod(0);
      d->syncFailed = true;
      return;
    }
    d->refreshCv.wait_for(lock, kRefreshInterval, [this] { return d->stop.load(); });
  }
}
