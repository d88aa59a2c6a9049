/*
 * Drives the AD56xx family of I2C DACs. The model is chosen from the node metadata, each output's
 * code is read back from the chip at construction and cached, and writes update the cache only
 * once the chip accepts them. configure runs before the base classes are built, so DACModule gets
 * its range and channel count from it. The delegating constructor then checks the channel count,
 * reads back the codes and brings the chip to a known state. Bit-mask models take a channel mask
 * in the command byte; the others are written per channel and latched with an update. Power-down
 * state is kept as a 2-bit field per channel in powerDownWord.
 */
#include "modules/iic/dacmodule_AD56xx.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "vizerologger.h"

const char* const IIC_AD56xx::NAME = "AD56xx DAC Module";
const unsigned int IIC_AD56xx::TID = 0x12C01000;

namespace {

// findModel searches this table by modelId. The other fields of each entry give the code width,
// channel limit and addressing style used by the constructor and the writes.
constexpr IIC_AD56xx::ModelInfo kModels[] = {
    {"AD5675R", 0x35363735, 16, 8, 0}, {"AD5671R", 0x35363731, 12, 8, 0},
    {"AD5696R", 0x35363936, 16, 4, 1}, {"AD5695R", 0x35363935, 14, 4, 1},
    {"AD5694R", 0x35363934, 12, 4, 1},
};

constexpr std::uint8_t CMD_WRITE_INPUT = 0x10;   // | channel
constexpr std::uint8_t CMD_UPDATE = 0x20;        // data: channel mask
constexpr std::uint8_t CMD_WRITE_MASKED = 0x30;  // | channel mask
constexpr std::uint8_t CMD_POWER = 0x40;
constexpr std::uint8_t CMD_READBACK = 0x90;
constexpr std::uint8_t CMD_WRITE_ALL = 0xB0;

}  // namespace

// Metadata read before the base class exists, in the order the checks log.
struct IIC_AD56xx::Config {
  std::uint32_t channels;
  DACModule::OutRange range;
  const IIC_AD56xx::ModelInfo* model;
};

IIC_AD56xx::Config IIC_AD56xx::configure(const Node& node) {
  // Four channels is the fallback when the metadata has no third entry.
  Config config{4, {}, nullptr};
  if (node.metadata.size() > 2) {
    config.channels = node.metadata[2];
  } else {
    VZ_LOG_WARN("Using 4 as number of channels, update the metadata of this module");
  }
  const unsigned int microvolts = node.getMetadata(1);
  // The reference is given in microvolts, with 0 meaning 2.5 V. For example, 2048000 gives 2.048
  // V, which becomes the top of the output range.
  const double reference = microvolts == 0 ? 2.5 : microvolts * 1e-6;
  const std::uint32_t modelId = node.getMetadata(0);
  config.model = IIC_AD56xx::findModel(modelId);
  if (config.model == nullptr) {
    VZ_LOG_ERROR("Unsupported AD56xx model (0x{:08x})", modelId);
    // An unknown model fails before any base class is built.
    throw std::invalid_argument("Unsupported AD56xx model");
  }
  config.range = DACModule::OutRange{config.model->bits, 0.0, reference};
  return config;
}

std::span<const IIC_AD56xx::ModelInfo> IIC_AD56xx::getModelInfo() {
  return kModels;
}

const IIC_AD56xx::ModelInfo* IIC_AD56xx::findModel(std::uint32_t modelId) {
  auto it = std::find_if(std::begin(kModels), std::end(kModels),
                         [modelId](const ModelInfo& m) { return m.modelId == modelId; });
  return it == std::end(kModels) ? nullptr : &*it;
}

