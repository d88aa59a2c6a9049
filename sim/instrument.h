// One virtual instrument: the module models at their addresses, the tree image, the signal
// model, the firmware thread with its timer queue, and the injected faults.
//
// The instrument exists as long as it is installed; its register state survives closing and
// reopening the link, as the hardware's does. Opening the link starts a session: simulated time
// restarts at 0 and one firmware thread runs the timers of the models until the link closes.
//
// Simulated time = steady clock since open x time scale (scale 100: one simulated second in
// 10 ms). A firmware model that falls behind (the host gives its thread too little time) holds
// simulated time until it has caught up: time then runs slower than the scale says, and pace()
// tells by how much. With "real_time" at scale 1 or more the clock keeps to the scale instead and
// the model overflows as the hardware would. With time scale 0 the clock is manual: it
// stands still until advance() moves it, and advance() returns once every timer due by then has
// run, so tests step time deterministically.
//
// One lock (the bus) serialises register access, timers and fault state, as the firmware's
// interconnect serialises transfers. Device-initiated traffic is handed to the link's sink,
// which never blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "description.h"
#include "driver.h"
#include "model.h"
#include "rng.h"
#include "signalmodel.h"

namespace tdcsim {

class Instrument final : public Firmware {
 public:
  // Largest transfer the instrument accepts, in words.
  static constexpr std::uint32_t kMaxTransferWords = 1u << 22;

  // Validates the description and builds the models. Throws DescriptionError.
  explicit Instrument(Description description);
  ~Instrument();
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  const Description& description() const override { return desc_; }
  // The device description the provider lists for it (serial number, device class, ...).
  hwlink_driver::DeviceDescription device() const;
  // The module tree image the master module serves.
  const std::vector<std::uint32_t>& image() const { return image_; }

  // --- Link side: what the provider's transport calls ---------------------------------------

  // Sessions are numbered; a transport passes its number so that a stale transport never
  // reaches a later session.
  using Session = std::uint64_t;
  // Starts a session. hwlinkError::open_failed when a session is running already.
  std::error_code open(hwlink_driver::Sink& sink, Session& session);
  // Ends the session: stops and joins the firmware thread; the sink is not called afterwards.
  // Harmless for a session that has ended.
  void close(Session session);
  // Transfers of a session; std::errc::not_connected once it has ended or the device is gone.
  std::error_code read(Session session, std::uint32_t address, std::uint32_t count,
                       xfer_common::BurstType burst, std::vector<std::uint32_t>& out,
                       std::chrono::milliseconds timeout);
  // A write of a session; errors as for read (and the bus response of the model).
  std::error_code write(Session session, std::uint32_t address,
                        const std::vector<std::uint32_t>& words, xfer_common::BurstType burst,
                        std::chrono::milliseconds timeout);
  // True while a link has the instrument open (also after a disconnect, until it closes).
  bool isOpen() const;
  // True while a link has it open and it has not been disconnected.
  bool isConnected() const;

  // --- Time --------------------------------------------------------------------------------

  SimTime now() const override;
  // True for time scale 0: time moves only by advance().
  bool manualClock() const { return desc_.time_scale == 0.0; }
  bool followsWallClock() const override { return !manualClock(); }
  bool canSlowTime() const override {
    return !manualClock() && (desc_.time_scale < 1.0 || !desc_.real_time);
  }
  void holdClock(bool hold) override;
  // How fast simulated time ran while the firmware could not keep up, as a fraction of the
  // time scale: simulated time per wall time from the clock's first hold to its last release in
  // the running or last session (0.43: the host held it to 43 %). 1 when the clock was never
  // held, and on the manual clock.
  double pace() const;
  // True when the running or last session held its clock at least once.
  bool slowed() const { return firstHeldNs_.load() != 0; }
  // What a front end says at the end of a session whose clock stood for a noticeable part of
  // it (5 %): "the virtual instrument ran at 0.43× real time: ..." with pace(); empty otherwise.
  std::string paceReport() const;
  // Manual clock only (std::logic_error otherwise): moves simulated time on by `dt` and
  // returns when the firmware has run every timer due by then. While closed it only moves the
  // clock.
  void advance(SimTime dt);

