/*
 * Simulates the instrument side of a link: the constructor turns a validated Description into one
 * model per module (the master first, then flatten() order) and maps their register spaces into
 * address-sorted regions. Reads and writes from the link, timer callbacks, pushes and stream
 * blocks all run under the one `bus_` mutex. open() starts a firmware thread that runs timers in
 * order of simulated time. That time comes from the steady clock scaled by time_scale, from a
 * manual counter, or from a held value while the host falls behind. Faults from the description,
 * or set later by the test methods, are applied to transfers, pushes and stream words; close()
 * stops the thread and freezes the clock.
 */
#include "instrument.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace tdcsim {
namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds since the steady clock's epoch, as a plain integer that the time origin and the pace
// bookkeeping can store.
std::int64_t clockNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Formats a word as "0x" and eight lowercase digits, zero-padded; e.g. 0x25000 gives "0x00025000",
// digit i (from the least significant) going to position 9 - i.
std::string hex8(std::uint32_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string s = "0x00000000";
  for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(9 - i)] = digits[(v >> (4 * i)) & 0xF];
  return s;
}

// The error code an address-level bus response becomes on the link.
std::error_code code(xfer_error e) {
  return make_error_code(e);
}

}  // namespace

// validate() runs in the comma expression before desc_ is built, so a bad description throws
// before any model exists; image_ and signals_ read desc_, so desc_ must be declared before them
// in the class. The fault generator is derived from the description's seed, so equal seeds inject
// equal faults.
Instrument::Instrument(Description description)
    : desc_((validate(description), std::move(description))),
      image_(treeImage(desc_)),
      signals_(desc_.signals),
      faultRng_(desc_.seed ^ 0xFA017FA017ull) {
  masterDesc_.name = "master";
  masterDesc_.type = "master";
  // The master's type ID is the first word of the tree image, and its register space is the whole
  // image, e.g. 100 words give 400 bytes.
  masterDesc_.typeID = image_.empty() ? 0 : image_[0];
  masterDesc_.version = desc_.master.version;
  masterDesc_.address = desc_.master.address;
  masterDesc_.size = static_cast<std::uint32_t>(image_.size() * 4);

  // Putting the master at index 0 makes a host handle the index into models_: flatten() gives the
  // first module handle 1, and it is pushed at index 1.
  models_.push_back(std::make_unique<MasterModel>(masterDesc_, image_));
  byName_.emplace("master", models_.back().get());
  // The end is computed in 64 bits so that a region reaching the top of the address space does not
  // wrap to 0.
  regions_.push_back({masterDesc_.address, std::uint64_t{masterDesc_.address} + masterDesc_.size,
                      models_.back().get()});
  for (const auto& ref : flatten(desc_)) {
    const ModuleDesc& m = *ref.module;
    const ModelKind* kind = findKind(m.type);  // validate() checked it exists
    auto model = kind->create(m);
    // Power-on values are set before bind() and before any start(), so models begin from them.
    for (const auto& [offset, value] : m.registers) model->setPowerOnValue(offset, value);
    // Chips behind bridges and zero-size modules get no region: the bus cannot reach them, but
    // module() and findModel() still can.
    if (hasRegisters(kind->placement) && m.size > 0) {
      regions_.push_back({m.address, std::uint64_t{m.address} + m.size, model.get()});
    }
    byName_.emplace(m.name, model.get());
    models_.push_back(std::move(model));
  }
  // Sorted by start address so that region() can binary-search.
  std::sort(regions_.begin(), regions_.end(),
            [](const Region& a, const Region& b) { return a.first < b.first; });

  // A working copy: skips, counts and remaining failures are used up on it while desc_ keeps the
  // described values.
  faults_ = desc_.faults;
  corruptCountdown_ = corruptSkip();

  std::lock_guard lock(bus_);
  // Models are bound with bus_ held, like every other call into them.
  for (auto& m : models_) m->bind(*this);
}

