/*
 * Simulates an instrument for tests. A FakeDevice registers a provider that lists, claims and
 * opens it, keeps word registers keyed by byte address, and logs every transfer. Transfers reach
 * the device through a FakeTransport carrying its session number, and a session that is no longer
 * current, or has been disconnected, gets `abandoned`. Each transfer consults scripted failures,
 * short reads and per-address handlers. Device-initiated traffic goes to the sink of the open
 * session, and one mutex guards all state but is released while handlers run.
 */
#include "fakedevice.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace hwlink_testing {

// The count is taken from the supplied words, so an expected read's count always matches its data.
Transfer Transfer::read(std::uint32_t address, std::vector<std::uint32_t> words,
                        std::error_code error) {
  const auto count = static_cast<std::uint32_t>(words.size());
  return Transfer{Kind::Read, address, count, std::move(words), error};
}

Transfer Transfer::write(std::uint32_t address, std::vector<std::uint32_t> words,
                         std::error_code error) {
  const auto count = static_cast<std::uint32_t>(words.size());
  return Transfer{Kind::Write, address, count, std::move(words), error};
}

// Prints, for example, "read 0x10 x2 {0x1, 0x2}", adding the error's category and value when set
// and the burst number when it is not INCR. The stream's flags are restored so hex output doesn't
// leak into later printing.
std::ostream& operator<<(std::ostream& os, const Transfer& t) {
  const auto flags = os.flags();
  os << (t.kind == Transfer::Kind::Read ? "read" : "write") << " 0x" << std::hex << t.address
     << std::dec << " x" << t.count << " {";
  for (std::size_t i = 0; i < t.words.size(); ++i) {
    os << (i ? ", " : "") << "0x" << std::hex << t.words[i] << std::dec;
  }
  os << "}";
  if (t.error) os << " -> " << t.error.category().name() << ":" << t.error.value();
  if (t.burst != xfer_common::BurstType::INCR) os << " burst " << static_cast<int>(t.burst);
  os.flags(flags);
  return os;
}