  // --- Test access -------------------------------------------------------------------------

  // Register access that bypasses the link and the faults. std::out_of_range for an address no
  // module owns; std::runtime_error when the model answers with a bus error.
  std::uint32_t peek(std::uint32_t address);
  // Writes a register like peek reads one (through the model, so writes have their effects).
  void poke(std::uint32_t address, std::uint32_t value);

  // Runs `f(model)` under the bus lock, with the named module's model cast to M.
  // std::out_of_range for an unknown name, std::bad_cast for another model class.
  template <typename M, typename F>
  decltype(auto) withModel(std::string_view name, F&& f) {
    std::lock_guard lock(bus_);
    ModuleModel* m = findModel(name);
    if (!m) throw std::out_of_range("no module named '" + std::string(name) + "'");
    return f(dynamic_cast<M&>(*m));
  }

  // Runs `f(firmware)` under the bus lock, as a model would run: schedule timers, push, stream.
  template <typename F>
  decltype(auto) withFirmware(F&& f) {
    std::lock_guard lock(bus_);
    return f(static_cast<Firmware&>(*this));
  }

  // Sets a channel's comparator threshold in volts directly, bypassing the threshold DACs.
  // std::out_of_range for a bad channel.
  void setThreshold(unsigned channel, double volts);
  // A channel's comparator threshold in volts. std::out_of_range for a bad channel.
  double threshold(unsigned channel) const;

  // --- Faults ------------------------------------------------------------------------------

  // Adds a bus fault (as the description's "bus_errors"). std::invalid_argument for a range
  // that ends before it starts.
  void injectBusFault(const BusFault& fault);
  // Removes every bus fault, those of the description included.
  void clearBusFaults();
  // Pushes into [first, last] are lost with `probability`, and the next `count` for certain.
  void dropPushes(double probability, std::uint64_t count = 0, std::uint32_t first = 0,
                  std::uint32_t last = 0xFFFFFFFF, bool silently = false);
  // Stream words get one bit flipped with `probability`, the next `count` for certain.
  void corruptStream(double probability, std::uint64_t count = 0,
                     std::optional<std::uint8_t> streamId = std::nullopt);
  // Disconnects at simulated time `at` of this session (and of later ones).
  void disconnectAt(SimTime at);
  // Disconnects now: the sink hears disconnected(), transfers answer not_connected.
  void disconnect();

  // Counters since the instrument was built (all sessions together).
  struct Stats {
    std::uint64_t sessions = 0;        // links opened
    std::uint64_t reads = 0;           // read transfers that reached the bus
    std::uint64_t writes = 0;          // write transfers that reached the bus
    std::uint64_t busFaults = 0;       // transfers failed by an injected bus fault
    std::uint64_t pushes = 0;          // register pushes delivered to the link
    std::uint64_t pushesDropped = 0;   // pushes lost to the injected drop fault
    std::uint64_t streamBlocks = 0;    // stream blocks sent
    std::uint64_t streamWords = 0;     // words of those blocks
    std::uint64_t wordsCorrupted = 0;  // stream words with an injected bit flip
    std::uint64_t timerErrors = 0;     // model timers that threw (and were dropped)
  };
  // A copy of the counters.
  Stats stats() const;

  // --- Firmware (model side; the bus lock is held) ------------------------------------------

  TimerId schedule(SimTime at, std::function<void()> fn) override;
  TimerId every(SimTime first, SimTime period, std::function<void()> fn) override;
  void cancel(TimerId id) override;
  void push(std::uint32_t address, std::vector<std::uint32_t> words) override;
  void stream(std::uint8_t streamId, std::vector<std::uint32_t> words) override;
  SignalModel& signals() override { return signals_; }
  ModuleModel* module(std::uint32_t handle) override;
  ModuleModel* module(std::string_view name) override { return findModel(name); }

