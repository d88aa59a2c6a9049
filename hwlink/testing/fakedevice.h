// A scriptable register device for unit tests, reached through hwlink like any device.
//
//   auto dev = hwlink_testing::FakeDevice::install(hwlink_testing::FakeDevice::d3xx("T1"));
//   hwlink link(onError, onStatus);
//   link.open(dev->description(), {}, 0, 1);
//   dev->setWord(0x1000, 0xF09F94A7);          // registers behave as memory (unwritten: 0)
//   dev->onWrite(0x118, [&](auto, std::uint32_t v) { if (v == 5) dev->push(0x200, {1}); return
//                std::error_code{}; });
//   ... drive a module ...
//   EXPECT_EQ(dev->writesTo(0x118), (std::vector<std::uint32_t>{0, 5}));
//
// Registers are 32-bit words at byte addresses: a transfer of N words at A touches A, A+4, ...
// (a FIXED burst touches A N times). Every transfer is logged in order. Scripted handlers run
// on the thread of the transfer with the device's lock released, so they may call back into the
// device (set registers, push, fail, disconnect). Everything is thread-safe.
//
// Device-initiated traffic (push, stream, dropPush, setStatus, reportError, disconnect) goes
// through the sink of the link that opened the device; the link delivers it on its delivery
// thread. Use waitDelivered(link) to wait until the link has run everything queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "driver.h"
#include "hwlink.h"

namespace hwlink_testing {

// The answer of a scripted register read: a value, or an error that fails the whole transfer
// (hwlink_driver::abandoned() makes the link break the transfer's promise).
//   dev->onRead(0x10, [](std::uint32_t) -> ReadAnswer { return 42; });
//   dev->onRead(0x14, [](std::uint32_t) -> ReadAnswer { return xfer_error::slverr; });
struct ReadAnswer {
  // The word read. NOLINT: implicit by design, so that a handler returns a plain value.
  ReadAnswer(std::uint32_t v) : value(v) {}  // NOLINT
  // A failed read with this error.
  ReadAnswer(std::error_code e) : error(e) {}  // NOLINT
  // A failed read with this bus error (slverr, decerr, timeout...).
  ReadAnswer(xfer_error e) : error(make_error_code(e)) {}  // NOLINT
  std::uint32_t value = 0;                                 // the word read (when error is clear)
  std::error_code error;                                   // set: the transfer fails with it
};

// Called for a read of one registered address.
using ReadHandler = std::function<ReadAnswer(std::uint32_t address)>;
// Called for each word written to a registered address, after the word was stored (so the
// handler may replace it with setWord, e.g. for a self-clearing register). A returned error
// fails the transfer; words after it in the same transfer are not written.
using WriteHandler = std::function<std::error_code(std::uint32_t address, std::uint32_t value)>;

// One logged transfer.
struct Transfer {
  // Direction of a transfer.
  enum class Kind {
    Read,  // the host read registers
    Write  // the host wrote registers
  };
  Kind kind = Kind::Read;            // read or write
  std::uint32_t address = 0;         // byte address of the first word
  std::uint32_t count = 0;           // words asked for (read) or written (write)
  std::vector<std::uint32_t> words;  // words returned (read; empty when it failed) or written
  std::error_code error;             // result of the transfer
  xfer_common::BurstType burst = xfer_common::BurstType::INCR;  // FIXED: one address N times

  // An expected read for comparing with the log: `words` returned, count their number, INCR.
  static Transfer read(std::uint32_t address, std::vector<std::uint32_t> words,
                       std::error_code error = {});
  // An expected write for comparing with the log: `words` written, count their number, INCR.
  static Transfer write(std::uint32_t address, std::vector<std::uint32_t> words,
                        std::error_code error = {});
  // Every field equal (EXPECT_EQ on a log).
  bool operator==(const Transfer&) const = default;
};
// "read 0x<address> x<count> {words}", then " -> category:value" for an error and the burst
// when not INCR; for test failure messages.
std::ostream& operator<<(std::ostream& os, const Transfer& t);

// One attempt to open the device.
struct OpenRecord {
  hwlink_driver::DeviceDescription device;  // the description passed to open
  hwlink_driver::Arguments arguments;       // the open arguments passed to open
  std::error_code result;                   // clear when the open succeeded
  // The description's "device_class" ("" when it has none).
  std::string deviceClass() const;
};

class FakeDevice : public std::enable_shared_from_this<FakeDevice> {
  struct Key {};