IIC_AD56xx::IIC_AD56xx(hwlink& link, unsigned int index, TDCBackend& backend,
                       TDCSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : IIC_AD56xx(link, index, backend, parent, node, configure(*node)) {}

IIC_AD56xx::IIC_AD56xx(hwlink& link, unsigned int index, TDCBackend& backend,
                       TDCSoftwareModule* const parent, std::shared_ptr<const Node> node,
                       const Config& config)
    : DACModule(link, index, backend, parent, node, Version{1, 0, 0}, config.range,
                config.channels),
      IICDevice(parent, static_cast<std::uint16_t>(node->address & 0xFFFF)),
      info(config.model),
      bitMaskAddressing(config.model->bitMaskAddressing) {
  checkTypeID();
  const std::uint32_t n = getNumberOfChannels();
  // The configured count may not exceed the model's limit, since codeCache and the channel masks
  // are indexed by channel.
  if (n > info->maxChannels) {
    VZ_LOG_ERROR(
        "Specified number of channels ({}) is over the maximum number supported by this device "
        "({}, maximum {} channels)",
        n, info->name, info->maxChannels);
    throw std::invalid_argument("Invalid number of channels");
  }
  // Sized before readBack so that it can fill every slot.
  codeCache.assign(n, 0);
  readBack();

  std::error_code ec;
  // All codes at zero is treated as an unset chip, so every output is moved to mid-range, e.g.
  // 1.25 V with a 2.5 V reference.
  if (std::all_of(codeCache.begin(), codeCache.end(), [](std::uint32_t c) { return c == 0; })) {
    std::vector<std::uint8_t> all(n);
    for (std::uint32_t i = 0; i < n; ++i) all[i] = static_cast<std::uint8_t>(i);
    ec = setVoltage(all, getRange().max * 0.5);
  }
  // Passing others = NORMAL makes the power word 0x0000, so this powers every channel up, not only
  // channel 0.
  if (!ec) ec = setChannelStatus(std::vector<std::uint8_t>{0}, NORMAL, NORMAL);
  if (ec) {
    VZ_LOG_ERROR("Could not read voltages: {:s}", ec.message());
    throw std::runtime_error("I2C I/O error");
  }
}

std::error_code IIC_AD56xx::command(std::uint8_t cmd, std::uint8_t high, std::uint8_t low) {
  // Each command sends two data bytes, high byte first.
  return write(cmd, std::make_shared<const IIC2AXI::words_t>(IIC2AXI::words_t{high, low}));
}

void IIC_AD56xx::readBack() {
  const std::uint32_t n = getNumberOfChannels();
  const auto count = static_cast<std::uint16_t>(2 * n);
  // Enable, read and disable must not interleave with another thread's traffic to the chip.
  auto lock = bridge().lockBus();
  // Bit-mask models are read through the readback command. The others first need readback enabled
  // and are then read from command 0x00.
  const std::uint8_t readCommand = bitMaskAddressing ? CMD_READBACK : 0x00;
  if (!bitMaskAddressing) {
    if (std::error_code ec = command(CMD_READBACK, 0x00, 0x01)) {
      VZ_LOG_ERROR("Could not write readback register: {:s}", ec.message());
      throw std::runtime_error("I2C I/O error");
    }
  }
  auto [ec, words] = IICDevice::read(readCommand, count);
  // A short reply is an error, since each channel needs two bytes.
  if (!ec && words->size() < count) ec = make_error_code(xfer_error::bad_length);
  if (ec) {
    VZ_LOG_ERROR("Could not read voltages {}: {:s}", readCommand, ec.message());
    throw std::runtime_error("I2C I/O error");
  }
  // Readback is switched off again after the read, while still under the lock.
  if (!bitMaskAddressing) {
    if (std::error_code off = command(CMD_READBACK, 0x00, 0x00)) {
      VZ_LOG_ERROR("Could not write readback register: {:s}", off.message());
      throw std::runtime_error("I2C I/O error");
    }
  }
  // Codes arrive left-aligned in 16 bits. For example, a 12-bit model sending bytes 0x80 0x00
  // gives 0x8000 >> 4 = 2048.
  const std::uint32_t shift = 16 - getRange().bits;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t word = ((*words)[2 * i] & 0xFF) << 8 | ((*words)[2 * i + 1] & 0xFF);
    codeCache[i] = word >> shift;
  }
}

