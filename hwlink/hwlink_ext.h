// What the stand-in device link offers beyond the link contract of hwlink.h.
//
// The instrument maker's link has none of this. Code that must also run on it (the TDC library)
// reaches these only through a seam that works without them; the stand-in's own tools, the
// virtual instrument and the tests use them freely.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "hwlink.h"

// Present when the link has the extensions below.
#define HWLINK_EXTENSIONS 1

// Category of the bus responses (xfer_error), named "xfer".
const std::error_category& xfer_error_category() noexcept;
// Category of the link's own errors (hwlinkError), named "hwlink".
const std::error_category& hwlink_error_category() noexcept;

namespace hwlink_ext {

// 32-bit words of a transfer, a push or a stream block.
using word_vector = std::vector<unsigned>;
// A device as hwlink::getDevices lists it: key/value pairs (serial, class, vendor, ...).
using device_description = std::map<std::string, std::string>;
// Chooses devices in hwlink::getDevices: true keeps the device.
using device_filter = std::function<bool(const device_description&)>;
// Hears asynchronous errors of the link, on its delivery thread.
using error_handler = std::function<void(const std::error_code&)>;
// Hears connection status changes, on the link's delivery thread.
using status_handler = std::function<void(qor_connection_status_t)>;
// Result of a read: the error (empty on success) and the words read.
using read_result = std::pair<std::error_code, std::unique_ptr<word_vector>>;
// What hwlink::read returns.
using read_future = xfer_defs::future<read_result, xfer_defs::device_disconnected>;
// What hwlink::write returns: the transfer's error, empty on success.
using write_future = xfer_defs::future<std::error_code, xfer_defs::device_disconnected>;
// Completion of a read on the delivery thread: (error, words read).
using read_callback = std::function<void(const std::error_code&, const word_vector&)>;
// Completion of a write on the delivery thread: the error, empty on success.
using write_callback = std::function<void(const std::error_code&)>;
// Range push: (first address of the pushed words, the words, burst type, error, sequence number).
using range_data_handler = std::function<void(unsigned, std::unique_ptr<word_vector>,
                                              xfer_common::BurstType, std::error_code, unsigned)>;
// Range event without data: (first, last, burst type, error, sequence number). Called when the
// device reports that a push into the range was dropped.
using range_event_handler =
    std::function<void(unsigned, unsigned, xfer_common::BurstType, std::error_code, unsigned)>;
// Stream block: (stream id, the block's words), on the delivery thread.
using stream_handler = std::function<void(std::uint8_t, std::unique_ptr<word_vector>)>;
// Stream gap: (stream id, words dropped). Called in order, between the last block delivered
// before the dropped ones and the first one after them.
using stream_gap_handler = std::function<void(std::uint8_t, std::uint64_t)>;

// Time-out of each transfer of a new link.
inline constexpr std::chrono::milliseconds default_timeout{1000};
// Bytes of stream blocks the delivery queue holds at most: about 2.5 s of a 400 MB/s link.
inline constexpr std::uint64_t default_stream_queue_limit = std::uint64_t{1} << 30;

// The time-out hwlink::setTimeout set (default_timeout until then).
std::chrono::milliseconds getTimeout(const hwlink& link);

// Replaces the handler of a stream; an empty handler removes it (after it returns the old one
// is never called again, as with deleteRangeCallback). `onGap` hears of blocks of the stream
// that the delivery queue dropped (see setStreamQueueLimit).
std::error_code setStreamCallback(hwlink& link, std::uint8_t streamId, stream_handler onBlock,
                                  stream_gap_handler onGap = {});
// Removes the handler; std::errc::invalid_argument when the stream has none.
std::error_code deleteStreamCallback(hwlink& link, std::uint8_t streamId);

// Stream blocks (of all streams) waiting for delivery take at most this many bytes of words;
// a block that does not fit is dropped whole, its stream's gap handler is told the words it
// lost, and the error handler receives hwlinkError::stream_overflow at most once a second.
// 0: no limit. Default default_stream_queue_limit.
void setStreamQueueLimit(hwlink& link, std::uint64_t bytes);
// The limit setStreamQueueLimit set, in bytes (0: none).
std::uint64_t streamQueueLimit(const hwlink& link);
// Bytes of stream blocks queued and not yet handed to their handler.
std::uint64_t streamQueueBytes(const hwlink& link);
// Stream words dropped at the limit since the link was created.
std::uint64_t droppedStreamWords(const hwlink& link);

// Pushes, stream blocks, completions and handler calls queued for delivery and not yet
// finished (the one running on the delivery thread counts).
std::size_t pendingDeliveries(const hwlink& link);
// Waits until pendingDeliveries() is 0. False on time-out, and at once when called on the
// delivery thread (it would wait for itself). For tests.
bool waitIdle(const hwlink& link, std::chrono::milliseconds timeout);

}  // namespace hwlink_ext