// Ends any open session, which joins the firmware thread before members go away.
Instrument::~Instrument() {
  closeSession();
}

hwlink_driver::DeviceDescription Instrument::device() const {
  return deviceDescription(desc_);
}

// ---------------------------------------------------------------------------------------------
// Session

std::error_code Instrument::open(hwlink_driver::Sink& sink, Session& session) {
  // lifecycle_ keeps an open from running while a close is still joining the previous firmware
  // thread.
  std::lock_guard life(lifecycle_);
  std::unique_lock lock(bus_);
  if (open_) return make_error_code(hwlinkError::open_failed);  // claimed by another link
  sink_ = &sink;
  open_ = true;
  connected_ = true;
  stopping_ = false;
  // The session ID is the incremented session count; close(session) ignores an ID from an earlier
  // session.
  session = ++stats_.sessions;
  timers_.clear();
  timerIndex_.clear();
  // -1 so that advance() waits until the loop has passed time 0 at least once.
  processedUpTo_ = -1;
  manualNow_ = 0;
  // Time origin: simulated time starts at 0 ps now.
  openedAtNs_ = clockNs(Clock::now());
  sessionStartNs_ = openedAtNs_.load();
  sessionEndNs_ = 0;
  firstHeldNs_ = 0;
  lastReleaseNs_ = 0;
  held_ = false;
  running_ = true;
  signals_.reset();
  // Called after open_ and connected_ are set, because schedule() refuses timers otherwise.
  scheduleDisconnectLocked();
  for (auto& m : models_) m->start();
  // The thread blocks on bus_ until open() returns, so it sees all the timers the models scheduled
  // in start().
  thread_ = std::thread([this] { firmwareLoop(); });
  return {};
}

void Instrument::close(Session session) {
  closeSession(session);
}

// With a session only that session is closed; without one (the destructor) any open session is.
void Instrument::closeSession(std::optional<Session> only) {
  std::lock_guard life(lifecycle_);
  {
    std::lock_guard lock(bus_);
    if (!open_ || (only && *only != stats_.sessions)) return;
    // stopping_ is set under the lock but the join happens without it: the firmware loop needs
    // bus_ to see the flag and leave.
    stopping_ = true;
  }
  wake_.notify_all();
  // Wakes transfers waiting out a time-out fault so that they answer as abandoned.
  sessionEnd_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(bus_);
  // Taken while running_ is still true, so that after the close now() stays at the time the
  // session ended.
  frozenNow_ = nowUnlocked();
  sessionEndNs_ = clockNs(Clock::now());
  running_ = false;
  timers_.clear();
  timerIndex_.clear();
  disconnectTimer_ = 0;
  for (auto& m : models_) m->stop();
  open_ = false;
  connected_ = false;
  sink_ = nullptr;
  // Lets a blocked advance() return; its predicate sees open_ false.
  processed_.notify_all();
}

bool Instrument::isOpen() const {
  std::lock_guard lock(bus_);
  return open_;
}

bool Instrument::isConnected() const {
  std::lock_guard lock(bus_);
  return open_ && connected_;
}