std::error_code IIC_AD56xx::setVoltage(const std::vector<std::uint8_t>& channels, double volts) {
  if (std::error_code ec = checkChannels(channels)) return ec;
  // Both checks run before any bus traffic, so bad input writes nothing.
  if (std::error_code ec = checkVoltage(volts)) return ec;
  const std::uint32_t code = voltageToCode(volts);
  // The code is left-aligned into 16 bits: a 12-bit code of 2048 becomes 0x8000 and is sent as
  // 0x80, 0x00.
  const std::uint32_t data = code << (16 - getRange().bits);
  const auto high = static_cast<std::uint8_t>((data >> 8) & 0xFF);
  const auto low = static_cast<std::uint8_t>(data & 0xFF);
  // The set drops duplicate channels, so each one is written once and the mask gets one bit per
  // channel. For example, {1, 3, 1} gives mask 0x0A.
  const std::set<std::uint8_t> listed(channels.begin(), channels.end());
  std::uint8_t mask = 0;
  for (std::uint8_t channel : listed) mask |= static_cast<std::uint8_t>(1u << channel);

  std::error_code ec;
  {
    // The input writes and their update belong together.
    auto lock = bridge().lockBus();
    // Bit-mask models set every listed output with a single masked write.
    if (bitMaskAddressing) {
      ec = command(static_cast<std::uint8_t>(CMD_WRITE_MASKED | mask), high, low);
    } else if (listed.size() == getNumberOfChannels()) {
      ec = command(CMD_WRITE_ALL, high, low);
    } else {
      // Otherwise each input register is loaded and then one update latches them together. The
      // first write that fails returns at once and leaves the cache unchanged.
      for (std::uint8_t channel : listed) {
        ec = command(static_cast<std::uint8_t>(CMD_WRITE_INPUT | (channel & 0x0F)), high, low);
        if (ec) return ec;
      }
      ec = command(CMD_UPDATE, 0x00, mask);
    }
  }
  // The cache changes only after the chip accepts the write, so getVoltage reports the last value
  // written.
  if (!ec)
    for (std::uint8_t channel : listed) codeCache[channel] = code;
  return ec;
}

std::error_code IIC_AD56xx::setVoltage(std::uint8_t channel, double volts) {
  // Goes through the list form, so the checks, the locking and the cache update stay in one place.
  return setVoltage(std::vector<std::uint8_t>{channel}, volts);
}

std::error_code IIC_AD56xx::setChannelStatus(const std::vector<std::uint8_t>& channels,
                                             Status status, Status others) {
  if (std::error_code ec = checkChannels(channels)) return ec;
  std::uint16_t word = powerDownWord;
  // A given `others` replaces the stored word: 0x0000 powers every channel up, 0xFFFF powers every
  // channel down.
  if (others != UNCHANGED) word = others == NORMAL ? 0x0000 : 0xFFFF;
  for (std::uint8_t channel : channels) {
    // Each channel has two bits. For example, setting channel 2 to POWER_DOWN starting from 0x0000
    // gives 0x0030.
    const unsigned int shift = 2u * channel;
    word = static_cast<std::uint16_t>(word & ~(0x3u << shift));
    if (status != NORMAL) word = static_cast<std::uint16_t>(word | (0x3u << shift));
  }
  // Kept only once the chip has it.
  const std::error_code ec = command(CMD_POWER, static_cast<std::uint8_t>(word >> 8),
                                     static_cast<std::uint8_t>(word & 0xFF));
  if (!ec) powerDownWord = word;
  return ec;
}

std::error_code IIC_AD56xx::setChannelStatus(std::uint8_t channel, Status status) {
  return setChannelStatus(std::vector<std::uint8_t>{channel}, status, UNCHANGED);
}

std::pair<std::error_code, double> IIC_AD56xx::getVoltage(std::uint8_t channel) {
  if (std::error_code ec = checkChannel(channel)) return {ec, 0.0};
  // Answered from the cache. For example, code 2048 on a 12-bit model with a 2.5 V reference gives
  // 1.25 V.
  return {std::error_code{}, codeToVoltage(codeCache[channel])};
}

std::pair<std::error_code, DACModule::Status> IIC_AD56xx::getChannelStatus(std::uint8_t channel) {
  if (std::error_code ec = checkChannel(channel)) return {ec, POWER_DOWN};
  // Any nonzero two-bit field counts as powered down.
  const bool down = (powerDownWord >> (2u * channel)) & 0x3u;
  return {std::error_code{}, down ? POWER_DOWN : NORMAL};
}
