// tdc bus i2c scan|read|write: diagnostics on the I2C bridge: which addresses answer, and raw
// register reads and writes.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "modules/iicmodule.h"

namespace tdctool {
namespace {

// Addresses 0x00 ... 0x07 and 0x78 ... 0x7F are reserved on an I2C bus.
constexpr std::uint16_t kFirst = 0x08;
constexpr std::uint16_t kLast = 0x77;

// One argument set is shared by scan, read and write, and only one subcommand runs per call.
// device and reg stay text until parsed, so their errors can name the argument.
struct BusArgs {
  unsigned int bridge = 0;
  std::string device;
  std::string reg;
  std::vector<std::string> bytes;
};

// An empty result from parseUnsigned becomes a kUsage error naming the argument and its range in
// hex, e.g. "DEV: 'x' is not a number from 0 to 0x7f".
unsigned long parseNumber(const std::string& text, const char* what, unsigned long max) {
  const auto value = parseUnsigned(text, 0, max);
  if (!value) {
    throw ToolError(kUsage,
                    fmt::format("{}: '{}' is not a number from 0 to 0x{:x}", what, text, max));
  }
  return static_cast<unsigned long>(*value);
}

// Returns the IIC2AXI bridge with this instance index in the session's module tree.
IIC2AXI& bridge(Session& session, unsigned int index) {
  return session.module<IIC2AXI>(index);
}

// The chip module the instrument's tree puts at an address, if any.
std::string chipAt(Session& session, IIC2AXI& iic, std::uint16_t address) {
  // Loaded modules are checked first, matched on a parent that is this bridge and on the low 7
  // bits of their address. Tree children without a module are named by type ID, and no match gives
  // an empty string.
  for (const auto& row : session.moduleRows()) {
    if (row.module == nullptr || row.module->parent != &iic) continue;
    if ((row.module->address & 0x7F) == address) return row.module->name();
  }
  for (const auto& child : iic.node->children) {
    if ((child->address & 0x7F) == address) return fmt::format("type 0x{:08x}", child->typeID);
  }
  return "";
}

void scan(const GlobalOptions& options, const BusArgs& args) {
  Session session(options);
  IIC2AXI& iic = bridge(session, args.bridge);
  std::vector<std::uint16_t> found;
  for (std::uint16_t a = kFirst; a <= kLast; ++a) {
    // Probes each address by reading one byte from register 0, keeping only the error code.
    const std::error_code ec = iic.read(a, 0, 1).first;
    if (ec == make_error_code(iic_error::no_slave)) continue;
    // Other I2C-level errors still count as an answer from that address. An error outside the I2C
    // category is a failure of the bridge itself and ends the scan.
    if (ec && ec.category() != iic_category()) {
      throw ToolError(kFailure, fmt::format("I2C scan at 0x{:02x}: {}", a, ec.message()));
    }
    found.push_back(a);
  }
  if (options.json) {
    nlohmann::json devices = nlohmann::json::array();
    for (auto a : found) devices.push_back({{"address", a}, {"module", chipAt(session, iic, a)}});
    printJson({{"bridge", args.bridge}, {"base", hex32(iic.address)}, {"devices", devices}});
    return;
  }
  std::cout << fmt::format("I2C bridge #{} at {}\n", args.bridge, hex32(iic.address));
  std::cout << "    ";
  for (int c = 0; c < 16; ++c) std::cout << fmt::format("  {:x}", c);
  std::cout << "\n";
  // The table covers 0x00..0x7F in rows of 16. Reserved addresses print as blanks, answering ones
  // as their hex address, and silent ones as --.
  for (std::uint16_t row = 0; row < 0x80; row += 16) {
    std::string line = fmt::format("{:02x}:", row);
    for (std::uint16_t a = row; a < row + 16; ++a) {
      if (a < kFirst || a > kLast) {
        line += "   ";
      } else if (std::find(found.begin(), found.end(), a) != found.end()) {
        line += fmt::format(" {:02x}", a);
      } else {
        line += " --";
      }
    }
    // Trims the blanks the reserved addresses leave at the end of the last row. Every line starts
    // with its row label, so text always remains.
    line.erase(line.find_last_not_of(' ') + 1);
    std::cout << line << "\n";
  }
  // The s moves between noun and verb: "1 device answers" but "2 devices answer".
  std::cout << fmt::format("{} device{} answer{}", found.size(), found.size() == 1 ? "" : "s",
                           found.size() == 1 ? "s" : "");
  std::cout << (found.empty() ? ".\n" : ":\n");
  for (auto a : found) {
    const std::string chip = chipAt(session, iic, a);
    std::cout << fmt::format("  0x{:02x}  {}\n", a,
                             chip.empty() ? "(not in the module tree)" : chip);
  }
}

void read(const GlobalOptions& options, const BusArgs& args) {
  // Arguments are parsed before the Session opens, so a usage error is reported without connecting
  // to the instrument.
  const auto device = static_cast<std::uint16_t>(parseNumber(args.device, "DEV", 0x7F));
  const auto reg = static_cast<std::uint8_t>(parseNumber(args.reg, "REG", 0xFF));
  if (args.bytes.size() > 1) throw ToolError(kUsage, "read takes one byte count");
  // BYTES defaults to 1 and is capped at 256, which still fits the 16-bit count. 0 passes parsing
  // and is refused on the next line.
  const auto count = static_cast<std::uint16_t>(
      args.bytes.empty() ? 1 : parseNumber(args.bytes.front(), "BYTES", 256));
  if (count == 0) throw ToolError(kUsage, "BYTES: read at least one byte");
  Session session(options);
  auto [ec, words] = bridge(session, args.bridge).read(device, reg, count);
  if (ec) {
    throw ToolError(kFailure, fmt::format("I2C read of 0x{:02x} register 0x{:02x}: {}", device, reg,
                                          ec.message()));
  }
  std::vector<unsigned> bytes;
  // Only the low 8 bits of each returned word are kept as a byte.
  for (unsigned w : *words) bytes.push_back(w & 0xFF);
  if (options.json) {
    printJson({{"device", device}, {"register", reg}, {"bytes", bytes}});
    return;
  }
  std::cout << fmt::format("0x{:02x} 0x{:02x}:", device, reg);
  for (unsigned b : bytes) std::cout << fmt::format(" {:02x}", b);
  std::cout << "\n";
}

void write(const GlobalOptions& options, const BusArgs& args) {
  const auto device = static_cast<std::uint16_t>(parseNumber(args.device, "DEV", 0x7F));
  const auto reg = static_cast<std::uint8_t>(parseNumber(args.reg, "REG", 0xFF));
  if (args.bytes.empty()) throw ToolError(kUsage, "write needs at least one byte");
  // Every byte is range-checked to 0..0xFF before the session opens, so one bad value in the list
  // means nothing is written.
  auto words = std::make_shared<std::vector<unsigned int>>();
  for (const auto& b : args.bytes)
    words->push_back(static_cast<unsigned int>(parseNumber(b, "BYTES", 0xFF)));
  Session session(options);
  if (auto ec = bridge(session, args.bridge).write(device, reg, words)) {
    throw ToolError(kFailure, fmt::format("I2C write to 0x{:02x} register 0x{:02x}: {}", device,
                                          reg, ec.message()));
  }
  if (options.json) {
    printJson({{"device", device}, {"register", reg}, {"bytes", *words}, {"written", true}});
    return;
  }
  std::cout << fmt::format("0x{:02x} 0x{:02x}: wrote {} byte{}\n", device, reg, words->size(),
                           words->size() == 1 ? "" : "s");
}

}  // namespace

void addBusCommand(CLI::App& app, GlobalOptions& options) {
  // Held by shared_ptr because the callbacks run after this function returns. options is captured
  // by reference and must outlive parsing.
  auto args = std::make_shared<BusArgs>();
  auto* bus = app.add_subcommand("bus", "Diagnostics on the bus bridges");
  // require_subcommand(1) makes a bare "bus" or "i2c" a usage error, so exactly one of scan, read
  // or write runs.
  bus->require_subcommand(1);
  auto* i2c = bus->add_subcommand("i2c", "The I2C bridge");
  i2c->require_subcommand(1);
  i2c->add_option("--bridge", args->bridge, "Which I2C bridge (instance index)")
      ->capture_default_str();

  auto* scanCmd = i2c->add_subcommand("scan", "List the addresses that answer");
  scanCmd->callback([&options, args] { scan(options, *args); });

  auto* readCmd = i2c->add_subcommand("read", "Read bytes from a device register");
  readCmd->add_option("device", args->device, "7-bit device address (e.g. 0x0c)")->required();
  readCmd->add_option("register", args->reg, "Register (command) byte")->required();
  readCmd->add_option("bytes", args->bytes, "How many bytes (default 1)");
  readCmd->callback([&options, args] { read(options, *args); });

  auto* writeCmd = i2c->add_subcommand("write", "Write bytes to a device register");
  writeCmd->add_option("device", args->device, "7-bit device address (e.g. 0x0c)")->required();
  writeCmd->add_option("register", args->reg, "Register (command) byte")->required();
  writeCmd->add_option("bytes", args->bytes, "The bytes to write")->required();
  writeCmd->callback([&options, args] { write(options, *args); });

  // Global options may follow the nested commands too: tdc bus i2c scan --sim --json
  for (auto* sub : {i2c, scanCmd, readCmd, writeCmd}) sub->fallthrough();
}

}  // namespace tdctool
