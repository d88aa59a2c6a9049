// tdc clock: the programmable oscillators. Lists each with its frequency; sets one
// (`tdc clock N 125MHz`), loads a register file into an SI5338 (`--load FILE.csv`) or stores an
// LMK61E2's settings in its EEPROM (`--store`, which asks first: --yes without a terminal).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>

#include "checks.h"
#include "commands.h"
#include "modules/iic/oscillator_LMK61E2.h"
#include "modules/iic/oscillator_SI5338.h"
#include "modules/iic/si5338registerfile.h"
#include "modules/oscillatormodule.h"

namespace tdctool {
namespace {

// Filled by the options bound in addClockCommand. No oscillator number means list them all, and an
// empty frequency or load means that request was not made.
struct ClockArgs {
  std::optional<unsigned int> oscillator;
  std::string frequency;
  std::string load;
  bool hexadecimal = false;
  bool decimal = false;
  bool store = false;
  bool yes = false;
};

// A register file checked line by line before anything reaches the chip: what loadFromCSV
// reads, and the base of numbers without 0x.
struct RegisterFile {
  // The whole file is kept so it can be parsed twice from memory, once to check it and once by
  // loadFromCSV, without opening it again. hexadecimal is the resolved base and registers the
  // count of register lines.
  std::string text;
  bool hexadecimal = false;
  std::size_t registers = 0;
};

// Returns s without leading and trailing characters from blanks, or an empty string if nothing
// else is left: "  0x1A\t" becomes "0x1A".
std::string trimmed(std::string_view s, const char* blanks = " \t") {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return std::string(s.substr(first, last - first + 1));
}

std::string lower(std::string s) {
  // Each char goes through unsigned char first, as std::tolower needs for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The line's three comma-separated fields, when it has three.
std::optional<std::array<std::string, 3>> fieldsOf(const std::string& line) {
  // Exactly two commas are needed: the first two searches must find one and the third must not. So
  // "1,2,3" gives three fields, while "1,2" and "1,2,3,4" give none. Fields are trimmed of spaces
  // only, and an empty field, as in "1,,3", refuses the line.
  std::array<std::string, 3> fields;
  std::size_t start = 0;
  for (std::size_t f = 0; f < 3; ++f) {
    const std::size_t comma = line.find(',', start);
    if ((f < 2) != (comma != std::string::npos)) return std::nullopt;
    fields[f] = trimmed(std::string_view(line).substr(start, comma - start), " ");
    if (fields[f].empty()) return std::nullopt;
    start = comma + 1;
  }
  return fields;
}

// Only the characters are checked here (hex digits, 'x' and spaces). Whether a field is a
// well-formed number is left to parseRegisterFile at the end of readRegisterFile.
bool isNumberField(const std::string& field) {
  return std::all_of(field.begin(), field.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == 'x' || c == ' ';
  });
}

// Letters, spaces and underscores, as in "Address,Data,Mask". A line of letters that are also hex
// digits, such as "a,b,c", passes this too.
bool isWordField(const std::string& field) {
  return std::all_of(field.begin(), field.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == ' ' || c == '_';
  });
}

// Reads in base 10 and in base 16 alike (a single digit).
bool baseFree(const std::string& field) {
  // "7" needs no base, while "10" means ten or sixteen depending on it.
  return field.size() == 1 && std::isdigit(static_cast<unsigned char>(field[0]));
}

// Register lines are "address,value,mask"; blank lines, '#' comments and a header line of words
// ("Address,Data,Mask") before the first register are allowed. A comment "# base: 16" (or 10,
// hex, hexadecimal, decimal) states the base of numbers written without 0x, as --hex and
// --decimal do; a file that needs one and has none is refused rather than read in a guessed
// base.
RegisterFile readRegisterFile(const std::string& path, std::optional<bool> commandLineHex) {
  namespace fs = std::filesystem;
  // With an error_code, is_directory reports false instead of throwing when the path can't be
  // checked, and the open below then reports the error.
  std::error_code fsError;
  if (fs::is_directory(path, fsError))
    throw ToolError(kUsage, fmt::format("--load: {} is a folder, not a register file", path));
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw ToolError(kUsage, fmt::format("--load: can't open {}: {}", path, std::strerror(errno)));
  }
  std::ostringstream content;
  content << file.rdbuf();
  // bad() flags a read error; reaching the end of the file is not one.
  if (file.bad()) throw ToolError(kUsage, fmt::format("--load: can't read {}", path));
  RegisterFile out;
  out.text = content.str();
  const auto refuse = [&](const std::string& why) {
    throw ToolError(kUsage, fmt::format("{}: {}", path, why));
  };
  // A NUL byte marks the content as something other than text.
  if (out.text.find('\0') != std::string::npos) {
    refuse("not a text file (a register file has lines of address,value,mask)");
  }