 private:
  struct Region {
    std::uint32_t first;
    std::uint64_t end;  // one past the last byte
    ModuleModel* model;
  };
  struct Timer {
    std::function<void()> fn;
    SimTime period = 0;
  };
  using TimerKey = std::pair<SimTime, TimerId>;

  ModuleModel* findModel(std::string_view name);
  const Region* region(std::uint32_t address) const;
  xfer_error access(std::uint32_t address, std::uint32_t count, xfer_common::BurstType burst,
                    std::uint32_t* words, bool write);
  const BusFault* matchFault(std::uint32_t address, std::uint32_t count,
                             xfer_common::BurstType burst, Access access);
  std::error_code faultAnswer(std::unique_lock<std::mutex>& lock, xfer_error e,
                              std::chrono::milliseconds timeout);
  SimTime nowUnlocked() const;
  // Takes the bus for a host transfer, announcing it to the firmware thread.
  std::unique_lock<std::mutex> lockForTransfer();
  std::chrono::steady_clock::time_point realTime(SimTime t) const;
  void disconnectLocked();
  void scheduleDisconnectLocked();
  void firmwareLoop();
  // Ends the running session, or only session `only` when given.
  void closeSession(std::optional<Session> only = std::nullopt);
  bool live(Session session) const {
    return open_ && connected_ && !stopping_ && session == stats_.sessions;
  }
  std::uint64_t corruptSkip();

  const Description desc_;
  std::vector<std::uint32_t> image_;
  ModuleDesc masterDesc_;
  std::vector<std::unique_ptr<ModuleModel>> models_;  // by handle; 0 is the master
  std::unordered_map<std::string, ModuleModel*> byName_;
  std::vector<Region> regions_;  // sorted by address

  mutable std::mutex bus_;
  // Transfers waiting for the bus. A firmware thread that is behind runs timer after timer; it
  // steps aside for them after each one (a plain mutex is not fair and would starve them).
  std::atomic<int> waiting_{0};
  SignalModel signals_;

  // Session
  std::mutex lifecycle_;  // serialises open and close
  hwlink_driver::Sink* sink_ = nullptr;
  bool open_ = false;
  bool connected_ = false;
  bool stopping_ = false;
  std::thread thread_;
  std::condition_variable wake_;                 // the firmware thread: new timer, advance, stop
  std::condition_variable processed_;            // advance(): the firmware caught up
  std::condition_variable sessionEnd_;           // transfers waiting out a time-out
  std::atomic<std::int64_t> openedAtNs_{0};      // steady clock at open, moved on by held time
  std::atomic<std::int64_t> sessionStartNs_{0};  // steady clock at open
  std::atomic<std::int64_t> sessionEndNs_{0};    // steady clock at close; 0 while open
  // The span of this session in which the clock was held now and then (see pace()): steady
  // clock and simulated time at the first hold and at the last release; 0: none yet.
  std::atomic<std::int64_t> firstHeldNs_{0};
  std::atomic<SimTime> firstHeldAt_{0};
  std::atomic<std::int64_t> lastReleaseNs_{0};
  std::atomic<SimTime> lastReleaseAt_{0};
  std::atomic<SimTime> manualNow_{0};
  std::atomic<SimTime> frozenNow_{0};  // simulated time while closed
  std::atomic<bool> running_{false};
  // A model holds simulated time at heldAt_ (see Firmware::holdClock).
  std::atomic<bool> held_{false};
  std::atomic<SimTime> heldAt_{0};
  SimTime processedUpTo_ = -1;

  std::map<TimerKey, Timer> timers_;
  std::unordered_map<TimerId, SimTime> timerIndex_;
  TimerId nextTimer_ = 1;
  TimerId disconnectTimer_ = 0;

  // Faults
  FaultDesc faults_;                    // from the description, then changed by the fault calls
  std::uint64_t corruptCountdown_ = 0;  // words to pass before the next random corruption
  Rng faultRng_;

  Stats stats_;
};

}  // namespace tdcsim
