// Model of one TDC input channel: its register banks and its calibration-table state machine.
//
// Bank 1 (0x100) holds the edge selection (2 bits) and the input-logic divider, bank 2 (0x200)
// the belt-bus divider, bank 3 (0x300) the period counter, the two 48-bit dead times and the
// virtual delay with its enable bit. Bank 4 (0x400) is the calibration-table (CT) machine:
//
//   CT_CONTROL (0x400)  writing 489 starts an acquisition: the delay line collects
//                       kCTHitsPerBin hits per table entry from the channel's input, so it
//                       takes longer the lower the channel's rate (forever without any signal);
//   CT_ABORT   (0x404)  any write returns the machine to idle and drops the table;
//   CT_STATUS  (0x408)  1 idle, 2 acquiring, 3 data available;
//   CT_DATA    (0x41C)  the table, one word per read; SLVERR while no data is available. After
//                       the last word the machine is idle again.
//
// The table has 2^n words (n from metadata word 2): the cumulative hit counts of a code-density
// test over taps of slightly unequal width, so it rises monotonically to its total.
//
// The period counter measures the time between consecutive active rising edges, in LSB: on the
// SYNC channel the SYNC period of the signal, elsewhere the mean interval of the channel's
// pulses; 0 while the channel does not trigger on rising edges or sees nothing.
//
// Other models (counters, histogrammers, time tagging) read the channel's settings through the
// accessors below, as the firmware's channel outputs feed them.
#pragma once

#include <cstdint>
#include <vector>

#include "model.h"

namespace tdcsim {

// One TDC input channel (see the top of the file).
class ChannelModel final : public RegisterBlock {
 public:
  // Register offsets.
  static constexpr std::uint32_t EDGE = 0x100;        // edge selection: bit 0 rising, 1 falling
  static constexpr std::uint32_t IL_DIVIDER = 0x10C;  // input-logic divider: 1 edge in n + 1
  static constexpr std::uint32_t BB_DIVIDER = 0x218;  // belt-bus divider: 1 edge in n + 1
  static constexpr std::uint32_t PERIOD_LO = 0x300;  // measured period in LSB, low word (read-only)
  static constexpr std::uint32_t PERIOD_HI = 0x304;  // its high word (read-only)
  static constexpr std::uint32_t DEADTIME_RISING_LO = 0x308;   // rising-edge dead time, LSB, low
  static constexpr std::uint32_t DEADTIME_RISING_HI = 0x30C;   // its high 16 bits
  static constexpr std::uint32_t DEADTIME_FALLING_LO = 0x310;  // falling-edge dead time, low
  static constexpr std::uint32_t DEADTIME_FALLING_HI = 0x314;  // its high 16 bits
  // Virtual delay in LSB plus half the register's range (offset binary), masked to its width.
  static constexpr std::uint32_t VIRTUAL_DELAY = 0x320;
  static constexpr std::uint32_t VIRTUAL_DELAY_ENABLE = 0x324;  // bit 0: the delay applies
  static constexpr std::uint32_t CT_CONTROL = 0x400;  // CT_START here starts a table acquisition
  static constexpr std::uint32_t CT_ABORT = 0x404;    // any write: back to idle
  static constexpr std::uint32_t CT_STATUS = 0x408;   // a CTState (read-only)
  static constexpr std::uint32_t CT_DATA = 0x41C;     // the table, one word per read

  static constexpr std::uint32_t CT_START = 489;  // the command value of CT_CONTROL
  // States of the calibration-table machine, as CT_STATUS reads them.
  enum CTState : std::uint32_t {
    CT_IDLE = 1,           // nothing to read
    CT_ACQUIRING = 2,      // collecting hits
    CT_DATA_AVAILABLE = 3  // the table can be read from CT_DATA
  };
  static constexpr std::uint32_t kCTHitsPerBin = 16;   // hits collected per table entry
  static constexpr std::uint32_t kMaxCTExponent = 20;  // largest table: 2^20 words

  // Index, TDC handle and table size from the metadata (words 1, 0 and 2).
  explicit ChannelModel(const ModuleDesc& desc);

  xfer_error read(std::uint32_t offset, std::uint32_t& value) override;
  // Stores the registers masked to their widths; CT_CONTROL and CT_ABORT drive the table
  // machine, the read-only registers ignore writes.
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;
  void setPowerOnValue(std::uint32_t offset, std::uint32_t value) override;
  void bind(Firmware& fw) override;
  // The link closed: a table acquisition in progress returns to idle.
  void stop() override;

  // Channel index on its TDC (metadata word 1) and the TDC module's handle (word 0).
  std::uint32_t index() const { return index_; }
  // The TDC module's handle (metadata word 0).
  std::uint32_t tdcHandle() const { return tdcHandle_; }
  // Edge selection: bit 0 rising, bit 1 falling.
  std::uint32_t edges() const;
  // The input-logic divider n: one edge in n + 1 passes.
  std::uint32_t ilDivider() const { return reg(IL_DIVIDER); }
  // The belt-bus divider n: one edge in n + 1 passes (after the input-logic divider).
  std::uint32_t bbDivider() const { return reg(BB_DIVIDER); }
  // Dead time of the rising (falling = false) or falling edge, in LSB.
  std::uint64_t deadTime(bool falling) const;
  // Signed virtual delay in LSB; 0 while disabled.
  std::int64_t virtualDelay() const;
  // Mask of the virtual delay register (0 when the TDC has no virtual delay).
  std::uint32_t virtualDelayMask() const { return vdMask_; }
  // State of the calibration-table machine.
  CTState ctState() const { return ct_; }
  // The measured period, in LSB.
  std::uint64_t period() const;

 private:
  void startCT();
  void finishCT();
  void abortCT();
  std::vector<std::uint32_t> makeTable() const;

  std::uint32_t tdcHandle_ = 0;
  std::uint32_t index_ = 0;
  std::uint32_t ctExponent_ = 0;
  std::uint32_t vdMask_ = 0;

  CTState ct_ = CT_IDLE;
  Firmware::TimerId ctTimer_ = 0;
  std::vector<std::uint32_t> table_;
  std::size_t tableRead_ = 0;
  std::uint64_t ctRuns_ = 0;  // varies the table from one acquisition to the next
};

// Mask of the virtual delay of a TDC module: metadata word 5 is the delay's width in bits.
std::uint32_t virtualDelayMaskOf(const ModuleDesc& tdc);

// A pulse crossing of a comparator without amplitude spread: the threshold lies between the
// baseline (0 V) and the pulse height.
bool crossesThreshold(double amplitude, double threshold);

}  // namespace tdcsim