  std::optional<bool> fileHex;
  std::optional<unsigned long> needsBase;  // first line with a number that needs the base
  std::istringstream lines(out.text);
  std::string line;
  // number counts every physical line from 1, blank and comment lines included, so messages match
  // the file's own line numbers.
  for (unsigned long number = 1; std::getline(lines, line); ++number) {
    // A CRLF line ending leaves '\r' after getline; it is removed so such files read the same as
    // LF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string t = trimmed(line);
    if (t.empty()) continue;
    if (t.front() == '#') {
      const std::string comment = lower(trimmed(std::string_view(t).substr(1)));
      // After "base" must come ':', '=' or a space, so "# baseline" is an ordinary comment. "#
      // Base = HEX" is lowered to "base = hex"; its value becomes "hex" once the '=' and blanks
      // are dropped, and fileHex is set to true. A later base line replaces an earlier one.
      if (comment.rfind("base", 0) == 0 && comment.size() > 4 &&
          (comment[4] == ':' || comment[4] == '=' || comment[4] == ' ')) {
        std::string value = trimmed(std::string_view(comment).substr(4));
        if (!value.empty() && (value.front() == ':' || value.front() == '='))
          value = trimmed(std::string_view(value).substr(1));
        if (value == "16" || value == "hex" || value == "hexadecimal") {
          fileHex = true;
        } else if (value == "10" || value == "dec" || value == "decimal") {
          fileHex = false;
        } else {
          refuse(fmt::format("line {}: base '{}' is neither 10 nor 16", number, value));
        }
      }
      continue;
    }
    const auto fields = fieldsOf(line);
    // A line of three word fields is skipped as column names only while no register has been
    // counted; the same line after a register is refused below.
    if (fields && out.registers == 0 && std::all_of(fields->begin(), fields->end(), isWordField)) {
      continue;  // the column names
    }
    if (!fields || !std::all_of(fields->begin(), fields->end(), isNumberField)) {
      // The quoted line is cut to 40 characters plus "..." so a long line doesn't flood the
      // message.
      const std::string shown = line.size() > 40 ? line.substr(0, 40) + "..." : line;
      refuse(
          fmt::format("line {} is not a register line (address,value,mask): '{}'", number, shown));
    }
    for (const auto& f : *fields) {
      // needsBase keeps the first line with a field that neither starts with lowercase "0x" nor is
      // a single digit. "0x10,5,0xFF" needs no base; "16,0x05,0xFF" does.
      if (!needsBase && f.rfind("0x", 0) != 0 && !baseFree(f)) needsBase = number;
    }
    ++out.registers;
  }
  if (out.registers == 0) refuse("no register line (address,value,mask) in the file");
  // A base given on the command line and one stated in the file must agree. When only one is
  // given, that one is used.
  if (commandLineHex && fileHex && *commandLineHex != *fileHex) {
    refuse(fmt::format("the file states base {} but the command line says {}", *fileHex ? 16 : 10,
                       *commandLineHex ? "--hex" : "--decimal"));
  }
  const std::optional<bool> base = commandLineHex ? commandLineHex : fileHex;
  if (needsBase && !base) {
    refuse(fmt::format(
        "line {} has numbers without 0x: say whether they are hexadecimal or decimal (--hex, "
        "--decimal, or a line '# base: 16' or '# base: 10' in the file)",
        *needsBase));
  }
  // With no base given, every number is 0x-prefixed or a single digit (anything else was refused
  // above), and these read alike in either base, so false changes nothing.
  out.hexadecimal = base.value_or(false);
  // The library reads the same lines: its numbers and ranges are checked here too, and it must
  // find every register counted above.
  std::istringstream again(out.text);
  try {
    // The library must find as many registers as were counted here; a shortfall means it skipped
    // lines it could not read. Its own RegisterFileError becomes a usage error naming the file.
    if (si5338::parseRegisterFile(again, out.hexadecimal).size() != out.registers)
      refuse("some register lines can't be read (see the warnings above)");
  } catch (const si5338::RegisterFileError& e) {
    refuse(e.what());
  }
  return out;
}

