// Register-level models of firmware modules, and the table that maps each module type to its
// model.
//
// The instrument routes every register access to the model of the module that owns the
// address. A model sees byte offsets from its base address and answers with a bus response.
// While the link is open, a model can schedule work at simulated times and push register ranges
// and stream blocks to the host through the Firmware interface it is bound to.
//
// All model calls (register access, timers, start/stop) happen with the instrument's bus lock
// held, so a model needs no lock of its own and must never block.
//
// Adding a model: write the class (derive from ModuleModel or RegisterBlock) and change the
// `create` entry of its row in modelKinds() (modeltable.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "description.h"
#include "hwlink.h"
#include "signalmodel.h"

namespace tdcsim {

class ModuleModel;

// What a model reaches of the running instrument.
class Firmware {
 public:
  // Names a scheduled timer for cancel(); never 0 for a timer that exists.
  using TimerId = std::uint64_t;

  // Simulated time since the link was opened.
  virtual SimTime now() const = 0;
  // True when simulated time follows the wall clock; false under the manual clock, where time
  // only moves when a test advances it and the firmware can never fall behind.
  virtual bool followsWallClock() const = 0;
  // Simulated time may run slower than the time scale says: a model that cannot keep up (the
  // host gives the firmware thread too little time) holds the clock, holdClock(true), until it
  // has caught up, holdClock(false), instead of losing what it should have produced. Time then
  // goes on from where it stood. canSlowTime() tells whether holding is possible: not on the
  // manual clock, which never runs ahead of the firmware, nor with the description's
  // "real_time" at a scale of 1 or more, where the instrument keeps real time and overflows as
  // the hardware does (holdClock then does nothing). A held clock is let go when no timer is
  // due at the time it stands at, and when the link opens again.
  virtual bool canSlowTime() const = 0;
  // Holds simulated time (true) or lets it go on from where it stood (false); see
  // canSlowTime(). Does nothing where holding is not possible.
  virtual void holdClock(bool hold) = 0;
  // Runs `fn` on the firmware thread at simulated time `at` (at once when it has passed).
  // Timers exist only while the link is open: scheduling while closed returns 0 and does
  // nothing, and closing the link cancels every timer.
  virtual TimerId schedule(SimTime at, std::function<void()> fn) = 0;
  // Runs `fn` at `first`, then every `period` (> 0) until cancelled.
  virtual TimerId every(SimTime first, SimTime period, std::function<void()> fn) = 0;
  // Cancels a timer before it runs (again); an unknown or finished timer is ignored.
  virtual void cancel(TimerId id) = 0;

  // Device-initiated traffic (subject to the injected faults). Dropped while closed.
  virtual void push(std::uint32_t address, std::vector<std::uint32_t> words) = 0;
  // A block of data stream `streamId` to the host (histogram and time-tag data), subject to
  // the injected stream corruption. Dropped while closed.
  virtual void stream(std::uint8_t streamId, std::vector<std::uint32_t> words) = 0;

  // The input signals: the edges the TDC channels see, and the comparator thresholds.
  virtual SignalModel& signals() = 0;
  // The instrument's description.
  virtual const Description& description() const = 0;
  // Models by handle (0: master, then depth-first pre-order as in the host's module list) or
  // by name; null when there is none.
  virtual ModuleModel* module(std::uint32_t handle) = 0;
  // The model of the module with this name, or null.
  virtual ModuleModel* module(std::string_view name) = 0;

 protected:
  ~Firmware() = default;
};

// Base of every module model: register access at byte offsets, and the hooks the instrument
// calls as the link opens and closes.
class ModuleModel {
 public:
  // `desc` must outlive the model (the instrument keeps its description).
  explicit ModuleModel(const ModuleDesc& desc) : desc_(desc) {}
  virtual ~ModuleModel() = default;
  ModuleModel(const ModuleModel&) = delete;
  ModuleModel& operator=(const ModuleModel&) = delete;

  // The module's entry of the description.
  const ModuleDesc& desc() const { return desc_; }

  // One word at a byte offset (word-aligned, inside the module's size).
  virtual xfer_error read(std::uint32_t offset, std::uint32_t& value) = 0;
  // Writes one word at a byte offset; returns the bus response (ok, slverr, decerr...).
  virtual xfer_error write(std::uint32_t offset, std::uint32_t value) = 0;