 public:
  // Key-value description of a device ("serial_number", "device_class", ...).
  using Description = hwlink_driver::DeviceDescription;

  // Registers a device process-wide until uninstall() or until the last shared pointer is
  // gone. The description must hold "serial_number"; the device claims every description with
  // that serial number, whatever its "device_class" (so the legacy-link copy opens it too).
  static std::shared_ptr<FakeDevice> install(Description description);
  // A description that passes the backend's device filter: D3XX, 0x0403, 0x601f.
  static Description d3xx(const std::string& serialNumber);
  // The legacy-capable kind: LibFTDI, 0x0403, 0x6c68.
  static Description libftdi(const std::string& serialNumber);

  // Use install(): the key keeps the constructor private to it.
  FakeDevice(Key, Description description);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // Unregisters the device: it is no longer listed or opened by new links.
  void uninstall();
  // The description it was installed with (pass it to hwlink::open).
  const Description& description() const { return description_; }

  // --- registers

  // Sets a register without a logged transfer and without calling handlers.
  void setWord(std::uint32_t address, std::uint32_t value);
  // Sets consecutive registers from `address` (address, address + 4, ...), like setWord.
  void setWords(std::uint32_t address, const std::vector<std::uint32_t>& values);
  // A register's value (0 when never written), without a logged transfer.
  std::uint32_t word(std::uint32_t address) const;
  // `count` consecutive registers from `address`, like word().
  std::vector<std::uint32_t> words(std::uint32_t address, std::uint32_t count) const;
  // Forgets every register value (all read 0 again).
  void clearRegisters();
  // Writes a module tree image at address 0.
  void loadTree(const std::vector<std::uint32_t>& image);

  // --- scripted behaviour

  // Reads touching `address` get the handler's answer instead of the stored word; an empty
  // handler removes the address's handler.
  void onRead(std::uint32_t address, ReadHandler handler);
  // Each word written to `address` is passed to the handler after it was stored; an empty
  // handler removes the address's handler.
  void onWrite(std::uint32_t address, WriteHandler handler);
  // Removes every read and write handler.
  void clearHandlers();

  // --- injected failures. A failing transfer has no effect on the registers and returns `ec`
  // at once (xfer_error::timeout does not wait). hwlink_driver::abandoned() makes the link break
  // the transfer's promise; std::errc::not_connected is passed through as such.
  void failNext(std::uint32_t address, std::error_code ec);    // next transfer touching address
  void failAlways(std::uint32_t address, std::error_code ec);  // every transfer touching address
  void failNextTransfer(std::error_code ec);                   // the next transfer, any address
  void failEveryTransfer(std::error_code ec);                  // every transfer
  // The next read touching address returns only `words` words (the link reports bad_length).
  void shortenNextRead(std::uint32_t address, std::uint32_t words);
  // Removes every injected transfer failure and shortened read (not the open failures).
  void clearFailures();

  // --- opening

  // The next `times` opens fail with ec (negative: every open until clearOpenFailures).
  void failOpen(std::error_code ec, int times = 1);
  // Opens with this "device_class" fail with ec, `times` times (negative: always). Checked
  // before failOpen. Example: failOpenFor("LibFTDI", make_error_code(hwlinkError::
  // protocol_mismatch)) lets only the "legacy" copy open.
  void failOpenFor(const std::string& deviceClass, std::error_code ec, int times = -1);
  // Removes every injected open failure.
  void clearOpenFailures();
  std::size_t openCount() const;          // open attempts, failed ones included
  std::vector<OpenRecord> opens() const;  // in order
  bool isOpen() const;                    // a link holds the device open