// Runs with bus_ held except while waiting or yielding, so timer callbacks may call schedule(),
// cancel(), push() and stream() directly.
void Instrument::firmwareLoop() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "tdcsim-firmware");
#endif
  std::unique_lock lock(bus_);
  while (!stopping_) {
    const SimTime now = nowUnlocked();
    if (!timers_.empty() && timers_.begin()->first.first <= now) {
      // Extracted before the call so that the callback can cancel or schedule timers without
      // touching the node being run.
      auto node = timers_.extract(timers_.begin());
      const TimerId id = node.key().second;
      try {
        node.mapped().fn();
      } catch (...) {
        // A model fault must not take the firmware down: report it and drop the timer.
        ++stats_.timerErrors;
        if (sink_ && connected_)
          sink_->error(std::make_error_code(std::errc::state_not_recoverable));
        // A periodic timer whose callback throws is dropped too.
        timerIndex_.erase(id);
        continue;
      }
      // cancel() on a running timer finds no node in timers_ but removes the index entry, which is
      // how a cancel made during the callback is seen here.
      auto idx = timerIndex_.find(id);
      if (idx != timerIndex_.end()) {  // not cancelled while it ran
        if (node.mapped().period > 0) {
          // The next due time counts from the previous one, not from now, so a late firmware runs
          // missed ticks back to back: period 1000, due 5000, run at 7200 gives 6000, already due.
          node.key().first += node.mapped().period;
          idx->second = node.key().first;
          timers_.insert(std::move(node));
        } else {
          timerIndex_.erase(idx);
        }
      }
      // Let waiting transfers in between timers when the firmware is behind: wait until each
      // of them has taken the bus (bounded, should transfers keep arriving).
      lock.unlock();
      // At most 5 ms of yielding per timer, so a steady flow of transfers cannot stall the timers.
      const auto giveUp = Clock::now() + std::chrono::milliseconds(5);
      do {
        std::this_thread::yield();
      } while (waiting_.load(std::memory_order_acquire) > 0 && Clock::now() < giveUp);
      lock.lock();
      continue;
    }
    // While held, now() stands at heldAt_; once the timers due by then have run, the clock is let
    // go.
    if (held_) {
      // Nothing is due at the time the clock stands at: nobody would let it go.
      holdClock(false);
      continue;
    }
    // Every timer due by `now` has run; advance() waits for this value to reach its target.
    processedUpTo_ = now;
    processed_.notify_all();
    // The manual clock moves only in advance(), and an empty timer set only changes in schedule()
    // or every(); both notify wake_.
    if (manualClock() || timers_.empty()) {
      wake_.wait(lock);
    } else {
      // Spurious or early wakes just go round the loop and recheck the earliest timer.
      wake_.wait_until(lock, realTime(timers_.begin()->first.first));
    }
  }
}

// Takes no lock.
SimTime Instrument::now() const {
  return nowUnlocked();
}

// Priority: a closed session gives the frozen time, then the manual counter, then the held value,
// else scaled wall time: 2 ms elapsed at scale 0.5 gives 2e6 ns × 1000 × 0.5 = 1e9 ps. Values from
// 9e18 ps up are clamped so the cast cannot overflow.
SimTime Instrument::nowUnlocked() const {
  if (!running_) return frozenNow_;
  if (manualClock()) return manualNow_;
  if (held_.load(std::memory_order_acquire)) return heldAt_;
  const auto elapsed = static_cast<double>(clockNs(Clock::now()) - openedAtNs_.load());
  const double ps = elapsed * 1000.0 * desc_.time_scale;
  return ps >= 9.0e18 ? std::numeric_limits<SimTime>::max() : static_cast<SimTime>(ps);
}

void Instrument::holdClock(bool hold) {
  // A hold is refused when canSlowTime() says no; repeating the current state does nothing.
  if (hold == held_.load() || (hold && !canSlowTime())) return;
  if (hold) {
    heldAt_ = nowUnlocked();
    // The first hold of the session starts the span that pace() measures.
    if (firstHeldNs_.load() == 0) {
      firstHeldAt_ = heldAt_.load();
      firstHeldNs_ = clockNs(Clock::now());
    }
    held_.store(true, std::memory_order_release);
    return;
  }
  // Time goes on from where it stood: the clock's origin moves later by the time held. Rounded
  // so that time never steps back.
  const double ns = std::ceil(static_cast<double>(heldAt_.load()) / (1000.0 * desc_.time_scale));
  const std::int64_t wall = clockNs(Clock::now());
  openedAtNs_ = wall - static_cast<std::int64_t>(ns);
  lastReleaseAt_ = heldAt_.load();
  lastReleaseNs_ = wall;
  held_.store(false, std::memory_order_release);
}

