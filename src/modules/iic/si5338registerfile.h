// Register files of the SI5338 clock generator: one register per line, "address,value,mask".
//
// Each field holds hexadecimal digits, 'x' and blanks. A field written "0x1D" is hexadecimal;
// a field without the prefix is hexadecimal or decimal as the caller says. Lines that are not
// three such fields (headers, comments, blank lines) are skipped with a warning. A line of
// three fields whose numbers do not convert or lie outside the chip's ranges (address 0-511,
// value and mask 0-255) makes the whole file invalid: nothing of it should reach the chip.
#pragma once

#include "tdcexport.h"

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <vector>

namespace si5338 {

// One register line: the bits of `mask` in register `address` become those of `value`.
struct TDC_API Register {
  std::uint16_t address = 0;  // 0-511; 256-511 lie on page 1
  std::uint8_t value = 0;     // the new bits
  std::uint8_t mask = 0;      // the bits to change; 0 changes nothing
  // Same address, value and mask.
  bool operator==(const Register&) const = default;
};

// Highest register address of the chip (two pages of 256).
constexpr std::uint16_t kLastRegister = 511;

// A line that matches the register pattern but cannot be used. what() names the line:
// "Error parsing line 12: value 0x1FF out of range (0 - 255)".
class TDC_API RegisterFileError : public std::invalid_argument {
 public:
  // what() is "Error parsing line {line}: {reason}".
  RegisterFileError(unsigned long line, const std::string& reason);
  unsigned long line;  // 1 for the file's first line
};

// Reads every register line in file order. `hexadecimal`: fields without the 0x prefix are
// hexadecimal (true) or decimal (false). Throws RegisterFileError; a trailing carriage return
// (files written on Windows) is ignored.
TDC_API std::vector<Register> parseRegisterFile(std::istream& in, bool hexadecimal);

}  // namespace si5338
