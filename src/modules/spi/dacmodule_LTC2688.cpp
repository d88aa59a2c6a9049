/*
 * Drives a multi-output DAC through the parent SPI bridge using 4-byte frames; send() transmits
 * each frame and stores the reply in answer. The constructor reads the configuration register. A
 * chip already holding CONFIGURED keeps its outputs, and only their codes are read into codeCache;
 * any other chip is configured, given a span and set to mid-range through setVoltage. Afterwards
 * setVoltage writes the listed codes and then one update, and setChannelStatus sends a power-down
 * bitmask. Both refresh their cache only after the chip accepted the frame, and the getters answer
 * from those caches with no bus traffic.
 */
#include "modules/spi/dacmodule_LTC2688.h"

#include <set>
#include <stdexcept>

#include "vizerologger.h"

const char* const SPI_LTC2688::NAME = "LTC2688 DAC Module";
const unsigned int SPI_LTC2688::TID = 0xF09F94B2;

namespace {

constexpr std::uint8_t CMD_WRITE_CODE = 0x00;  // | channel
constexpr std::uint8_t CMD_CONFIG = 0x70;
constexpr std::uint8_t CMD_POWER_DOWN = 0x71;
constexpr std::uint8_t CMD_SPAN_ALL = 0x7A;
constexpr std::uint8_t CMD_UPDATE_ALL = 0x7C;
constexpr std::uint8_t CMD_READ = 0x80;  // | register command
constexpr std::uint8_t CMD_NOP = 0xFF;
// Configuration the driver sets up (and finds on a chip it set up before).
constexpr std::uint8_t CONFIGURED = 0x02;

// Takes the channel count from metadata entry 2; with fewer than three entries the chip's full 16
// outputs are assumed.
std::uint32_t channelCount(const tdc::Node& node) {
  if (node.metadata.size() > 2) return node.metadata[2];
  VZ_LOG_WARN("Using 16 as number of channels, update the metadata of this module");
  return 16;
}

[[noreturn]] void fail(std::error_code ec, const char* what) {
  VZ_LOG_ERROR("{:s}: {:s}", what, ec.message());
  throw std::runtime_error("SPI I/O error");
}

}  // namespace