// Ratio of simulated time gained to scaled wall time over the span from the first hold to the last
// release (or to now or the close while still held), clamped to [0, 1]: 1.5e12 ps gained over 2 s
// at scale 1 gives 0.75. It is 1 with no hold or the manual clock.
double Instrument::pace() const {
  const std::int64_t first = firstHeldNs_.load();
  if (manualClock() || first == 0) return 1.0;
  std::int64_t end = lastReleaseNs_.load();
  SimTime endAt = lastReleaseAt_.load();
  if (held_.load() || end == 0) {
    // Still held (or closed while held): the span goes on to now, or to the close.
    end = sessionEndNs_.load() != 0 ? sessionEndNs_.load() : clockNs(Clock::now());
    endAt = heldAt_.load();
  }
  const double wallPs = static_cast<double>(end - first) * 1000.0 * desc_.time_scale;
  // The negated test also catches NaN.
  if (!(wallPs > 0.0)) return 1.0;
  return std::clamp(static_cast<double>(endAt - firstHeldAt_.load()) / wallPs, 0.0, 1.0);
}

std::string Instrument::paceReport() const {
  // Worth a word when the time the clock stood is a noticeable part of the session: a few
  // milliseconds held in a run of seconds are the scheduler's noise.
  constexpr double kWorthSaying = 0.05;
  const std::int64_t first = firstHeldNs_.load();
  if (manualClock() || first == 0) return {};
  const double p = pace();
  const std::int64_t start = sessionStartNs_.load();
  const std::int64_t end = sessionEndNs_.load() != 0 ? sessionEndNs_.load() : clockNs(Clock::now());
  const std::int64_t spanEnd =
      held_.load() || lastReleaseNs_.load() == 0 ? end : lastReleaseNs_.load();
  // The clock's standing time is estimated as span × (1 - pace): a 4 s span at pace 0.75 gives 1
  // s, reported in a 10 s session since 1 s exceeds 5% (0.5 s).
  const double standing = static_cast<double>(spanEnd - first) * (1.0 - p);
  if (!(standing > kWorthSaying * static_cast<double>(end - start))) return {};
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.2g", p);
  std::string scale = "real time";
  if (desc_.time_scale != 1.0) {
    char s[32];
    std::snprintf(s, sizeof s, "%g", desc_.time_scale);
    scale = std::string("its time scale of ") + s;
  }
  return std::string("the virtual instrument ran at ") + ratio + "\u00d7 " + scale +
         ": the host could not keep up, so it slowed its clock instead of losing tags";
}

// The inverse of nowUnlocked(): simulated ps divided by 1000 × time_scale gives ns after the
// origin, capped at 1e15 ns so the sum stays within 64 bits.
Clock::time_point Instrument::realTime(SimTime t) const {
  const double ns = static_cast<double>(t) / (1000.0 * desc_.time_scale);
  const double limit = 1e15;  // eleven days: "not in this test"
  return Clock::time_point(std::chrono::nanoseconds(
      openedAtNs_.load() + static_cast<std::int64_t>(std::min(ns, limit))));
}

// With the session closed only the frozen time moves. Otherwise it blocks, bus_ released while
// waiting, until the loop has run every timer due by the target, or the session stops or closes.
void Instrument::advance(SimTime dt) {
  if (!manualClock()) throw std::logic_error("advance() needs the manual clock (time_scale 0)");
  if (dt < 0) throw std::invalid_argument("advance() cannot go back in time");
  std::unique_lock lock(bus_);
  if (!open_) {
    frozenNow_ = frozenNow_ + dt;
    return;
  }
  const SimTime target = manualNow_ + dt;
  manualNow_ = target;
  wake_.notify_all();
  processed_.wait(lock, [&] { return !open_ || stopping_ || processedUpTo_ >= target; });
}

// ---------------------------------------------------------------------------------------------
// Timers and device-initiated traffic (bus lock held)