// Empty when the description has no device_class; such a record then matches only general open
// failures.
std::string OpenRecord::deviceClass() const {
  auto it = device.find("device_class");
  return it == device.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------------------------------------

class FakeDevice::Provider final : public hwlink_driver::DeviceProvider {
 public:
  // A weak_ptr keeps the registration from holding the device alive; once the device is gone the
  // provider lists and claims nothing.
  explicit Provider(std::weak_ptr<FakeDevice> device) : device_(std::move(device)) {}

  std::vector<hwlink_driver::DeviceDescription> devices() override {
    if (auto dev = device_.lock()) return {dev->description()};
    return {};
  }
  bool claims(const hwlink_driver::DeviceDescription& device) override {
    auto dev = device_.lock();
    if (!dev) return false;
    auto mine = dev->description().find("serial_number");
    auto theirs = device.find("serial_number");
    // Matching is by serial_number alone; install() makes sure the device's own description has
    // one, and a request without one is never claimed.
    return theirs != device.end() && mine->second == theirs->second;
  }
  std::unique_ptr<hwlink_driver::Transport> open(const hwlink_driver::DeviceDescription& device,
                                                 const hwlink_driver::Arguments& arguments,
                                                 hwlink_driver::Sink& sink,
                                                 std::error_code& ec) override {
    auto dev = device_.lock();
    if (!dev) {
      ec = make_error_code(hwlinkError::no_such_device);
      return nullptr;
    }
    return dev->open(device, arguments, sink, ec);
  }

 private:
  std::weak_ptr<FakeDevice> device_;
};

class FakeDevice::FakeTransport final : public hwlink_driver::Transport {
 public:
  FakeTransport(std::shared_ptr<FakeDevice> device, std::uint64_t session)
      : device_(std::move(device)), session_(session) {}
  // Destroying the transport also ends its session; close() ignores a session that is no longer
  // current, so closing and then destroying has no further effect.
  ~FakeTransport() override { device_->close(session_); }

  std::error_code read(std::uint32_t address, std::uint32_t count, xfer_common::BurstType burst,
                       std::vector<std::uint32_t>& out, std::chrono::milliseconds) override {
    return device_->read(session_, address, count, burst, out);
  }
  std::error_code write(std::uint32_t address, const std::vector<std::uint32_t>& words,
                        xfer_common::BurstType burst, std::chrono::milliseconds) override {
    return device_->write(session_, address, words, burst);
  }
  void close() override { device_->close(session_); }

 private:
  std::shared_ptr<FakeDevice> device_;  // the device lives while a link holds it open
  std::uint64_t session_;
};

// ---------------------------------------------------------------------------------------------

std::shared_ptr<FakeDevice> FakeDevice::install(Description description) {
  // Serial numbers are what the provider claims requests by, so a device without one is refused.
  if (description.find("serial_number") == description.end()) {
    throw std::invalid_argument("FakeDevice::install: the description needs a serial_number");
  }
  // The device must live in a shared_ptr: the provider holds a weak_ptr to it and open() calls
  // shared_from_this.
  auto dev = std::make_shared<FakeDevice>(Key{}, std::move(description));
  auto registration = hwlink_driver::ProviderRegistration(std::make_shared<Provider>(dev));
  std::lock_guard lock(dev->mutex_);
  dev->registration_ = std::move(registration);
  return dev;
}

FakeDevice::Description FakeDevice::d3xx(const std::string& serialNumber) {
  return {{"device_class", "D3XX"},
          {"vendor_id", "0x0403"},
          {"product_id", "0x601f"},
          {"serial_number", serialNumber}};
}

FakeDevice::Description FakeDevice::libftdi(const std::string& serialNumber) {
  return {{"device_class", "LibFTDI"},
          {"vendor_id", "0x0403"},
          {"product_id", "0x6c68"},
          {"serial_number", serialNumber}};
}

FakeDevice::FakeDevice(Key, Description description) : description_(std::move(description)) {}

FakeDevice::~FakeDevice() = default;

// The registration is moved out under the lock but destroyed only when the local leaves scope
// after the lock is released, so unregistering never runs with the device's mutex held.
void FakeDevice::uninstall() {
  hwlink_driver::ProviderRegistration registration;
  {
    std::lock_guard lock(mutex_);
    registration = std::move(registration_);
  }
}

// --- registers --------------------------------------------------------------------------------

void FakeDevice::setWord(std::uint32_t address, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  registers_[address] = value;
}

// Consecutive words sit 4 bytes apart: setWords(0x100, {a, b}) sets 0x100 to a and 0x104 to b.
void FakeDevice::setWords(std::uint32_t address, const std::vector<std::uint32_t>& values) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < values.size(); ++i) {
    registers_[address + static_cast<std::uint32_t>(4 * i)] = values[i];
  }
}

std::uint32_t FakeDevice::word(std::uint32_t address) const {
  std::lock_guard lock(mutex_);
  auto it = registers_.find(address);
  // A register never written reads as 0.
  return it == registers_.end() ? 0 : it->second;
}

std::vector<std::uint32_t> FakeDevice::words(std::uint32_t address, std::uint32_t count) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> result;
  result.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto it = registers_.find(address + 4 * i);
    result.push_back(it == registers_.end() ? 0 : it->second);
  }
  return result;
}

void FakeDevice::clearRegisters() {
  std::lock_guard lock(mutex_);
  registers_.clear();
}

// The image is laid out from address 0 upward, one word per 4 bytes.
void FakeDevice::loadTree(const std::vector<std::uint32_t>& image) {
  setWords(0, image);
}

// --- scripted behaviour -----------------------------------------------------------------------

void FakeDevice::onRead(std::uint32_t address, ReadHandler handler) {
  std::lock_guard lock(mutex_);
  // Passing an empty handler removes the one at that address.
  if (handler) {
    readHandlers_[address] = std::move(handler);
  } else {
    readHandlers_.erase(address);
  }
}

void FakeDevice::onWrite(std::uint32_t address, WriteHandler handler) {
  std::lock_guard lock(mutex_);
  if (handler) {
    writeHandlers_[address] = std::move(handler);
  } else {
    writeHandlers_.erase(address);
  }
}

void FakeDevice::clearHandlers() {
  // The locals are declared before the lock, so the swapped-out handlers are destroyed after the
  // lock is released.
  std::map<std::uint32_t, ReadHandler> reads;
  std::map<std::uint32_t, WriteHandler> writes;
  std::lock_guard lock(mutex_);
  reads.swap(readHandlers_);
  writes.swap(writeHandlers_);
}

