// Device link library: the only way the TDC library reaches an instrument.
//
// The link moves 32-bit words to and from byte addresses on the device, delivers register
// ranges and data streams that the device pushes on its own initiative, and reports connection
// status changes and asynchronous errors. Which device sits behind a link (USB hardware, the
// virtual instrument, a scripted fake) is chosen at `open` through the providers registered in
// hwlink/driver.h; nothing above this header knows.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// Bus response of a transfer. Values 2 and 3 are the AXI decode and slave errors of the
// firmware's interconnect.
enum class xfer_error : int {
  ok = 0,
  timeout = 1,      // no answer within the link time-out
  decerr = 2,       // no slave decodes the address (DECERR)
  slverr = 3,       // the slave answered with an error (SLVERR)
  bad_length = 4,   // the device returned fewer words than requested
  bad_request = 5,  // zero-length or malformed transfer
};

// Errors of the link itself (enumeration, open, close).
enum class hwlinkError : int {
  ok = 0,
  no_such_device = 1,     // the description matches no device of any provider
  already_open = 2,       // open on a link that is open
  open_failed = 3,        // the device refused or could not be claimed
  not_open = 4,           // operation needs an open link
  protocol_mismatch = 5,  // the device answers with another link protocol (legacy firmware)
  bad_argument = 6,       // invalid description or argument
  callback_failed = 7,    // a handler on the delivery thread threw (sent to the error handler)
  stream_overflow = 8,    // stream blocks dropped: the delivery queue reached its byte limit
};

const std::error_category& xfer_error_category() noexcept;
const std::error_category& hwlink_error_category() noexcept;
std::error_code make_error_code(xfer_error e) noexcept;
std::error_code make_error_code(hwlinkError e) noexcept;

namespace std {
template <>
struct is_error_code_enum<xfer_error> : true_type {};
template <>
struct is_error_code_enum<hwlinkError> : true_type {};
}  // namespace std

// Connection status reported through the status handler.
enum qor_connection_status_t : int {
  QOR_CONNECTED = 0,
  QOR_RECONNECTING = 1,
  QOR_CLOSED = 2,
  QOR_UNKNOWN = 3,
  QOR_DISCONNECTED = 4,
  QOR_LINK_ERROR = 5,
  QOR_DEVICE_REMOVED = 6,
};

// Text of a status; values outside 0..6 read "Unknown status".
std::string qor_connection_status_str(qor_connection_status_t status);

namespace xfer_common {
// Address behaviour of a burst: FIXED repeats one address, INCR walks word by word.
enum class BurstType : std::uint8_t { FIXED = 0, INCR = 1, WRAP = 2 };
}  // namespace xfer_common

namespace xfer_defs {

// Raised when the link is gone: an abandoned transfer or a read on a disconnected link.
struct device_disconnected : std::exception {
  const char* what() const noexcept override { return "Communication device not connected"; }
};

// A std::future whose broken promise (the link abandoned the transfer) surfaces as E.
template <typename T, typename E>
class future {
 public:
  future() = default;
  explicit future(std::future<T>&& f) : f_(std::move(f)) {}

  bool valid() const noexcept { return f_.valid(); }
  void wait() const { f_.wait(); }
  template <typename Rep, typename Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period>& d) const {
    return f_.wait_for(d);
  }

  T get() {
    try {
      return f_.get();
    } catch (const std::future_error& e) {
      if (e.code() == std::future_errc::broken_promise) throw E();
      throw;
    }
  }

 private:
  std::future<T> f_;
};

}  // namespace xfer_defs

class hwlink {
 public:
  using word_vector = std::vector<unsigned>;
  using device_description = std::map<std::string, std::string>;
  using error_handler = std::function<void(const std::error_code&)>;
  using status_handler = std::function<void(qor_connection_status_t)>;

  using read_result = std::pair<std::error_code, std::unique_ptr<word_vector>>;
  using read_future = xfer_defs::future<read_result, xfer_defs::device_disconnected>;
  using write_future = xfer_defs::future<std::error_code, xfer_defs::device_disconnected>;
  // Completion callbacks run on the delivery thread after the transfer ended.
  using read_callback = std::function<void(const std::error_code&, const word_vector&)>;
  using write_callback = std::function<void(const std::error_code&)>;