Firmware::TimerId Instrument::schedule(SimTime at, std::function<void()> fn) {
  // Returns 0 and schedules nothing when the session is not live or fn is empty.
  if (!open_ || !connected_ || stopping_ || !fn) return 0;
  const TimerId id = nextTimer_++;
  // Keys are (time, ID), so timers due at the same time keep their scheduling order.
  timers_.emplace(TimerKey{at, id}, Timer{std::move(fn), 0});
  timerIndex_.emplace(id, at);
  // Wakes the loop so that it waits for the new earliest deadline.
  wake_.notify_all();
  return id;
}

Firmware::TimerId Instrument::every(SimTime first, SimTime period, std::function<void()> fn) {
  // Checked before the session state, so a bad period throws even when closed.
  if (period <= 0) throw std::invalid_argument("timer period must be positive");
  if (!open_ || !connected_ || stopping_ || !fn) return 0;
  const TimerId id = nextTimer_++;
  timers_.emplace(TimerKey{first, id}, Timer{std::move(fn), period});
  timerIndex_.emplace(id, first);
  wake_.notify_all();
  return id;
}

void Instrument::cancel(TimerId id) {
  // The index gives the due time needed to build the key; an unknown ID is ignored.
  auto it = timerIndex_.find(id);
  if (it == timerIndex_.end()) return;
  timers_.erase(TimerKey{it->second, id});
  timerIndex_.erase(it);
}

void Instrument::push(std::uint32_t address, std::vector<std::uint32_t> words) {
  if (!open_ || !connected_ || !sink_ || words.empty()) return;
  // Only the push's first address is tested against the drop range.
  if (address >= faults_.drop_first && address <= faults_.drop_last) {
    bool drop = false;
    // Certain drops are used up before any random one is drawn.
    if (faults_.drop_count > 0) {
      --faults_.drop_count;
      drop = true;
    } else if (faults_.drop_probability > 0.0) {
      drop = faultRng_.uniform() < faults_.drop_probability;
    }
    if (drop) {
      ++stats_.pushesDropped;
      if (!faults_.drop_silently) {
        // Reports the range of words lost: 3 words at 0x1000 give last 0x1008, clamped to 32 bits.
        const std::uint64_t last = std::uint64_t{address} + 4 * (words.size() - 1);
        sink_->pushDropped(address,
                           static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFF)),
                           std::make_error_code(std::errc::no_buffer_space));
      }
      return;
    }
  }
  ++stats_.pushes;
  sink_->push(address, std::move(words));
}

std::uint64_t Instrument::corruptSkip() {
  if (faults_.corrupt_probability <= 0.0) return std::numeric_limits<std::uint64_t>::max();
  if (faults_.corrupt_probability >= 1.0) return 0;
  // Geometric: the number of clean words before the next corrupted one.
  const double skip =
      std::floor(std::log(faultRng_.uniformOpen()) / std::log1p(-faults_.corrupt_probability));
  return skip >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                        : static_cast<std::uint64_t>(skip);
}

void Instrument::stream(std::uint8_t streamId, std::vector<std::uint32_t> words) {
  if (!open_ || !connected_ || !sink_) return;
  // Counted before corruption, for every stream.
  ++stats_.streamBlocks;
  stats_.streamWords += words.size();
  // Words of other streams neither get corrupted nor advance the countdown.
  if (!faults_.corrupt_stream || *faults_.corrupt_stream == streamId) {
    std::size_t i = 0;
    // Certain corruptions take the first words of the block, one random bit each.
    for (; i < words.size() && faults_.corrupt_count > 0; ++i, --faults_.corrupt_count) {
      words[i] ^= 1u << (faultRng_.next() & 31);
      ++stats_.wordsCorrupted;
    }
    while (faults_.corrupt_probability > 0.0 && i < words.size()) {
      const std::uint64_t left = words.size() - i;
      // The countdown runs across blocks: countdown 5 and a 3-word block leave 2, and the next
      // block's third word is then flipped.
      if (corruptCountdown_ >= left) {
        corruptCountdown_ -= left;
        break;
      }
      i += corruptCountdown_;
      words[i] ^= 1u << (faultRng_.next() & 31);
      ++stats_.wordsCorrupted;
      ++i;
      corruptCountdown_ = corruptSkip();
    }
  }
  sink_->stream(streamId, std::move(words));
}

