// LMK61E2 programmable oscillator on the I2C bus.
//
// The chip is driven through a table of named register fields (`Regs`). Its output is
// 50 MHz x (2 with the reference doubler on) x N / OUT_DIV, with the PLL multiplier N and the
// output divider OUT_DIV; setFrequency runs the VCO between 4.6 and 5.6 GHz (N = 46 ... 56 with
// the doubler on) and picks the divider that comes closest to the request.
#pragma once

#include "tdcexport.h"

#include <chrono>
#include <cstdint>

#include "modules/iicmodule.h"
#include "modules/oscillatormodule.h"

// The LMK61E2 driver (see the file comment). Output range 9.0 MHz ... 1.12 GHz. Each field
// access keeps its bus transfers together; setFrequency's several writes are not atomic.
class TDC_API IIC_LMK61E2 : public OscillatorModule, public IIC2AXI::IICDevice {
 public:
  // The module's name in the module tree, "LMK61E2 Oscillator Module".
  static const char* const NAME;
  // The firmware module type this class drives (0x12C02000).
  static const unsigned int TID;

  // Register fields, by the datasheet's names.
  enum Regs : std::uint8_t {
    VNDRID = 0,        // 0x00-0x01, vendor identification
    PRODID = 1,        // 0x02, product identification
    ID = 2,            // 0x00-0x02, vendor and product together: 0x100B33
    REVID = 3,         // 0x03
    SLAVEADR = 4,      // 0x08
    EEREV = 5,         // 0x09
    DEV_CTL = 6,       // 0x0A
    PLL_PDN = 7,       // 0x0A bit 6
    ENCAL = 8,         // 0x0A bit 1
    AUTOSTRT = 9,      // 0x0A bit 0
    XO_CAPCTRL = 10,   // 0x10-0x11
    XO_FINETUNE = 11,  // 0x10-0x11 bits 9..0
    DIFFCTL = 12,      // 0x15
    OUT_SEL = 13,      // 0x15 bits 1..0
    OUTDIV = 14,       // 0x16-0x17, output divider
    PLL_NDIV = 15,     // 0x19-0x1A, PLL integer multiplier
    PLL_FRACNUM = 16,  // 0x1B-0x1D bits 21..0
    PLL_FRACDEN = 17,  // 0x1E-0x20 bits 21..0
    PLL_MASHCTRL = 18,
    PLL_DTHRMODE = 19,
    PLL_ORDER = 20,
    PLL_CTRL0 = 21,
    PLL_D = 22,  // 0x22 bit 5, reference doubler
    PLL_CP = 23,
    PLL_CTRL1 = 24,
    PLL_CP_PHASE_SHIFT = 25,
    PLL_ENABLE_C3 = 26,
    PLL_LF_R2 = 27,
    PLL_LF_C1 = 28,
    PLL_LF_R3 = 29,
    PLL_LF_C3 = 30,
    PLL_CTRL8 = 31,
    PLL_CLSDWAIT = 32,
    PLL_VCOWAIT = 33,
    NVMSCRC = 34,
    NVMCNT = 35,     // 0x30, EEPROM program count
    NVMCTL = 36,     // 0x31, EEPROM control
    REGCOMMIT = 37,  // 0x31 bit 6
    NVMCRCERR = 38,
    NVMAUTOCRC = 39,
    NVMCOMMIT = 40,
    NVMBUSY = 41,
    NVMERASE = 42,
    NVMPROG = 43,
    MEMADR = 44,
    MEMADR_ADDR = 45,
    NVMDAT = 46,
    RAMDAT = 47,
    NVMUNLK = 48,  // 0x38, EEPROM unlock key
    INT_LIVE = 49,
    LOL = 50,
    CAL = 51,
    SWRST = 52,  // 0x48, PLL control
    REGS_COUNT = 53,
  };

  // One row of the field table: `bytes` registers from `reg` on, most significant first; the
  // field is bits `msb` ... `lsb` of the assembled value.
  struct Field {
    std::uint8_t bytes;  // registers the field spans (1 to 3)
    std::uint8_t msb;    // highest bit of the field in the assembled value
    std::uint8_t lsb;    // lowest bit
    std::uint8_t reg;    // first (most significant) register address
    bool readOnly;       // writes are refused
  };
  // The table row of a field; std::invalid_argument for a value past REGS_COUNT.
  static const Field& field(Regs r);

  // The settings setFrequency chooses for a frequency, and the frequency they give.
  struct Dividers {
    std::uint32_t multiplier;  // PLL_NDIV, 46 ... 56
    std::uint32_t divider;     // OUTDIV, 5 ... 511
    double frequency;          // N x 100 MHz / OUTDIV
  };
  // The multiplier and divider closest to `hertz` with the doubler on (no bus access).
  static Dividers dividers(double hertz);

  // What the ID field reads on an LMK61E2 (vendor 0x100B, product 0x33).
  static constexpr std::uint32_t CHIP_ID = 0x100B33;
  // The chip's crystal reference, hertz.
  static constexpr double REFERENCE_HZ = 50e6;

  // Created by TDCBackend::loadModules below its I2C bridge (the node address is the bus
  // address). Changes nothing on the chip; throws not_present unless the ID field reads
  // CHIP_ID.
  IIC_LMK61E2(hwlink& link, unsigned int index, TDCBackend& backend,
              TDCSoftwareModule* const parent, std::shared_ptr<const Node> node);

  const char* name() const override { return NAME; }
  unsigned int typeID() const override { return TID; }

  // Field access. A bus failure throws CommunicationException; writing a read-only field
  // std::invalid_argument("Can't write in read only register"), a value wider than the field
  // std::invalid_argument("Value does not fit in the register field").
  std::uint64_t readRegister(Regs r);
  // Writes a field; the other bits of its registers are read first and kept.
  void writeRegister(Regs r, std::uint64_t value);

  // Writes the multiplier, the doubler (on) and the divider of dividers(hertz), then restarts
  // the PLL (the output is interrupted while it relocks); returns getFrequency().
  // std::invalid_argument("Frequency out of range") for a frequency outside range(), zero,
  // negative or NaN; nothing is written then.
  double setFrequency(double hertz) override;
  // std::runtime_error when the chip reads an output divider of 0.
  double getFrequency() override;
  // Stores the registers in the chip's EEPROM: commits them, unlocks the EEPROM, sets NVMPROG,
  // waits until NVMBUSY clears and locks the EEPROM again (also after a failure). Returns the
  // program count the chip reports afterwards (NVMCNT). An EEPROM still busy after
  // eepromTimeout() ends with std::system_error(std::errc::timed_out) naming the limit.
  std::uint32_t write2EEPROM();
  // The longest wait of write2EEPROM for the programming to end; 2 s unless set.
  void setEepromTimeout(std::chrono::milliseconds timeout) { eepromTimeout_ = timeout; }
  // See setEepromTimeout.
  std::chrono::milliseconds eepromTimeout() const { return eepromTimeout_; }
  // True when the ID field reads CHIP_ID.
  bool isPresent() override;

 private:
  std::chrono::milliseconds eepromTimeout_{2000};
};
