/*
 * Drives a single-output DAC through the parent SPI bridge using 3-byte frames; send() transmits
 * each frame and stores the reply in answer. The constructor must run first: it reads back the
 * control register, resets and reprograms the chip only when that value differs, then reads the
 * output code into codeCache. setVoltage writes and updates the code, and refreshes codeCache only
 * when the frame went through. getVoltage answers from codeCache with no bus traffic. The mutex
 * keeps frame, answer and codeCache consistent between callers.
 */
#include "modules/spi/dacmodule_AD5721.h"

#include <stdexcept>

#include "vizerologger.h"

const char* const SPI_AD5721::NAME = "AD5721 DAC Module";
const unsigned int SPI_AD5721::TID = 0xF09F94B3;

namespace {

constexpr std::uint8_t CMD_NOP = 0x00;
constexpr std::uint8_t CMD_WRITE_UPDATE = 0x03;
constexpr std::uint8_t CMD_CONTROL = 0x04;
constexpr std::uint8_t CMD_READ_CODE = 0x0B;
constexpr std::uint8_t CMD_READ_CONTROL = 0x0C;
constexpr std::uint8_t CMD_RESET = 0x0F;
// Control register the driver sets up: bipolar span with the output enabled.
constexpr std::uint8_t CONTROL_HIGH = 0x02;
constexpr std::uint8_t CONTROL_LOW = 0x2D;

// Logs the failing step with the error's message, then throws; used only where the constructor
// cannot go on.
[[noreturn]] void fail(std::error_code ec, const char* what) {
  VZ_LOG_ERROR("{:s}: {:s}", what, ec.message());
  throw std::runtime_error("SPI I/O error");
}

}  // namespace

SPI_AD5721::SPI_AD5721(hwlink& link, unsigned int index, TDCBackend& backend,
                       TDCSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : DACModule(link, index, backend, parent, node, Version{1, 0, 0}, OutRange{12, -2.46, 2.46}, 1),
      SPIDevice(parent, node->address, false, true),
      frame(std::make_shared<SPIModule::bytes_t>(3, 0)) {
  checkTypeID();
  checkPresence();
  auto& f = *frame;
  f[0] = CMD_READ_CONTROL;
  if (std::error_code ec = send()) fail(ec, "Could not request DAC configuration");
  // A read request is answered in the following frame, so a no-operation frame clocks the control
  // word out into answer[1] and answer[2].
  f[0] = CMD_NOP;
  if (std::error_code ec = send()) fail(ec, "Could not read DAC configuration");
  if (answer[1] != CONTROL_HIGH || answer[2] != CONTROL_LOW) {
    f[0] = CMD_RESET;
    if (std::error_code ec = send()) fail(ec, "Could not issue DAC full software reset");
    f[0] = CMD_CONTROL;
    f[1] = CONTROL_HIGH;
    f[2] = CONTROL_LOW;
    if (std::error_code ec = send()) fail(ec, "Could not set DAC configuration");
  }
  f[0] = CMD_READ_CODE;
  if (std::error_code ec = send()) fail(ec, "Could not request DAC configuration at channel 0");
  f[0] = CMD_NOP;
  if (std::error_code ec = send()) fail(ec, "Could not read DAC configuration at channel 0");
  // The 12-bit code sits left-aligned in the 16-bit data word: answer bytes 0xAB, 0xC0 give (0xAB
  // << 4) | (0xC0 >> 4) = 0xABC.
  codeCache = static_cast<std::uint16_t>(answer[1] << 4 | answer[2] >> 4);
}

bool SPI_AD5721::isPresent() {
  return address < bridge().max_num_slaves();
}

std::error_code SPI_AD5721::send() {
  auto [ec, rx] = transceive(frame);
  answer = std::move(rx);
  // A reply always has the frame's length; keep reads of it in bounds when it failed.
  answer.resize(frame->size(), 0);
  return ec;
}

std::error_code SPI_AD5721::setVoltage(std::uint8_t channel, double volts) {
  if (std::error_code ec = checkChannel(channel)) return ec;
  if (std::error_code ec = checkVoltage(volts)) return ec;
  const std::uint32_t code = voltageToCode(volts);
  std::lock_guard<std::mutex> lock(mutex);
  auto& f = *frame;
  f[0] = CMD_WRITE_UPDATE;
  // Left-aligns the 12-bit code: code 0xABC sends 0xAB then 0xC0, the layout the constructor reads
  // back.
  f[1] = static_cast<std::uint8_t>(code >> 4);
  f[2] = static_cast<std::uint8_t>((code << 4) & 0xFF);
  const std::error_code ec = send();
  // The cache changes only after the chip took the frame, so getVoltage reports the last code the
  // chip accepted or the one read at construction.
  if (!ec) codeCache = static_cast<std::uint16_t>(code);
  return ec;
}

std::error_code SPI_AD5721::setChannelStatus(std::uint8_t channel, Status status) {
  if (std::error_code ec = checkChannel(channel)) return ec;
  // Every status other than POWER_DOWN succeeds without touching the bus.
  if (status != POWER_DOWN) return {};
  VZ_LOG_ERROR("AD5721 output power down is not supported");
  return make_error_code(std::errc::not_supported);
}

std::pair<std::error_code, double> SPI_AD5721::getVoltage(std::uint8_t channel) {
  if (std::error_code ec = checkChannel(channel)) return {ec, 0.0};
  std::lock_guard<std::mutex> lock(mutex);
  return {std::error_code{}, codeToVoltage(codeCache)};
}