// Handle 0 is the master; out-of-range handles give null.
ModuleModel* Instrument::module(std::uint32_t handle) {
  return handle < models_.size() ? models_[handle].get() : nullptr;
}

ModuleModel* Instrument::findModel(std::string_view name) {
  auto it = byName_.find(std::string(name));
  return it == byName_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// Transfers

const Instrument::Region* Instrument::region(std::uint32_t address) const {
  // The region starting after the address is found; only the one before it can hold the address:
  // with [0x0, 0x400) and [0x25000, 0x25400), 0x25100 hits the second, 0x1000 neither.
  auto it = std::upper_bound(regions_.begin(), regions_.end(), address,
                             [](std::uint32_t a, const Region& r) { return a < r.first; });
  if (it == regions_.begin()) return nullptr;
  --it;
  return address < it->end ? &*it : nullptr;
}

xfer_error Instrument::access(std::uint32_t address, std::uint32_t count,
                              xfer_common::BurstType burst, std::uint32_t* words, bool write) {
  // A FIXED burst repeats one address, so the whole count goes to one model.
  if (burst == xfer_common::BurstType::FIXED) {
    const Region* r = region(address);
    if (!r) return xfer_error::decerr;
    const std::uint32_t offset = address - r->first;
    return write ? r->model->writeBurst(offset, words, count, burst)
                 : r->model->readBurst(offset, count, burst, words);
  }
  // INCR (and WRAP, which never wraps within a module here): split at module boundaries.
  std::uint64_t at = address;
  std::uint32_t done = 0;
  while (done < count) {
    // A burst running past the 32-bit address space ends with decerr.
    if (at > 0xFFFFFFFFull) return xfer_error::decerr;
    const Region* r = region(static_cast<std::uint32_t>(at));
    if (!r) return xfer_error::decerr;
    // Each piece stops at the region's end: 4 words at 0x253F8 with end 0x25400 give 2 here, and
    // the rest must land in a region starting at 0x25400, else decerr. Pieces already written stay
    // written.
    const auto n =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(count - done, (r->end - at) / 4));
    const auto offset = static_cast<std::uint32_t>(at - r->first);
    const xfer_error e =
        write ? r->model->writeBurst(offset, words + done, n, xfer_common::BurstType::INCR)
              : r->model->readBurst(offset, n, xfer_common::BurstType::INCR, words + done);
    if (e != xfer_error::ok) return e;
    done += n;
    at += std::uint64_t{n} * 4;
  }
  return xfer_error::ok;
}

const BusFault* Instrument::matchFault(std::uint32_t address, std::uint32_t count,
                                       xfer_common::BurstType burst, Access accessKind) {
  if (faults_.bus.empty()) return nullptr;
  const std::uint64_t first = address;
  // A FIXED transfer touches one word's four bytes, an INCR one count × 4 bytes.
  const std::uint64_t last =
      burst == xfer_common::BurstType::FIXED ? first + 3 : first + std::uint64_t{count} * 4 - 1;
  for (auto it = faults_.bus.begin(); it != faults_.bus.end(); ++it) {
    // read = 1 and write = 2 each share a bit with any = 3.
    if ((static_cast<unsigned>(it->access) & static_cast<unsigned>(accessKind)) == 0) continue;
    if (last < it->first || first > it->last) continue;
    // Skip 2 lets two matching transfers through, so the third fails; a skipped or exhausted entry
    // lets later entries match.
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    if (it->remaining) {
      if (*it->remaining == 0) continue;
      --*it->remaining;
    }
    ++stats_.busFaults;
    return &*it;
  }
  return nullptr;
}