// --- failures ---------------------------------------------------------------------------------

void FakeDevice::failNext(std::uint32_t address, std::error_code ec) {
  std::lock_guard lock(mutex_);
  // emplace keeps an existing entry, so a second failNext on the same address before the first
  // fires is ignored.
  failOnce_.emplace(address, ec);
}

void FakeDevice::failAlways(std::uint32_t address, std::error_code ec) {
  std::lock_guard lock(mutex_);
  // Unlike failNext, a later call replaces the code for that address.
  failAlways_[address] = ec;
}

void FakeDevice::failNextTransfer(std::error_code ec) {
  std::lock_guard lock(mutex_);
  // Queued codes are used one per transfer, oldest first.
  failNextTransfer_.push_back(ec);
}

void FakeDevice::failEveryTransfer(std::error_code ec) {
  std::lock_guard lock(mutex_);
  failEvery_ = ec;
}

void FakeDevice::shortenNextRead(std::uint32_t address, std::uint32_t words) {
  std::lock_guard lock(mutex_);
  // A later call for the same address replaces the length.
  shortReads_[address] = words;
}

void FakeDevice::clearFailures() {
  std::lock_guard lock(mutex_);
  failOnce_.clear();
  failAlways_.clear();
  failNextTransfer_.clear();
  failEvery_.reset();
  shortReads_.clear();
}

// Chooses a failure with the caller holding the lock. failEvery_ wins, then the oldest queued
// whole-transfer failure, then a one-shot failure on the first touched address that has one, which
// is consumed. A standing per-address failure comes last. Example: with failNext(0x8) and
// failAlways(0x4), a read of 0x4 x2 fails with the 0x8 code once and with the 0x4 code on every
// later read.
std::optional<std::error_code> FakeDevice::takeFailure(
    const std::vector<std::uint32_t>& addresses) {
  if (failEvery_) return failEvery_;
  if (!failNextTransfer_.empty()) {
    auto ec = failNextTransfer_.front();
    failNextTransfer_.erase(failNextTransfer_.begin());
    return ec;
  }
  for (auto a : addresses) {
    if (auto it = failOnce_.find(a); it != failOnce_.end()) {
      auto ec = it->second;
      failOnce_.erase(it);
      return ec;
    }
  }
  for (auto a : addresses) {
    if (auto it = failAlways_.find(a); it != failAlways_.end()) return it->second;
  }
  return std::nullopt;
}

// --- opening ----------------------------------------------------------------------------------

void FakeDevice::failOpen(std::error_code ec, int times) {
  // A count of zero or less never runs out; a positive count is used up by matching opens.
  std::lock_guard lock(mutex_);
  openFailures_.push_back({std::nullopt, ec, times});
}

// Example: with the rules [G], failOpenFor("D3XX") gives [D3XX, G], and a second class rule lands
// after the first, giving [D3XX, D3XX2, G].
void FakeDevice::failOpenFor(const std::string& deviceClass, std::error_code ec, int times) {
  std::lock_guard lock(mutex_);
  // Class-specific rules are checked first: keep them ahead of the general ones.
  auto firstGeneral = std::find_if(openFailures_.begin(), openFailures_.end(),
                                   [](const OpenFailure& f) { return !f.deviceClass; });
  openFailures_.insert(firstGeneral, OpenFailure{deviceClass, ec, times});
}

void FakeDevice::clearOpenFailures() {
  std::lock_guard lock(mutex_);
  openFailures_.clear();
}

std::size_t FakeDevice::openCount() const {
  std::lock_guard lock(mutex_);
  return opens_.size();
}

std::vector<OpenRecord> FakeDevice::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

bool FakeDevice::isOpen() const {
  std::lock_guard lock(mutex_);
  return session_ != 0;
}