  // Range push: (first address of the pushed words, the words, burst type, error, sequence number).
  using range_data_handler = std::function<void(unsigned, std::unique_ptr<word_vector>,
                                                xfer_common::BurstType, std::error_code, unsigned)>;
  // Range event without data: (first, last, burst type, error, sequence number). Called when
  // the device reports that a push into the range was dropped.
  using range_event_handler =
      std::function<void(unsigned, unsigned, xfer_common::BurstType, std::error_code, unsigned)>;
  using stream_handler = std::function<void(std::uint8_t, std::unique_ptr<word_vector>)>;
  // Stream gap: (stream id, words dropped). Called in order, between the last block delivered
  // before the dropped ones and the first one after them.
  using stream_gap_handler = std::function<void(std::uint8_t, std::uint64_t)>;
  using device_filter = std::function<bool(const device_description&)>;

  static constexpr std::chrono::milliseconds default_timeout{1000};
  // Bytes of stream blocks the delivery queue holds at most: about 2.5 s of a 400 MB/s link.
  static constexpr std::uint64_t default_stream_queue_limit = std::uint64_t{1} << 30;

  // Starts the link's delivery thread. Either handler may be empty.
  hwlink(error_handler onError, status_handler onStatus);
  // Closes the device (without a status report), waits for the delivery in progress and drops
  // the queued ones: their handlers may belong to objects that are already gone.
  ~hwlink();
  hwlink(const hwlink&) = delete;
  hwlink& operator=(const hwlink&) = delete;

  // Devices of every registered provider that the filter accepts. A filter that throws rejects
  // that device; enumeration goes on.
  std::vector<device_description> getDevices(const device_filter& filter = {}) const;

  // Opens the device that a provider listed (no status report; the result says it). A link
  // whose device disconnected may be opened again without close(). The two trailing bytes select
  // the link's transfer channel and protocol revision; the library always passes 0 and 1.
  std::error_code open(const device_description& device,
                       const std::map<std::string, std::string>& arguments, std::uint8_t channel,
                       std::uint8_t revision);
  bool isConnected() const;
  // Closes the device; the status handler then receives QOR_CLOSED. Harmless when not open.
  void close();

  void setTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds getTimeout() const;

  // Transfers run synchronously: the returned future is ready when the call returns.
  read_future read(unsigned address, unsigned count, xfer_common::BurstType burst,
                   read_callback done = {});
  write_future write(unsigned address, std::shared_ptr<const word_vector> data,
                     xfer_common::BurstType burst, write_callback done = {});

  // Registers a handler for pushes whose address lies in [first, last]. Refused with
  // std::errc::address_in_use when the range overlaps a registered one, and with
  // std::errc::invalid_argument when last < first or the handler is empty.
  std::error_code setRangeCallback(unsigned first, unsigned last, range_data_handler onData,
                                   range_event_handler onEvent = {});
  // After it returns the handler is never called again (it waits for a call in progress,
  // unless it is called from the handler's own thread).
  std::error_code deleteRangeCallback(unsigned first);

  // Replaces the handler of a stream; an empty handler removes it (with the same guarantee as
  // deleteRangeCallback). `onGap` hears of blocks of the stream that the delivery queue
  // dropped (see setStreamQueueLimit).
  std::error_code setStreamCallback(std::uint8_t streamId, stream_handler onBlock,
                                    stream_gap_handler onGap = {});
  std::error_code deleteStreamCallback(std::uint8_t streamId);

  // Stream blocks (of all streams) waiting for delivery take at most this many bytes of words;
  // a block that does not fit is dropped whole, its stream's gap handler is told the words it
  // lost, and the error handler receives hwlinkError::stream_overflow at most once a second.
  // 0: no limit. Default default_stream_queue_limit.
  void setStreamQueueLimit(std::uint64_t bytes);
  std::uint64_t streamQueueLimit() const;
  // Bytes of stream blocks queued and not yet handed to their handler.
  std::uint64_t streamQueueBytes() const;
  // Stream words dropped at the limit since the link was created.
  std::uint64_t droppedStreamWords() const;

  // Pushes, stream blocks, completions and handler calls queued for delivery and not yet
  // finished (the one running on the delivery thread counts).
  std::size_t pendingDeliveries() const;
  // Waits until pendingDeliveries() is 0. False on time-out, and at once when called on the
  // delivery thread (it would wait for itself). For tests: not part of the real link's contract.
  bool waitIdle(std::chrono::milliseconds timeout) const;

 private:
  struct impl;
  std::shared_ptr<impl> d_;
};