std::error_code Instrument::faultAnswer(std::unique_lock<std::mutex>& lock, xfer_error e,
                                        std::chrono::milliseconds timeout) {
  // Waits the caller's time-out with bus_ released, so other transfers and the firmware go on; an
  // end of the session during the wait answers as abandoned.
  if (e == xfer_error::timeout) {
    // No answer: the link gives up after its time-out (or when the session ends).
    const std::uint64_t session = stats_.sessions;
    const bool ended = sessionEnd_.wait_for(lock, timeout, [&] {
      return stopping_ || !open_ || !connected_ || stats_.sessions != session;
    });
    // The device went away while the transfer waited: it never gets an answer.
    if (ended) return hwlink_driver::abandoned();
  }
  return code(e);
}

std::unique_lock<std::mutex> Instrument::lockForTransfer() {
  // waiting_ counts transfers blocked on bus_, which the firmware loop waits for between timers.
  waiting_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock lock(bus_);
  waiting_.fetch_sub(1, std::memory_order_acq_rel);
  return lock;
}

std::error_code Instrument::read(Session session, std::uint32_t address, std::uint32_t count,
                                 xfer_common::BurstType burst, std::vector<std::uint32_t>& out,
                                 std::chrono::milliseconds timeout) {
  out.clear();
  // Malformed requests are refused without taking the lock.
  if (count == 0 || count > kMaxTransferWords || address % 4 != 0)
    return code(xfer_error::bad_request);
  std::unique_lock lock = lockForTransfer();
  if (!live(session)) return std::make_error_code(std::errc::not_connected);
  // Counted even when a fault answers.
  ++stats_.reads;
  if (const BusFault* f = matchFault(address, count, burst, Access::read)) {
    if (f->disconnect) {
      disconnectLocked();
      return std::make_error_code(std::errc::not_connected);
    }
    return faultAnswer(lock, f->error, timeout);
  }
  out.resize(count);
  const xfer_error e = access(address, count, burst, out.data(), false);
  // A model error leaves out empty, so no partial data reaches the caller.
  if (e != xfer_error::ok) {
    out.clear();
    return code(e);
  }
  return {};
}

std::error_code Instrument::write(Session session, std::uint32_t address,
                                  const std::vector<std::uint32_t>& words,
                                  xfer_common::BurstType burst, std::chrono::milliseconds timeout) {
  // The same checks as read(), made before locking.
  if (words.empty() || words.size() > kMaxTransferWords || address % 4 != 0) {
    return code(xfer_error::bad_request);
  }
  const auto count = static_cast<std::uint32_t>(words.size());
  std::unique_lock lock = lockForTransfer();
  if (!live(session)) return std::make_error_code(std::errc::not_connected);
  ++stats_.writes;
  if (const BusFault* f = matchFault(address, count, burst, Access::write)) {
    if (f->disconnect) {
      disconnectLocked();
      return std::make_error_code(std::errc::not_connected);
    }
    return faultAnswer(lock, f->error, timeout);
  }
  // Models only read the words; the cast serves the shared burst interface.
  const xfer_error e =
      access(address, count, burst, const_cast<std::uint32_t*>(words.data()), true);
  return e == xfer_error::ok ? std::error_code{} : code(e);
}

// ---------------------------------------------------------------------------------------------
// Test access

std::uint32_t Instrument::peek(std::uint32_t address) {
  // Test access: no session, no bus faults, no counters; it also works while closed.
  std::lock_guard lock(bus_);
  const Region* r = region(address);
  if (!r || address % 4 != 0) throw std::out_of_range("no register at " + hex8(address));
  std::uint32_t value = 0;
  const xfer_error e = r->model->read(address - r->first, value);
  if (e != xfer_error::ok)
    throw std::runtime_error("bus error at " + hex8(address) + ": " + code(e).message());
  return value;
}

