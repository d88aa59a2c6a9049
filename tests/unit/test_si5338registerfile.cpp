// Register files of the SI5338: which lines become registers, which are skipped, which make
// the file invalid (with their line number).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "../support/logcapture.h"
#include "modules/iic/si5338registerfile.h"

using si5338::Register;

namespace {

// hexadecimal sets the base for fields without a 0x prefix.
std::vector<Register> parse(const std::string& text, bool hexadecimal) {
  std::istringstream in(text);
  return si5338::parseRegisterFile(in, hexadecimal);
}

// Shows a comment line, the header, an empty line and CRLF endings being skipped, spaces around
// fields trimmed, 0x fields read as hex even in decimal mode, and a zero mask kept as a register.
TEST(Si5338RegisterFile, ReadsRegisterLinesInFileOrderAndSkipsTheRest) {
  const std::string file =
      "# Register map exported for a 100 MHz output\r\n"
      "Address,Data,Mask\r\n"
      "6,0x08,0x1D\r\n"
      "\r\n"
      " 230 , 0x10 , 0x10 \r\n"
      "300,0xff,0x00\r\n"
      "511,255,255\r\n";
  EXPECT_EQ(parse(file, false),
            (std::vector<Register>{
                {6, 0x08, 0x1D}, {230, 0x10, 0x10}, {300, 0xFF, 0x00}, {511, 255, 255}}));
}

TEST(Si5338RegisterFile, SkippedLinesAreNamedInAWarning) {
  tdc_test::LogCapture log;
  EXPECT_EQ(parse("6,8,29\nAddress,Data,Mask\n", false).size(), 1u);
  EXPECT_THAT(log.warnings(), ::testing::ElementsAre("Skipping malformed line 2"));
}

// In hex mode "30" is 0x30 and a 0x prefix is still accepted; in decimal mode a leading zero does
// not make "08" octal.
TEST(Si5338RegisterFile, FieldsWithoutPrefixFollowTheCallersBase) {
  EXPECT_EQ(parse("30,1D,FF\n", true), (std::vector<Register>{{0x30, 0x1D, 0xFF}}));
  EXPECT_EQ(parse("0x1FF,0x0,08\n", true), (std::vector<Register>{{0x1FF, 0, 8}}));
  EXPECT_EQ(parse("30,08,255\n", false), (std::vector<Register>{{30, 8, 255}}));
}

TEST(Si5338RegisterFile, UnusableNumbersRefuseTheFileWithTheLineNumber) {
  const struct {
    std::string line;
    bool hexadecimal;
    std::string message;
  } cases[] = {
      {"512,0,255", false, "Error parsing line 2: address 0x200 out of range (0 - 511)"},
      {"0x200,0,0xFF", false, "Error parsing line 2: address 0x200 out of range (0 - 511)"},
      {"6,0x100,0xFF", false, "Error parsing line 2: value 0x100 out of range (0 - 255)"},
      {"6,0,0x1FF", false, "Error parsing line 2: mask 0x1FF out of range (0 - 255)"},
      {"6,1D,255", false, "Error parsing line 2: value: not a decimal number '1D'"},
      {"6,0xx1,255", false, "Error parsing line 2: value: not a hexadecimal number '0xx1'"},
      {"6,0x,255", true, "Error parsing line 2: value: empty number '0x'"},
      {"6,  ,255", false, "Error parsing line 2: value: empty number '  '"},
      {"6,1 2,255", false, "Error parsing line 2: value: not a decimal number '1 2'"},
      {"FFFFFFFFFFFFFFFFFFFFFFFF,0,0", true,
       "Error parsing line 2: address above 0xFFFF out of range (0 - 511)"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps one line's logged error out of the next case's check.
    tdc_test::LogCapture log;
    try {
      parse("6,0,0xFF\n" + c.line + "\n7,0,0xFF\n", c.hexadecimal);
      ADD_FAILURE() << c.line << ": accepted";
    } catch (const si5338::RegisterFileError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.line, 2u);
      EXPECT_THAT(log.errors(), ::testing::ElementsAre("Error parsing line 2")) << c.line;
    }
  }
}

TEST(Si5338RegisterFile, AnEmptyFileHasNoRegisters) {
  // Empty input yields no registers and no error.
  EXPECT_TRUE(parse("", false).empty());
}

}  // namespace