// Records every attempt, failed or not, in opens_ and applies only the first failure rule whose
// class matches. While a session is current, a second open is refused.
std::unique_ptr<hwlink_driver::Transport> FakeDevice::open(
    const Description& device, const hwlink_driver::Arguments& arguments, hwlink_driver::Sink& sink,
    std::error_code& ec) {
  std::lock_guard lock(mutex_);
  OpenRecord record{device, arguments, {}};
  const std::string deviceClass = record.deviceClass();
  for (auto it = openFailures_.begin(); it != openFailures_.end(); ++it) {
    if (it->deviceClass && *it->deviceClass != deviceClass) continue;
    record.result = it->ec;
    // Each matching open decrements a positive count and drops the rule at zero; the break right
    // after erase keeps the loop from using the erased iterator.
    if (it->times > 0 && --it->times == 0) openFailures_.erase(it);
    break;
  }
  if (!record.result && session_ != 0) {
    record.result = make_error_code(hwlinkError::open_failed);  // another link holds it
  }
  opens_.push_back(record);
  if (record.result) {
    ec = record.result;
    return nullptr;
  }
  // Session numbers only grow, so a transport from an earlier session never matches a later one.
  session_ = ++lastSession_;
  sink_ = &sink;
  disconnected_ = false;
  ec.clear();
  // The transport holds a shared_ptr to the device, keeping it alive while the link is open.
  return std::make_unique<FakeTransport>(shared_from_this(), session_);
}

void FakeDevice::close(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  // A close for a session that is no longer current, such as from a transport destroyed after
  // close(), changes nothing.
  if (session != session_) return;
  session_ = 0;
  sink_ = nullptr;
  disconnected_ = false;
}

// Called with the lock held. After a disconnect the current session's transfers also fail until it
// is closed and a new one opened.
bool FakeDevice::sessionGone(std::uint64_t session) const {
  return session != session_ || disconnected_;
}

// --- transfers --------------------------------------------------------------------------------

namespace {

// Lists the byte addresses a transfer touches: FIXED repeats the start address and other bursts
// step by 4. For example, 0x10 with count 3 gives 0x10, 0x14, 0x18, or 0x10 three times for FIXED.
// The reserve is capped at 65536 entries.
std::vector<std::uint32_t> touched(std::uint32_t address, std::size_t count,
                                   xfer_common::BurstType burst) {
  std::vector<std::uint32_t> result;
  result.reserve(std::min<std::size_t>(count, 1u << 16));
  for (std::size_t i = 0; i < count; ++i) {
    result.push_back(burst == xfer_common::BurstType::FIXED
                         ? address
                         : address + static_cast<std::uint32_t>(4 * i));
  }
  return result;
}

}  // namespace

std::error_code FakeDevice::read(std::uint64_t session, std::uint32_t address, std::uint32_t count,
                                 xfer_common::BurstType burst, std::vector<std::uint32_t>& out) {
  out.clear();
  const auto addresses = touched(address, count, burst);
  std::unique_lock lock(mutex_);
  Transfer entry{Transfer::Kind::Read, address, count, {}, {}, burst};
  // Every read, successful or failed, is appended to the log exactly once through this; a failed
  // one is logged without words.
  auto finish = [&](std::error_code ec) {
    entry.error = ec;
    entry.words = ec ? std::vector<std::uint32_t>{} : out;
    log_.push_back(std::move(entry));
    return ec;
  };
  if (sessionGone(session)) return finish(hwlink_driver::abandoned());
  if (auto failure = takeFailure(addresses)) return finish(*failure);

  // The first touched address with a short-read entry limits the whole read, and that entry is
  // used up. For example, shortenNextRead(0x4, 1) followed by a read of 0x0 x4 returns only the
  // word at 0x0.
  std::size_t n = addresses.size();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (auto it = shortReads_.find(addresses[i]); it != shortReads_.end()) {
      n = std::min<std::size_t>(n, it->second);
      shortReads_.erase(it);
      break;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t a = addresses[i];
    if (auto h = readHandlers_.find(a); h != readHandlers_.end()) {
      ReadHandler handler = h->second;
      // The handler is copied and run without the lock, so it may call back into the device, for
      // example setWord, while the handler map may change meanwhile.
      lock.unlock();
      ReadAnswer answer = handler(a);
      lock.lock();
      // A handler error ends the read at that address, and the log entry gets no words.
      if (answer.error) return finish(answer.error);
      out.push_back(answer.value);
    } else {
      auto r = registers_.find(a);
      out.push_back(r == registers_.end() ? 0 : r->second);
    }
  }
  return finish({});
}