void Instrument::poke(std::uint32_t address, std::uint32_t value) {
  std::lock_guard lock(bus_);
  const Region* r = region(address);
  if (!r || address % 4 != 0) throw std::out_of_range("no register at " + hex8(address));
  const xfer_error e = r->model->write(address - r->first, value);
  if (e != xfer_error::ok)
    throw std::runtime_error("bus error at " + hex8(address) + ": " + code(e).message());
}

void Instrument::setThreshold(unsigned channel, double volts) {
  std::lock_guard lock(bus_);
  // Under bus_, like every other use of the signal model.
  signals_.setThreshold(channel, volts);
}

double Instrument::threshold(unsigned channel) const {
  std::lock_guard lock(bus_);
  return signals_.threshold(channel);
}

void Instrument::injectBusFault(const BusFault& fault) {
  if (fault.last < fault.first)
    throw std::invalid_argument("bus fault range ends before it starts");
  std::lock_guard lock(bus_);
  if (faults_.bus.size() >= Limits::kMaxBusFaults) throw std::length_error("too many bus faults");
  // Appended after the existing entries, which matchFault() tries first.
  faults_.bus.push_back(fault);
}

void Instrument::clearBusFaults() {
  std::lock_guard lock(bus_);
  faults_.bus.clear();
}

void Instrument::dropPushes(double probability, std::uint64_t count, std::uint32_t first,
                            std::uint32_t last, bool silently) {
  // The negated test also refuses NaN.
  if (!(probability >= 0.0 && probability <= 1.0))
    throw std::invalid_argument("probability outside [0, 1]");
  if (last < first) throw std::invalid_argument("push range ends before it starts");
  std::lock_guard lock(bus_);
  // Replaces every drop setting, including any left count.
  faults_.drop_probability = probability;
  faults_.drop_count = count;
  faults_.drop_first = first;
  faults_.drop_last = last;
  faults_.drop_silently = silently;
}

void Instrument::corruptStream(double probability, std::uint64_t count,
                               std::optional<std::uint8_t> streamId) {
  if (!(probability >= 0.0 && probability <= 1.0))
    throw std::invalid_argument("probability outside [0, 1]");
  std::lock_guard lock(bus_);
  faults_.corrupt_probability = probability;
  faults_.corrupt_count = count;
  faults_.corrupt_stream = streamId;
  // A fresh countdown so that the new probability applies from the next word.
  corruptCountdown_ = corruptSkip();
}

void Instrument::disconnectAt(SimTime at) {
  std::lock_guard lock(bus_);
  // Simulated time since open; kept for the next open when no session is live, and a time already
  // past fires on the loop's next turn.
  faults_.disconnect_at = at;
  if (open_ && connected_) scheduleDisconnectLocked();
}

void Instrument::disconnect() {
  std::lock_guard lock(bus_);
  disconnectLocked();
}

void Instrument::scheduleDisconnectLocked() {
  // Only one disconnect timer exists at a time.
  if (disconnectTimer_) cancel(disconnectTimer_);
  disconnectTimer_ = 0;
  if (faults_.disconnect_at)
    disconnectTimer_ = schedule(*faults_.disconnect_at, [this] { disconnectLocked(); });
}

// The session stays open but dead: timers go, schedule(), push() and stream() refuse, and the sink
// is told once. Called from the disconnect timer, it clears the index, so the running timer is not
// put back.
void Instrument::disconnectLocked() {
  if (!open_ || !connected_) return;
  connected_ = false;
  timers_.clear();
  timerIndex_.clear();
  disconnectTimer_ = 0;
  sink_->disconnected();
  // Wakes time-out waits and a blocked advance().
  sessionEnd_.notify_all();
  processed_.notify_all();
}

Instrument::Stats Instrument::stats() const {
  std::lock_guard lock(bus_);
  // A copy taken under bus_, consistent at one moment.
  return stats_;
}

}  // namespace tdcsim
