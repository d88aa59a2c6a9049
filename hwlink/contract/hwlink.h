// Device link library: the only way the TDC library reaches an instrument.
//
// This header holds what every link library offers, the instrument maker's as well as this
// stand-in: the TDC library (src/) is built against it alone. What only the stand-in offers
// (provider registry, stream queue limit and gap reports, removing a stream handler, test
// helpers) is declared in hwlink_ext.h and driver.h.
//
// The link moves 32-bit words to and from byte addresses on the device, delivers register
// ranges and data streams that the device pushes on its own initiative, and reports connection
// status changes and asynchronous errors. In the stand-in, which device sits behind a link (USB
// hardware, the virtual instrument, a scripted fake) is chosen at `open` through the providers
// registered in hwlink/driver.h; nothing above this header knows.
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

// The error code of a bus response, in the link's "xfer" category (lets an xfer_error compare
// equal to a std::error_code).
std::error_code make_error_code(xfer_error e) noexcept;
// The error code of a link error, in the link's "hwlink" category.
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
  // "Communication device not connected".
  const char* what() const noexcept override { return "Communication device not connected"; }
};

// A std::future whose broken promise (the link abandoned the transfer) surfaces as E.
template <typename T, typename E>
class future {
 public:
  future() = default;
  // Takes over the std::future of a transfer.
  explicit future(std::future<T>&& f) : f_(std::move(f)) {}

  // True while it refers to a transfer whose result was not taken yet (false after get()).
  bool valid() const noexcept { return f_.valid(); }
  // Blocks until the transfer ended (answered, failed or abandoned).
  void wait() const { f_.wait(); }
  // Blocks at most `d`: std::future_status::ready once the transfer ended, timeout before.
  template <typename Rep, typename Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period>& d) const {
    return f_.wait_for(d);
  }

  // The transfer's result (once: the future is then no longer valid). Throws E when the link
  // abandoned the transfer because the device went away.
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
  // Starts the link's delivery thread. Either handler may be empty.
  hwlink(std::function<void(const std::error_code&)> onError,
         std::function<void(qor_connection_status_t)> onStatus);
  // Closes the device (without a status report), waits for the delivery in progress and drops
  // the queued ones: their handlers may belong to objects that are already gone.
  ~hwlink();
  hwlink(const hwlink&) = delete;
  hwlink& operator=(const hwlink&) = delete;

  // Devices that the filter accepts (an empty filter accepts all). A filter that throws rejects
  // that device; enumeration goes on.
  std::vector<std::map<std::string, std::string>> getDevices(
      const std::function<bool(const std::map<std::string, std::string>&)>& filter) const;

  // Opens a listed device (no status report; the result says it). A link whose device
  // disconnected may be opened again without close(). The two trailing bytes select the link's
  // transfer channel and protocol revision; the library always passes 0 and 1.
  std::error_code open(const std::map<std::string, std::string>& device,
                       const std::map<std::string, std::string>& arguments, std::uint8_t channel,
                       std::uint8_t revision);
  // True from a successful open() until close() or until the device disconnects.
  bool isConnected() const;
  // Closes the device; the status handler then receives QOR_CLOSED. Harmless when not open.
  void close();

  // Time-out of each transfer started from now on (the stand-in's default: 1 s). A transfer
  // without an answer in time ends with xfer_error::timeout.
  void setTimeout(std::chrono::milliseconds timeout);

  // Reads `count` words from `address` on (`burst` says how the address moves). The future
  // holds the error and the words. The completion callback (may be empty) runs on the delivery
  // thread after the transfer ended.
  xfer_defs::future<std::pair<std::error_code, std::unique_ptr<std::vector<unsigned>>>,
                    xfer_defs::device_disconnected>
  read(unsigned address, unsigned count, xfer_common::BurstType burst,
       std::function<void(const std::error_code&, const std::vector<unsigned>&)> done);
  // Writes the words of `data` from `address` on. The future holds the error, empty on
  // success; the completion callback (may be empty) runs on the delivery thread after the
  // transfer ended. The link keeps `data` alive until then.
  xfer_defs::future<std::error_code, xfer_defs::device_disconnected> write(
      unsigned address, std::shared_ptr<const std::vector<unsigned>> data,
      xfer_common::BurstType burst, std::function<void(const std::error_code&)> done);

  // Registers handlers for pushes whose address lies in [first, last]: the data handler gets
  // (first address of the pushed words, the words, burst type, error, sequence number), the
  // event handler (may be empty) hears (first, last, burst type, error, sequence number) of a
  // push the device dropped. Refused with std::errc::address_in_use when the range overlaps a
  // registered one, and with std::errc::invalid_argument when last < first or the data handler
  // is empty.
  std::error_code setRangeCallback(
      unsigned first, unsigned last,
      std::function<void(unsigned, std::unique_ptr<std::vector<unsigned>>, xfer_common::BurstType,
                         std::error_code, unsigned)>
          onData,
      std::function<void(unsigned, unsigned, xfer_common::BurstType, std::error_code, unsigned)>
          onEvent);
  // After it returns the handler is never called again (it waits for a call in progress,
  // unless it is called from the handler's own thread).
  std::error_code deleteRangeCallback(unsigned first);

  // Every block of the stream reaches the handler on the delivery thread. Replaces the handler
  // the stream had.
  void setStreamCallback(
      std::uint8_t streamId,
      std::function<void(std::uint8_t, std::unique_ptr<std::vector<unsigned>>)> onBlock);

 private:
  friend struct hwlink_access;  // the stand-in's extensions (hwlink_ext.h)
  struct impl;
  std::shared_ptr<impl> d_;
};