std::error_code FakeDevice::write(std::uint64_t session, std::uint32_t address,
                                  const std::vector<std::uint32_t>& words,
                                  xfer_common::BurstType burst) {
  const auto addresses = touched(address, words.size(), burst);
  std::unique_lock lock(mutex_);
  Transfer entry{
      Transfer::Kind::Write, address, static_cast<std::uint32_t>(words.size()), words, {}, burst};
  auto finish = [&](std::error_code ec) {
    entry.error = ec;
    log_.push_back(std::move(entry));
    return ec;
  };
  if (sessionGone(session)) return finish(hwlink_driver::abandoned());
  if (auto failure = takeFailure(addresses)) return finish(*failure);

  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::uint32_t a = addresses[i];
    // Each word is stored before its handler runs, so the handler sees it in place. A handler
    // error stops the write, leaving earlier words written.
    registers_[a] = words[i];
    if (auto h = writeHandlers_.find(a); h != writeHandlers_.end()) {
      WriteHandler handler = h->second;
      lock.unlock();
      std::error_code ec = handler(a, words[i]);
      lock.lock();
      if (ec) return finish(ec);
    }
  }
  return finish({});
}

// --- device-initiated traffic -----------------------------------------------------------------

// Calls f(sink) under the device's lock, so that close() (which takes the lock) returns only
// after the call: the link's transport contract. The sink never blocks.
template <typename F>
bool FakeDevice::withSink(F&& f) {
  std::lock_guard lock(mutex_);
  // False tells the test nothing was delivered: no session is open or the device was disconnected.
  if (!sink_ || disconnected_) return false;
  f(*sink_);
  return true;
}

bool FakeDevice::push(std::uint32_t address, std::vector<std::uint32_t> words, std::error_code ec) {
  return withSink([&](hwlink_driver::Sink& s) { s.push(address, std::move(words), ec); });
}

bool FakeDevice::stream(std::uint8_t streamId, std::vector<std::uint32_t> words) {
  return withSink([&](hwlink_driver::Sink& s) { s.stream(streamId, std::move(words)); });
}

bool FakeDevice::dropPush(std::uint32_t first, std::uint32_t last, std::error_code ec) {
  return withSink([&](hwlink_driver::Sink& s) { s.pushDropped(first, last, ec); });
}

bool FakeDevice::setStatus(qor_connection_status_t status) {
  return withSink([&](hwlink_driver::Sink& s) { s.status(status); });
}

bool FakeDevice::reportError(std::error_code ec) {
  return withSink([&](hwlink_driver::Sink& s) { s.error(ec); });
}

bool FakeDevice::disconnect() {
  // Under the lock, so it is ordered against close(); the sink is told once, and later device
  // traffic returns false until a new open.
  std::lock_guard lock(mutex_);
  if (!sink_ || disconnected_) return false;
  disconnected_ = true;
  sink_->disconnected();
  return true;
}

// --- log --------------------------------------------------------------------------------------

std::vector<Transfer> FakeDevice::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void FakeDevice::clearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::vector<Transfer> FakeDevice::writes() const {
  std::lock_guard lock(mutex_);
  std::vector<Transfer> result;
  std::copy_if(log_.begin(), log_.end(), std::back_inserter(result),
               [](const Transfer& t) { return t.kind == Transfer::Kind::Write; });
  return result;
}

std::vector<Transfer> FakeDevice::reads() const {
  std::lock_guard lock(mutex_);
  std::vector<Transfer> result;
  std::copy_if(log_.begin(), log_.end(), std::back_inserter(result),
               [](const Transfer& t) { return t.kind == Transfer::Kind::Read; });
  return result;
}

// Replays every logged write, failed ones included, over its touched addresses, so a FIXED burst
// of three words to one address yields all three values.
std::vector<std::uint32_t> FakeDevice::writesTo(std::uint32_t address) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> result;
  for (const auto& t : log_) {
    if (t.kind != Transfer::Kind::Write) continue;
    const auto addresses = touched(t.address, t.words.size(), t.burst);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (addresses[i] == address) result.push_back(t.words[i]);
    }
  }
  return result;
}

// Counts reads, not words: a FIXED read of three words at the address counts once.
std::size_t FakeDevice::readCount(std::uint32_t address) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& t : log_) {
    if (t.kind != Transfer::Kind::Read) continue;
    const auto addresses = touched(t.address, t.count, t.burst);
    if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) ++n;
  }
  return n;
}

bool waitDelivered(const hwlink& link, std::chrono::milliseconds timeout) {
  return hwlink_ext::waitIdle(link, timeout);
}

}  // namespace hwlink_testing
