// tdc eeprom: the on-board I2C memory. `read ADDR LEN` prints a hex dump, `write ADDR BYTE...`
// writes and reads back (it asks first: --yes without a terminal), `dump FILE` saves the whole
// memory (an existing file only with --overwrite).
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "checks.h"
#include "commands.h"
#include "modules/iic/iicmemory.h"

namespace tdctool {
namespace {

// All three subcommands share one struct. file serves both write --file and dump's positional.
struct EepromArgs {
  unsigned int memory = 0;
  std::string address;
  std::string length;
  std::vector<std::string> bytes;
  std::string text;
  std::string file;
  bool force = false;
  bool yes = false;
};

// parseUnsigned's result is empty on failure. The resulting usage error names the field and its
// upper bound.
std::uint64_t parseNumber(const std::string& text, const std::string& what, std::uint64_t max) {
  const auto value = parseUnsigned(text, 0, max);
  if (!value) {
    throw ToolError(kUsage, fmt::format("{}: '{}' is not a number from 0 to {}", what, text, max));
  }
  return *value;
}

// Each row covers 16 bytes. For example, 20 bytes at 0x100 give row 0x0100 with 16 bytes and row
// 0x0110 with 4.
std::string hexDump(std::uint32_t address, const IICMemory::bytes_t& data) {
  std::string out;
  for (std::size_t row = 0; row < data.size(); row += 16) {
    std::string hex;
    std::string ascii;
    for (std::size_t i = row; i < row + 16 && i < data.size(); ++i) {
      hex += fmt::format("{:02x} ", data[i]);
      // Only bytes 0x20..0x7E are shown as characters; every other byte is shown as '.'.
      ascii += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
    }
    // 48 is 16 × 3 characters, so a short last row is padded and its text column still lines up.
    out += fmt::format("0x{:04x}  {:<48} |{}|\n", address + row, hex, ascii);
  }
  return out;
}

// Lowercase hex, two digits per byte and no separators. For example, {0x12, 0xff} gives "12ff".
std::string hexString(const IICMemory::bytes_t& data) {
  std::string out;
  for (const auto b : data) out += fmt::format("{:02x}", b);
  return out;
}

// The index counts only I2C memories. An instrument with none gives kFailure. An index too large
// gives kUsage. A memory that failed to load gives kFailure.
IICMemory& memoryOf(Session& session, unsigned int index) {
  const auto memories = session.familyRows<IICMemory>({IICMemory::TID});
  if (index >= memories.size()) {
    throw ToolError(memories.empty() ? kFailure : kUsage,
                    memories.empty()
                        ? std::string("the instrument has no I2C memory")
                        : fmt::format("memory {} does not exist (the instrument has {})", index,
                                      memories.size()));
  }
  auto* memory = dynamic_cast<IICMemory*>(memories[index].module);
  if (memory == nullptr) {
    throw ToolError(
        kFailure, fmt::format("memory {} (at 0x{:02x}) failed to load: {}", index,
                              memories[index].node->address, Session::loadError(memories[index])));
  }
  return *memory;
}

// bad_address from the memory is reported as a usage error (the range was wrong). Every other
// error counts as a failure.
void failOn(std::error_code ec, const std::string& what) {
  if (!ec) return;
  if (ec == std::errc::bad_address) throw ToolError(kUsage, what + ": outside the memory");
  throw ToolError(kFailure, what + ": " + ec.message());
}

void read(const GlobalOptions& options, const EepromArgs& args) {
  Session session(options);
  IICMemory& memory = memoryOf(session, args.memory);
  const auto address = static_cast<std::uint32_t>(parseNumber(args.address, "address", 0xFFFFFFFF));
  // An empty length means 16 bytes.
  const auto length = static_cast<std::uint32_t>(
      args.length.empty() ? 16 : parseNumber(args.length, "length", 0xFFFFFFFF));
  const auto [ec, data] = memory.read(address, length);
  failOn(ec, fmt::format("reading {} bytes at 0x{:x}", length, address));
  if (options.json) {
    printJson({{"memory", args.memory},
               {"address", address},
               {"length", length},
               {"data", hexString(data)}});
  } else {
    std::cout << hexDump(address, data);
  }
}

void write(const GlobalOptions& options, const EepromArgs& args) {
  // The buffer is built as a shared pointer because memory.write is passed it in that form further
  // down.
  auto data = std::make_shared<IICMemory::bytes_t>();
  for (const auto& b : args.bytes)
    data->push_back(static_cast<std::uint8_t>(parseNumber(b, "byte", 0xFF)));
  // The inputs are concatenated in order: the listed bytes, then the text, then the file contents.
  data->insert(data->end(), args.text.begin(), args.text.end());
  if (!args.file.empty()) {
    std::ifstream in(args.file, std::ios::binary);
    if (!in) throw ToolError(kUsage, fmt::format("--file: can't open {}", args.file));
    data->insert(data->end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // This is checked before connecting, so an empty write never opens a Session.
  if (data->empty()) throw ToolError(kUsage, "nothing to write (give bytes, --text or --file)");

  Session session(options);
  IICMemory& memory = memoryOf(session, args.memory);
  const auto address = static_cast<std::uint32_t>(parseNumber(args.address, "address", 0xFFFFFFFF));
  const std::string what = fmt::format("writing {} bytes at 0x{:x}", data->size(), address);
  // Everything is checked before asking: the memory holds what the instrument keeps across
  // power cycles.
  if (std::uint64_t{address} + data->size() > memory.size()) {
    // The sum is taken in 64 bits, so an address near the top, such as 0xFFFFFFFF plus 2 bytes,
    // cannot wrap to a small number and pass.
    throw ToolError(kUsage, fmt::format("{}: outside the memory ({} bytes)", what, memory.size()));
  }
  const std::string memoryText =
      fmt::format("{} (I2C 0x{:02x}, {} bytes)", args.memory, memory.node->address, memory.size());
  // The preview shows at most 64 bytes (four dump rows), followed by "..." when there are more.
  const std::size_t shown = std::min<std::size_t>(data->size(), 64);
  confirmOrRefuse(
      args.yes, fmt::format("{} of memory {}", what, memoryText),
      fmt::format(
          "Memory {}\n{}{}Write these {} bytes at 0x{:04x}? [y/N] ", memoryText,
          hexDump(address, IICMemory::bytes_t(data->begin(),
                                              data->begin() + static_cast<std::ptrdiff_t>(shown))),
          shown < data->size() ? "...\n" : "", data->size(), address),
      "the memory");
  // Any read-back happens only after the write reported success.
  failOn(memory.write(address, data), what);
  // Read back: the memory must now hold exactly what was written.
  const auto [ec, back] = memory.read(address, static_cast<std::uint32_t>(data->size()));
  failOn(ec, "reading back");
  // The whole read-back buffer must equal the written bytes, including their count.
  if (back != *data) throw ToolError(kFailure, what + ": the memory reads back different bytes");
  if (options.json) {
    printJson({{"memory", args.memory},
               {"address", address},
               {"length", data->size()},
               {"verified", true}});
  } else {
    std::cout << fmt::format("wrote {} bytes at 0x{:04x} (read back and verified)\n", data->size(),
                             address);
  }
}

void dump(const GlobalOptions& options, const EepromArgs& args) {
  // Both the file checks run before the Session is opened.
  if (args.file.empty()) throw ToolError(kUsage, "dump: name the file to write");
  if (!args.force && std::filesystem::exists(args.file)) {
    throw ToolError(kUsage, fmt::format("{} exists; pass --overwrite to replace it", args.file));
  }
  Session session(options);
  IICMemory& memory = memoryOf(session, args.memory);
  // The whole memory is read in one call, from address 0 for size() bytes.
  const auto [ec, data] = memory.read(0, memory.size());
  failOn(ec, "reading the memory");
  std::ofstream out(args.file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // The stream is closed before its state is tested, so an error while flushing is also caught.
  out.close();
  if (!out) throw ToolError(kFailure, fmt::format("can't write {}", args.file));
  if (options.json) {
    printJson({{"memory", args.memory}, {"file", args.file}, {"length", data.size()}});
  } else {
    std::cout << fmt::format("dumped {} bytes to {}\n", data.size(), args.file);
  }
}

}  // namespace

void addEepromCommand(CLI::App& app, GlobalOptions& options) {
  auto args = std::make_shared<EepromArgs>();
  auto* cmd = app.add_subcommand("eeprom", "Read, write or dump the on-board I2C memory");
  // Exactly one of read, write or dump must be given.
  cmd->require_subcommand(1);
  // --memory belongs to the parent command. The fallthrough below lets it also follow the
  // subcommand's name.
  cmd->add_option("--memory", args->memory, "Which memory (instance index)")->capture_default_str();

  auto* r = cmd->add_subcommand("read", "Hex dump of LEN bytes (default 16) from ADDR");
  r->add_option("address", args->address, "Memory address (e.g. 0x100)")->required();
  r->add_option("length", args->length, "Number of bytes");
  r->callback([&options, args] { read(options, *args); });

  auto* w = cmd->add_subcommand("write", "Write bytes at ADDR and read them back");
  w->add_option("address", args->address, "Memory address (e.g. 0x100)")->required();
  w->add_option("bytes", args->bytes, "Bytes (e.g. 0x12 34 0xff)");
  w->add_option("--text", args->text, "Text to write (its bytes, no terminator)");
  w->add_option("--file", args->file, "File whose bytes to write");
  w->add_flag("--yes", args->yes, "Write without asking (needed without a terminal)");
  w->callback([&options, args] { write(options, *args); });

  auto* d = cmd->add_subcommand("dump", "Save the whole memory to FILE");
  d->add_option("file", args->file, "Output file")->required();
  d->add_flag("--overwrite,--force", args->force, "Replace FILE if it exists");
  d->callback([&options, args] { dump(options, *args); });

  // With fallthrough, options a subcommand does not know (such as --memory) are passed on to the
  // eeprom command.
  for (auto* sub : {r, w, d}) sub->fallthrough();
}

}  // namespace tdctool