  // --- device-initiated traffic; false when no link holds the device open (nothing sent)

  // A register-range push: the device wrote `words` from `address` (the link hands them to
  // the range's event handler), with `ec` as its result.
  bool push(std::uint32_t address, std::vector<std::uint32_t> words, std::error_code ec = {});
  // A block of data stream `streamId` (the link hands it to that stream's handler).
  bool stream(std::uint8_t streamId, std::vector<std::uint32_t> words);
  // The device dropped a push into [first, last]: the range's handler gets `ec`.
  bool dropPush(std::uint32_t first, std::uint32_t last, std::error_code ec);
  // A connection status for the link's status handler.
  bool setStatus(qor_connection_status_t status);
  // An error for the link's error handler.
  bool reportError(std::error_code ec);
  // The device vanishes: the link is told and marks itself not connected. Transfers that reach
  // the device afterwards are abandoned; nothing more is sent until it is opened again.
  bool disconnect();

  // --- what the device saw

  // Every transfer since install or clearLog(), in order, failed ones included.
  std::vector<Transfer> log() const;
  // Empties the log (registers and handlers stay).
  void clearLog();
  // The logged writes, in order.
  std::vector<Transfer> writes() const;
  // The logged reads, in order.
  std::vector<Transfer> reads() const;
  // Every word written to this address, in order (words of failed writes included: the bus saw
  // them). A multi-word write contributes the word that landed on the address.
  std::vector<std::uint32_t> writesTo(std::uint32_t address) const;
  // Number of reads that touched the address.
  std::size_t readCount(std::uint32_t address) const;

 private:
  class Provider;
  class FakeTransport;
  friend class Provider;
  friend class FakeTransport;

  std::unique_ptr<hwlink_driver::Transport> open(const Description& device,
                                                 const hwlink_driver::Arguments& arguments,
                                                 hwlink_driver::Sink& sink, std::error_code& ec);
  std::error_code read(std::uint64_t session, std::uint32_t address, std::uint32_t count,
                       xfer_common::BurstType burst, std::vector<std::uint32_t>& out);
  std::error_code write(std::uint64_t session, std::uint32_t address,
                        const std::vector<std::uint32_t>& words, xfer_common::BurstType burst);
  void close(std::uint64_t session);

  // Under mutex_: the failure injected for a transfer over these addresses, consumed if once.
  std::optional<std::error_code> takeFailure(const std::vector<std::uint32_t>& addresses);
  bool sessionGone(std::uint64_t session) const;  // under mutex_
  template <typename F>
  bool withSink(F&& f);

  const Description description_;
  hwlink_driver::ProviderRegistration registration_;

  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::uint32_t> registers_;
  std::map<std::uint32_t, ReadHandler> readHandlers_;
  std::map<std::uint32_t, WriteHandler> writeHandlers_;
  std::multimap<std::uint32_t, std::error_code> failOnce_;
  std::map<std::uint32_t, std::error_code> failAlways_;
  std::vector<std::error_code> failNextTransfer_;
  std::optional<std::error_code> failEvery_;
  std::map<std::uint32_t, std::uint32_t> shortReads_;
  struct OpenFailure {
    std::optional<std::string> deviceClass;
    std::error_code ec;
    int times;
  };
  std::vector<OpenFailure> openFailures_;
  std::vector<OpenRecord> opens_;
  std::vector<Transfer> log_;

  hwlink_driver::Sink* sink_ = nullptr;  // of the open session
  std::uint64_t session_ = 0;            // id of the open session, 0 when closed
  std::uint64_t lastSession_ = 0;
  bool disconnected_ = false;
};

// Waits until the link has run every delivery queued so far (pushes, streams, completions,
// status and error handlers). False on time-out. Call it after the fake device's push or
// stream to wait for the handlers instead of sleeping.
bool waitDelivered(const hwlink& link,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace hwlink_testing
