/*
 * Turns an SI5338 register file into Register lines, one per input line, in file order.
 * splitFields cuts a line into three comma-separated fields, convert trims each field and reads it
 * as a number, and kLimits bounds each field. A line that does not split is logged and skipped. A
 * line that splits but has a field that does not convert or is out of range throws
 * RegisterFileError, so the caller gets no partial list.
 */
#include "modules/iic/si5338registerfile.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "vizerologger.h"

namespace si5338 {
namespace {

// 'x' is accepted anywhere here, but convert accepts it only in a leading "0x". So "1x2,0,0"
// splits, then fails to convert and throws, rather than being skipped.
bool isFieldChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
         c == ' ';
}

// The line as three non-empty fields of the allowed characters, or nothing.
std::optional<std::array<std::string_view, 3>> splitFields(std::string_view line) {
  std::array<std::string_view, 3> fields;
  std::size_t start = 0;
  // An empty field ("1,,2") or any other character (';', 'X', a tab) ends the split with nullopt,
  // so such lines count as non-register lines and are skipped.
  for (std::size_t f = 0; f < 3; ++f) {
    std::size_t end = start;
    while (end < line.size() && isFieldChar(line[end])) ++end;
    if (end == start) return std::nullopt;
    fields[f] = line.substr(start, end - start);
    if (f < 2) {
      if (end >= line.size() || line[end] != ',') return std::nullopt;
      start = end + 1;
    } else if (end != line.size()) {
      return std::nullopt;
    }
  }
  return fields;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number of the field, or an explanation of why there is none.
struct Number {
  std::uint32_t value = 0;
  const char* error = nullptr;
};

Number convert(std::string_view field, bool hexadecimal) {
  while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
  while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
  int base = hexadecimal ? 16 : 10;
  // Only a lowercase "0x" prefix is recognised; an uppercase 'X' already fails splitFields.
  if (field.size() >= 2 && field[0] == '0' && field[1] == 'x') {
    base = 16;
    field.remove_prefix(2);
  }
  // A field of only blanks, or a bare "0x", is an error rather than zero.
  if (field.empty()) return {0, "empty number"};
  Number n;
  for (const char c : field) {
    const int d = digitValue(c);
    // In base 10, "1A" fails at 'A' (10 ≥ 10). An inner blank, as in "1 2", gives -1 and fails
    // too.
    if (d < 0 || d >= base) {
      return {0, base == 16 ? "not a hexadecimal number" : "not a decimal number"};
    }
    // Anything above 0xFFFF is out of every range; stop growing before it could overflow.
    n.value = std::min<std::uint32_t>(
        n.value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d), 0x10000);
  }
  return n;
}

std::string rangeText(std::uint32_t value) {
  // Saturated values equal 0x10000, which is why they print as text rather than as a number.
  return value >= 0x10000 ? std::string("above 0xFFFF") : fmt::format("0x{:X}", value);
}

}  // namespace

RegisterFileError::RegisterFileError(unsigned long line, const std::string& reason)
    : std::invalid_argument(fmt::format("Error parsing line {:d}: {:s}", line, reason)),
      line(line) {}

std::vector<Register> parseRegisterFile(std::istream& in, bool hexadecimal) {
  static constexpr std::array<const char*, 3> kNames = {"address", "value", "mask"};
  static constexpr std::array<std::uint32_t, 3> kLimits = {kLastRegister, 0xFF, 0xFF};
  std::vector<Register> registers;
  std::string line;
  // The counter advances for skipped lines too, so error messages give the line's real position in
  // the file.
  for (unsigned long number = 1; std::getline(in, line); ++number) {
    // '\r' is not a field character; without this, every line of a CRLF file would fail to split
    // and be skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto fields = splitFields(line);
    if (!fields) {
      VZ_LOG_WARN("Skipping malformed line {:d}", number);
      continue;
    }
    std::array<std::uint32_t, 3> values{};
    for (std::size_t f = 0; f < 3; ++f) {
      const Number n = convert((*fields)[f], hexadecimal);
      std::string reason;
      if (n.error) {
        reason = fmt::format("{:s}: {:s} '{:s}'", kNames[f], n.error, (*fields)[f]);
      } else if (n.value > kLimits[f]) {
        reason = fmt::format("{:s} {:s} out of range (0 - {:d})", kNames[f], rangeText(n.value),
                             kLimits[f]);
      }
      if (!reason.empty()) {
        VZ_LOG_ERROR("Error parsing line {:d}", number);
        throw RegisterFileError(number, reason);
      }
      values[f] = n.value;
    }
    // After the range checks, the address fits in 16 bits and the value and mask fit in 8, so the
    // casts cannot truncate.
    registers.push_back(Register{static_cast<std::uint16_t>(values[0]),
                                 static_cast<std::uint8_t>(values[1]),
                                 static_cast<std::uint8_t>(values[2])});
  }
  return registers;
}

}  // namespace si5338