// Hertz from "125MHz", "100 MHz", "1.5e8", "10kHz". Bare numbers are hertz.
double parseFrequency(const std::string& text) {
  // std::stod reads the leading number and reports how many characters it used. The rest, without
  // leading whitespace, must match a unit exactly and case-sensitively: "100 MHz" gives 1e8, while
  // "125mhz" is refused. A failed stod leaves used at 0, and infinities or NaN are refused too;
  // the range is checked later.
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  std::string unit = text.substr(used);
  while (!unit.empty() && std::isspace(static_cast<unsigned char>(unit.front()))) unit.erase(0, 1);
  const std::pair<const char*, double> units[] = {
      {"", 1.0}, {"Hz", 1.0}, {"kHz", 1e3}, {"MHz", 1e6}, {"GHz", 1e9}};
  if (used > 0 && std::isfinite(value)) {
    for (const auto& [name, factor] : units) {
      if (unit == name) return value * factor;
    }
  }
  throw ToolError(kUsage,
                  fmt::format("'{}' is not a frequency (e.g. 125MHz, 10kHz, 1.5GHz)", text));
}

// Picks the largest of GHz, MHz and kHz that the magnitude reaches and prints up to 10 significant
// digits: 125e6 gives "125 MHz" and 999.5 gives "999.5 Hz".
std::string formatFrequency(double hertz) {
  const double a = std::fabs(hertz);
  if (a >= 1e9) return fmt::format("{:.10g} GHz", hertz / 1e9);
  if (a >= 1e6) return fmt::format("{:.10g} MHz", hertz / 1e6);
  if (a >= 1e3) return fmt::format("{:.10g} kHz", hertz / 1e3);
  return fmt::format("{:.10g} Hz", hertz);
}

// The chip is named by the object's dynamic type; any other oscillator uses the module's own name.
const char* chipName(OscillatorModule& osc) {
  if (dynamic_cast<IIC_LMK61E2*>(&osc)) return "LMK61E2";
  if (dynamic_cast<IIC_SI5338*>(&osc)) return "SI5338";
  return osc.name();
}

// A device on the IIC bus shows its bus address as two hex digits; otherwise the module address is
// shown with hex32.
std::string busAddress(OscillatorModule& osc) {
  if (auto* dev = dynamic_cast<IIC2AXI::IICDevice*>(&osc))
    return fmt::format("0x{:02x}", dev->busAddress());
  return hex32(osc.address);
}

std::string rowName(const ModuleRow& row) {
  return row.name ? *row.name : fmt::format("type {}", hex32(row.node->typeID));
}

// i is the number that `tdc clock N` takes, so every row is listed in order. JSON output is
// gathered into one array and printed at the end.
void list(const GlobalOptions& options, const std::vector<ModuleRow>& oscillators) {
  nlohmann::json out = nlohmann::json::array();
  if (!options.json) {
    std::cout << fmt::format("{:>3}  {:<8} {:<8} {:>18}  {}\n", "#", "CHIP", "ADDRESS", "FREQUENCY",
                             "RANGE");
  }
  for (std::size_t i = 0; i < oscillators.size(); ++i) {
    auto* loaded = dynamic_cast<OscillatorModule*>(oscillators[i].module);
    if (loaded == nullptr) {
      // Listed with its number, so that the numbers of the others stay what they are.
      const std::string address = fmt::format("0x{:02x}", oscillators[i].node->address);
      const std::string why = Session::loadError(oscillators[i]);
      if (options.json) {
        out.push_back({{"oscillator", i},
                       {"chip", rowName(oscillators[i])},
                       {"address", address},
                       {"error", why}});
      } else {
        std::cout << fmt::format("{:>3}  {:<8} {:<8} failed to load: {}\n", i,
                                 rowName(oscillators[i]), address, why);
      }
      continue;
    }
    OscillatorModule& osc = *loaded;
    std::optional<double> frequency;
    // An SI5338's frequency is not read: the text shows "register file" and the JSON shows null.
    if (!dynamic_cast<IIC_SI5338*>(&osc)) frequency = osc.getFrequency();
    const auto [low, high] = osc.range();
    if (options.json) {
      out.push_back({{"oscillator", i},
                     {"chip", chipName(osc)},
                     {"address", busAddress(osc)},
                     {"frequency_hz", frequency ? nlohmann::json(*frequency) : nullptr},
                     {"min_hz", low},
                     {"max_hz", high}});
      continue;
    }
    std::cout << fmt::format("{:>3}  {:<8} {:<8} {:>18}  {} - {}\n", i, chipName(osc),
                             busAddress(osc),
                             frequency ? formatFrequency(*frequency) : "register file",
                             formatFrequency(low), formatFrequency(high));
  }
  if (options.json) printJson(out);
}