  // Bursts inside the module. INCR (and WRAP, which the link never wraps inside a module)
  // walks the offsets, FIXED repeats one (a data port). Defaults go word by word and stop at
  // the first error.
  virtual xfer_error readBurst(std::uint32_t offset, std::uint32_t count,
                               xfer_common::BurstType burst, std::uint32_t* out);
  // `count` words of a write burst (see readBurst); the default writes word by word.
  virtual xfer_error writeBurst(std::uint32_t offset, const std::uint32_t* words,
                                std::uint32_t count, xfer_common::BurstType burst);

  // Power-on value of a register, from the description's "registers".
  virtual void setPowerOnValue(std::uint32_t offset, std::uint32_t value) = 0;

  // Once, after every model of the instrument exists: find peers, keep `fw`.
  virtual void bind(Firmware& fw) { fw_ = &fw; }
  // The link opened (simulated time restarts at 0) or closed (timers are already gone).
  virtual void start() {}
  // The link closed; the model's timers are already gone.
  virtual void stop() {}

 protected:
  Firmware* firmware() const { return fw_; }

 private:
  const ModuleDesc& desc_;
  Firmware* fw_ = nullptr;
};

// A block of memory-like registers whose first word holds the module's type ID (read-only).
// Unwritten registers read their power-on value or 0. The base of the simple models and of
// full models that keep most of their registers as plain storage.
class RegisterBlock : public ModuleModel {
 public:
  // Every register at its power-on value or 0.
  explicit RegisterBlock(const ModuleDesc& desc);
  xfer_error read(std::uint32_t offset, std::uint32_t& value) override;
  // Stores the word; a write to offset 0 (the type ID) has no effect. Always ok.
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;
  void setPowerOnValue(std::uint32_t offset, std::uint32_t value) override;

 protected:
  std::uint32_t reg(std::uint32_t offset) const;
  void setReg(std::uint32_t offset, std::uint32_t value);

 private:
  std::unordered_map<std::uint32_t, std::uint32_t> regs_;
};

// The master module: the tree image at its base, read-only.
class MasterModel final : public ModuleModel {
 public:
  // Serves `image` (the module tree image) from its base.
  MasterModel(const ModuleDesc& desc, std::vector<std::uint32_t> image);
  xfer_error read(std::uint32_t offset, std::uint32_t& value) override;
  // The image is a ROM: every write answers slverr.
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;
  xfer_error readBurst(std::uint32_t offset, std::uint32_t count, xfer_common::BurstType burst,
                       std::uint32_t* out) override;
  void setPowerOnValue(std::uint32_t, std::uint32_t) override {}

 private:
  std::vector<std::uint32_t> image_;
};

// A module without registers of its own: a virtual module (programmable threshold) or a chip
// on a bus bridge, reached through the bridge's model.
class PassiveModel final : public ModuleModel {
 public:
  // Constructed like any ModuleModel.
  using ModuleModel::ModuleModel;
  // No registers: decerr.
  xfer_error read(std::uint32_t, std::uint32_t&) override { return xfer_error::decerr; }
  // No registers: decerr.
  xfer_error write(std::uint32_t, std::uint32_t) override { return xfer_error::decerr; }
  void setPowerOnValue(std::uint32_t, std::uint32_t) override {}
};

// Where a module lives.
enum class Placement : std::uint8_t {
  registers,  // a register block at its address
  none,       // no registers (virtual module)
  i2cBridge,  // a register block whose children are I2C chips
  spiBridge,  // a register block whose children are SPI chips
  i2cChip,    // address = 7-bit I2C address on the parent bridge
  spiChip,    // address = slave select number on the parent bridge
};

// One row of the model table: a module type the instrument can carry.
struct ModelKind {
  std::string_view key;   // type name in descriptions
  std::uint32_t typeID;   // the type ID the module tree carries
  std::uint32_t version;  // default version word
  std::uint32_t size;     // default register space (bytes)
  Placement placement;    // where modules of this type live
  // Builds the model of one module of this type.
  std::unique_ptr<ModuleModel> (*create)(const ModuleDesc& desc);
};

// The kind of a module that no host class drives yet: a register block whose type ID the
// description gives ("type": "generic", "type_id": "0x...").
inline constexpr std::string_view kGenericKind = "generic";

// One row per module type the instrument can carry (the master is not in it).
std::span<const ModelKind> modelKinds();
// The row of a type name, or null.
const ModelKind* findKind(std::string_view key);
// The row of a type ID (never the generic kind), or null.
const ModelKind* findKind(std::uint32_t typeID);

// True for the placements that have a register block at the module's address.
constexpr bool hasRegisters(Placement p) {
  return p == Placement::registers || p == Placement::i2cBridge || p == Placement::spiBridge;
}

}  // namespace tdcsim