SPI_LTC2688::SPI_LTC2688(hwlink& link, unsigned int index, TDCBackend& backend,
                         TDCSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : DACModule(link, index, backend, parent, node, Version{1, 0, 0}, OutRange{12, -2.5, 2.5},
                channelCount(*node)),
      SPIDevice(parent, node->address, false, false),
      frame(std::make_shared<SPIModule::bytes_t>(4, 0)) {
  checkTypeID();
  checkPresence();
  const std::uint32_t n = getNumberOfChannels();
  // The command addresses 16 outputs with four bits: more would wrap onto the first ones.
  if (n > MAX_CHANNELS) {
    VZ_LOG_ERROR(
        "Specified number of channels ({}) is over the maximum number supported by this device "
        "({}, maximum {} channels)",
        n, "LTC2688", MAX_CHANNELS);
    throw std::invalid_argument("Invalid number of channels");
  }
  codeCache.assign(n, 0);

  auto& f = *frame;
  // 0x80 | 0x70 asks for the configuration register; the NOP frame that follows clocks it out into
  // answer.
  f[0] = CMD_READ | CMD_CONFIG;
  if (std::error_code ec = send()) fail(ec, "Could not request DAC configuration");
  f[0] = CMD_NOP;
  if (std::error_code ec = send()) fail(ec, "Could not read DAC configuration");

  if (answer[2] == CONFIGURED) {
    for (std::uint32_t j = 0; j < n; ++j) {
      // Each channel needs two frames, the request and then a NOP, because the answer comes in the
      // next frame; n is at most 16 here, so j & 0x0F equals j.
      f[0] = static_cast<std::uint8_t>(CMD_READ | (j & 0x0F));
      if (std::error_code ec = send()) {
        VZ_LOG_ERROR("Could not request DAC configuration at channel {}: {:s}", j, ec.message());
        throw std::runtime_error("SPI I/O error");
      }
      f[0] = CMD_NOP;
      if (std::error_code ec = send()) {
        VZ_LOG_ERROR("Could not read DAC configuration at channel {}: {:s}", j, ec.message());
        throw std::runtime_error("SPI I/O error");
      }
      // Same left-aligned layout as the writes: answer bytes 0xAB, 0xC0 give code 0xABC.
      codeCache[j] = static_cast<std::uint16_t>(answer[1] << 4 | answer[2] >> 4);
    }
    return;
  }

  f[0] = CMD_CONFIG;
  f[2] = CONFIGURED;
  if (std::error_code ec = send()) fail(ec, "Could not set DAC configuration");
  f[0] = CMD_SPAN_ALL;
  f[2] = CONFIGURED;
  if (std::error_code ec = send()) fail(ec, "Could not set DAC settings");
  std::vector<std::uint8_t> all(n);
  for (std::uint32_t i = 0; i < n; ++i) all[i] = static_cast<std::uint8_t>(i);
  const OutRange range = getRange();
  // Mid-range of the span: (2.5 - (-2.5)) * 0.5 + (-2.5) = 0 V, written to every channel and
  // cached.
  if (std::error_code ec = setVoltage(all, (range.max - range.min) * 0.5 + range.min))
    fail(ec, "Could not read voltages");
}

bool SPI_LTC2688::isPresent() {
  return address < bridge().max_num_slaves();
}

std::error_code SPI_LTC2688::send() {
  auto [ec, rx] = transceive(frame);
  answer = std::move(rx);
  // A reply always has the frame's length; keep reads of it in bounds when it failed.
  answer.resize(frame->size(), 0);
  return ec;
}

std::error_code SPI_LTC2688::setVoltage(const std::vector<std::uint8_t>& channels, double volts) {
  if (std::error_code ec = checkChannels(channels)) return ec;
  if (std::error_code ec = checkVoltage(volts)) return ec;
  const std::uint32_t code = voltageToCode(volts);
  std::lock_guard<std::mutex> lock(mutex);
  auto& f = *frame;
  // Left-aligns the 12-bit code: code 0xABC gives 0xAB, 0xC0. Byte 3 is cleared so no byte left
  // over from an earlier frame is sent.
  f[1] = static_cast<std::uint8_t>(code >> 4);
  f[2] = static_cast<std::uint8_t>((code << 4) & 0xFF);
  f[3] = 0;
  // The set drops duplicate channels and writes them in ascending order, so {3, 1, 3} sends two
  // frames, for channel 1 and then channel 3.
  const std::set<std::uint8_t> listed(channels.begin(), channels.end());
  for (std::uint8_t channel : listed) {
    f[0] = static_cast<std::uint8_t>(CMD_WRITE_CODE | (channel & 0x0F));
    // On a failed write, the update command and the cache refresh are skipped, so codeCache keeps
    // the old codes.
    if (std::error_code ec = send()) return ec;
  }
  // A single update for all channels after the writes makes the listed outputs change together.
  f[0] = CMD_UPDATE_ALL;
  const std::error_code ec = send();
  if (!ec)
    for (std::uint8_t channel : listed) codeCache[channel] = static_cast<std::uint16_t>(code);
  return ec;
}

std::error_code SPI_LTC2688::setVoltage(std::uint8_t channel, double volts) {
  return setVoltage(std::vector<std::uint8_t>{channel}, volts);
}

std::error_code SPI_LTC2688::setChannelStatus(const std::vector<std::uint8_t>& channels,
                                              Status status, Status others) {
  if (std::error_code ec = checkChannels(channels)) return ec;
  std::lock_guard<std::mutex> lock(mutex);
  std::uint16_t word = powerDownWord;
  // others replaces every bit first: NORMAL clears all bits and any other status sets all of them.
  // UNCHANGED starts from the last word the chip accepted. A set bit means powered down.
  if (others != UNCHANGED) word = others != NORMAL ? 0xFFFF : 0x0000;
  for (std::uint8_t channel : channels) {
    const auto bit = static_cast<std::uint16_t>(1u << channel);
    // Example: starting word 0x0000 with channels {2, 5} and status POWER_DOWN gives 0x0024, sent
    // high byte first in f[1] and f[2].
    word = static_cast<std::uint16_t>(status != NORMAL ? word | bit : word & ~bit);
  }
  auto& f = *frame;
  f[0] = CMD_POWER_DOWN;
  f[1] = static_cast<std::uint8_t>(word >> 8);
  f[2] = static_cast<std::uint8_t>(word & 0xFF);
  f[3] = 0;
  // Kept only once the chip has it.
  const std::error_code ec = send();
  if (!ec) powerDownWord = word;
  return ec;
}

std::error_code SPI_LTC2688::setChannelStatus(std::uint8_t channel, Status status) {
  return setChannelStatus(std::vector<std::uint8_t>{channel}, status, UNCHANGED);
}

std::pair<std::error_code, double> SPI_LTC2688::getVoltage(std::uint8_t channel) {
  if (std::error_code ec = checkChannel(channel)) return {ec, 0.0};
  std::lock_guard<std::mutex> lock(mutex);
  return {std::error_code{}, codeToVoltage(codeCache[channel])};
}

std::pair<std::error_code, DACModule::Status> SPI_LTC2688::getChannelStatus(std::uint8_t channel) {
  // An invalid channel reports POWER_DOWN along with the error.
  if (std::error_code ec = checkChannel(channel)) return {ec, POWER_DOWN};
  std::lock_guard<std::mutex> lock(mutex);
  return {std::error_code{}, (powerDownWord >> channel) & 1u ? POWER_DOWN : NORMAL};
}