// Checks option combinations and reads any register file before opening the session. With no
// number it lists the oscillators. Otherwise it checks that the chosen chip takes each request and
// asks before storing, then sets the frequency, loads the file and stores, in that order. Text and
// JSON are gathered and printed only at the end.
void run(const GlobalOptions& options, const ClockArgs& args) {
  // change is false for a bare `tdc clock N`, which only reads the frequency.
  const bool change = !args.frequency.empty() || !args.load.empty() || args.store;
  if (change && !args.oscillator) {
    throw ToolError(kUsage,
                    "name the oscillator to change (tdc clock N ...; tdc clock lists them)");
  }
  if (!args.frequency.empty() && !args.load.empty())
    throw ToolError(kUsage, "give a frequency or --load, not both");
  std::optional<double> hertz;
  if (!args.frequency.empty()) hertz = parseFrequency(args.frequency);
  if (args.hexadecimal && args.decimal)
    throw ToolError(kUsage, "--hex and --decimal exclude each other");
  if ((args.hexadecimal || args.decimal) && args.load.empty())
    throw ToolError(kUsage, "--hex and --decimal go with --load");
  if (args.yes && !args.store) throw ToolError(kUsage, "--yes goes with --store");
  // The file is read and checked before the instrument is opened.
  std::optional<RegisterFile> registerFile;
  if (!args.load.empty()) {
    std::optional<bool> base;
    if (args.hexadecimal) base = true;
    if (args.decimal) base = false;
    registerFile = readRegisterFile(args.load, base);
  }

  Session session(options);
  const auto oscillators =
      session.familyRows<OscillatorModule>({IIC_LMK61E2::TID, IIC_SI5338::TID});
  if (!args.oscillator) {
    list(options, oscillators);
    return;
  }
  // The number must be an index into the rows that `tdc clock` lists, from 0 to one less than
  // their count.
  if (*args.oscillator >= oscillators.size()) {
    throw ToolError(kUsage, fmt::format("oscillator {} does not exist (the instrument has {})",
                                        *args.oscillator, oscillators.size()));
  }
  const ModuleRow& row = oscillators[*args.oscillator];
  auto* loaded = dynamic_cast<OscillatorModule*>(row.module);
  // A module that failed to load is reported with kFailure, unlike the option errors above.
  if (loaded == nullptr) {
    throw ToolError(
        kFailure, fmt::format("oscillator {} ({} at 0x{:02x}) failed to load: {}", *args.oscillator,
                              rowName(row), row.node->address, Session::loadError(row)));
  }
  OscillatorModule& osc = *loaded;
  auto* lmk = dynamic_cast<IIC_LMK61E2*>(&osc);
  auto* si = dynamic_cast<IIC_SI5338*>(&osc);
  const std::string what =
      fmt::format("Oscillator {} ({} at {})", *args.oscillator, chipName(osc), busAddress(osc));
  nlohmann::json out{
      {"oscillator", *args.oscillator}, {"chip", chipName(osc)}, {"address", busAddress(osc)}};
  std::string text;

  // Everything is checked before the chip is changed, and storing asks first: the EEPROM holds
  // the clock the instrument starts with.
  if (hertz) {
    if (si) {
      throw ToolError(kUsage, "the SI5338 is configured from a register file: use --load FILE.csv");
    }
    if (!osc.inRange(*hertz)) {
      const auto [low, high] = osc.range();
      throw ToolError(kUsage,
                      fmt::format("{} is outside the range of the {} ({} - {})", args.frequency,
                                  chipName(osc), formatFrequency(low), formatFrequency(high)));
    }
  }
  if (!args.load.empty() && !si) {
    throw ToolError(kUsage, "--load: only an SI5338 takes a register file");
  }
  if (args.store) {
    if (!lmk) throw ToolError(kUsage, "--store: only an LMK61E2 has an EEPROM to store to");
    // When a frequency is also requested, the prompt shows it, since the store runs after
    // setFrequency; otherwise it shows the current frequency.
    const std::string settings =
        hertz ? formatFrequency(*hertz) + " requested" : formatFrequency(osc.getFrequency());
    confirmOrRefuse(args.yes,
                    fmt::format("storing the settings of oscillator {} ({} at {}, {}) in its "
                                "EEPROM (the clock the instrument starts with)",
                                *args.oscillator, chipName(osc), busAddress(osc), settings),
                    fmt::format("{}: {}\nStore these settings in its EEPROM, the clock the "
                                "instrument starts with? [y/N] ",
                                what, settings),
                    "the oscillator");
  }

  if (hertz) {
    // setFrequency returns the frequency it reached, which can differ from the request, and the
    // chip is read again afterwards; all three are reported.
    const double reached = osc.setFrequency(*hertz);
    const double readBack = osc.getFrequency();
    out["requested_hz"] = *hertz;
    out["set_hz"] = reached;
    out["frequency_hz"] = readBack;
    text +=
        fmt::format("{}: requested {}, set to {}, reads back {}\n", what, formatFrequency(*hertz),
                    formatFrequency(reached), formatFrequency(readBack));
    if (lmk) {
      // The LMK61E2's divider registers go into the JSON only.
      out["multiplier"] = lmk->readRegister(IIC_LMK61E2::PLL_NDIV);
      out["output_divider"] = lmk->readRegister(IIC_LMK61E2::OUTDIV);
    }
  }
  if (!args.load.empty()) {
    std::istringstream file(registerFile->text);
    try {
      // si is not null here, because --load on any other chip was refused above. The text read and
      // checked earlier is parsed again from memory.
      si->loadFromCSV(file, registerFile->hexadecimal);
    } catch (const si5338::RegisterFileError& e) {
      throw ToolError(kUsage, fmt::format("{}: {}", args.load, e.what()));
    }
    out["loaded"] = args.load;
    out["registers"] = registerFile->registers;
    text += fmt::format(
        "{}: loaded {} ({} register{}); the PLL is locked and the outputs are enabled\n", what,
        args.load, registerFile->registers, registerFile->registers == 1 ? "" : "s");
  }
  if (args.store) {
    // lmk is not null, because --store on any other chip was refused above. The program count goes
    // into both outputs.
    const std::uint32_t count = lmk->write2EEPROM();
    out["eeprom_program_count"] = count;
    text += fmt::format("{}: settings stored in the EEPROM (program count {})\n", what, count);
  }
  if (!change) {
    // An SI5338 has no frequency to read, so the bare form is refused for it.
    if (si) throw ToolError(kUsage, "the SI5338's frequency is set by its register file");
    const double f = osc.getFrequency();
    out["frequency_hz"] = f;
    text += fmt::format("{}: {}\n", what, formatFrequency(f));
  }
  if (options.json) {
    printJson(out);
  } else {
    std::cout << text;
  }
}

}  // namespace

// The parsed values live in a shared ClockArgs held by the callback, and options is captured by
// reference and must outlive the parse. Both positionals are optional, so `tdc clock` alone lists.
void addClockCommand(CLI::App& app, GlobalOptions& options) {
  auto args = std::make_shared<ClockArgs>();
  auto* cmd = app.add_subcommand("clock", "List the oscillators, or set, load or store one");
  cmd->add_option("oscillator", args->oscillator, "Oscillator number (as listed)");
  cmd->add_option("frequency", args->frequency, "New frequency (e.g. 125MHz)");
  cmd->add_option("--load", args->load, "Register file (CSV: address,value,mask) for an SI5338");
  cmd->add_flag("--hex", args->hexadecimal,
                "Register file numbers without 0x are hexadecimal (or say so in the file: a "
                "line '# base: 16')");
  cmd->add_flag("--decimal", args->decimal,
                "Register file numbers without 0x are decimal ('# base: 10' in the file)");
  cmd->add_flag(
      "--store", args->store,
      "Store the LMK61E2's settings in its EEPROM (the clock the instrument starts with)");
  cmd->add_flag("--yes", args->yes, "Store without asking (needed without a terminal)");
  cmd->callback([&options, args] { run(options, *args); });
}

}  // namespace tdctool
