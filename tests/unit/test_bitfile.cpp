// Bitstream files: the bitfile header parser and the format detection of the updaters.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "../support/bitfile.h"
#include "../support/logcapture.h"
#include "modules/bitstreamupdatermodule.h"

using namespace tdc_test;

namespace {

// Reaches the protected format detection.
struct Detect : BitstreamUpdaterModule {
  using BitstreamUpdaterModule::parseAndSeek;
};

// Copies the bytes into a string-backed stream so that the parser can seek and report `tellg` as
// it would on a file. The stream is returned by value, so each test gets its own read position.
std::istringstream streamOf(const Bytes& bytes) {
  return std::istringstream(std::string(bytes.begin(), bytes.end()));
}

// A 40-byte payload that the cases share. The expected `dataLength` is its size, and the expected
// data start is the file size minus that size.
const Bytes kData = patternData(40);

// A well-formed file built by `makeBitfile` must yield each header field, and parsing must not
// move the stream.
TEST(Bitfile, HeaderFieldsAreParsed) {
  const Bytes file = makeBitfile(kData);
  auto in = streamOf(file);
  const auto header = BitstreamUpdaterModule::parseHeader(in);
  EXPECT_EQ(header.designInfo,
            (std::map<std::string, std::string>{
                {"Name", "tdc_top"}, {"UserID", "0XFFFFFFFF"}, {"Version", "2024.1"}}));
  EXPECT_EQ(header.partName, "7a100tfgg484");
  EXPECT_EQ(header.dataLength, kData.size());
  // The payload is the last bytes of the built file. With `kData` at 40 bytes, the data start is
  // the file size minus 40, and everything before that is header.
  EXPECT_EQ(header.dataStart, static_cast<std::streamoff>(file.size() - kData.size()));
  // The expected build time is built as local time through `mktime`: `tm_year` counts from 1900
  // and `tm_mon` from zero. Setting `tm_isdst` to -1 lets `mktime` choose daylight saving, so the
  // parser must read the header's date and time as local time too.
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 31;
  tm.tm_hour = 17;
  tm.tm_min = 48;
  tm.tm_sec = 37;
  tm.tm_isdst = -1;
  EXPECT_EQ(header.buildTime, std::chrono::system_clock::from_time_t(std::mktime(&tm)));
  // The parser leaves the stream where it found it.
  EXPECT_EQ(in.tellg(), 0);
}

// One malformed input. `what` labels the case in `SCOPED_TRACE`, and `message` is the exact text
// that both the throwing parser and `checkFile` must report.
struct BadHeader {
  const char* what;
  Bytes file;
  const char* message;
};

// Malformed headers: every one is refused with a clear message and never read past its end.
const BadHeader kBadHeaders[] = {
    {"not a bitfile", patternData(64), "Invalid bitfile header"},
    {"short prefix", Bytes(bitfilePrefix().begin(), bitfilePrefix().begin() + 7),
     "Invalid bitfile header"},
    {"unknown key", concat({bitfilePrefix(), bitfileField('x', "what"), bitfileData(kData)}),
     "Unknown bitfile field"},
    {"field of length 0", concat({bitfilePrefix(), Bytes{'a', 0, 0}, bitfileData(kData)}),
     "Empty bitfile field"},
    {"no terminator",
     concat({bitfilePrefix(), Bytes{'b', 0, 3, 'a', 'b', 'c'}, bitfileData(kData)}),
     "Invalid bitfile field terminator"},
    {"length beyond the file", concat({bitfilePrefix(), Bytes{'a', 0x01, 0x00, 'x', 'y', 0}}),
     "Unexpected EOF"},
    {"ends after a key", concat({bitfilePrefix(), bitfileField('b', "part"), Bytes{'c'}}),
     "Unexpected EOF"},
    {"ends inside the data length", concat({bitfilePrefix(), Bytes{'e', 0, 0}}), "Unexpected EOF"},
    {"ends after the prefix", bitfilePrefix(), "Unexpected EOF"},
    {"data shorter than its length",
     [] {
       // A valid file with its last byte dropped. The declared data length is then one more than
       // the bytes that follow the header.
       Bytes f = makeBitfile(kData);
       f.pop_back();
       return f;
     }(),
     "Bitfile data length exceeds the file"},
};

// Each case must throw `std::invalid_argument` with exactly its listed message. A case that parses
// adds a failure but the loop goes on, and an exception of any other type escapes and fails the
// whole test.
TEST(Bitfile, MalformedHeadersAreRefused) {
  for (const auto& c : kBadHeaders) {
    SCOPED_TRACE(c.what);
    auto in = streamOf(c.file);
    try {
      BitstreamUpdaterModule::parseHeader(in);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A header that starts with the bitfile prefix and then fails is damaged: neither a bitfile nor
// raw data. Anything else without the prefix is raw; the stream stays where it was.
TEST(Bitfile, CheckFileTellsDamagedHeadersFromRawData) {
  // The same table goes through `checkFile`, which reports instead of throwing. Only "Invalid
  // bitfile header" counts as not damaged; in the table it comes from inputs that lack the full
  // prefix (64 pattern bytes, or just 7 prefix bytes). Every later failure counts as damage, and
  // the stream is left at 0 in each case.
  for (const auto& c : kBadHeaders) {
    SCOPED_TRACE(c.what);
    auto in = streamOf(c.file);
    const auto found = BitstreamUpdaterModule::checkFile(in);
    EXPECT_FALSE(found.header);
    EXPECT_EQ(found.reason, c.message);
    EXPECT_EQ(found.damaged, std::string(c.message) != "Invalid bitfile header");
    EXPECT_EQ(in.tellg(), 0);
  }
  // A correct prefix followed by a date in the wrong shape. This is the `runtime_error` path,
  // which `checkFile` must also turn into a damaged result with the datetime message.
  Bytes badDate = concat({bitfilePrefix(), bitfileField('c', "31.05.2024"),
                          bitfileField('d', "17:48:37"), bitfileData(kData)});
  auto in = streamOf(badDate);
  const auto found = BitstreamUpdaterModule::checkFile(in);
  EXPECT_TRUE(found.damaged);
  EXPECT_EQ(found.reason, "Error while parsing datetime of bitfile");
  // The control case: a good file gives a header with the payload length and is not marked
  // damaged.
  auto good = streamOf(makeBitfile(kData));
  const auto ok = BitstreamUpdaterModule::checkFile(good);
  ASSERT_TRUE(ok.header);
  EXPECT_FALSE(ok.damaged);
  EXPECT_EQ(ok.header->dataLength, kData.size());
}

// A date in the wrong layout and a date beyond what `system_clock` can hold must both throw
// `std::runtime_error`, not `std::invalid_argument`.
TEST(Bitfile, UnreadableDateIsARuntimeError) {
  // A date the system clock can't hold (it counts nanoseconds up to 2262) is unreadable too.
  for (const char* date : {"31.05.2024", "4048/05/31"}) {
    SCOPED_TRACE(date);
    const Bytes file = concat({bitfilePrefix(), bitfileField('c', date),
                               bitfileField('d', "17:48:37"), bitfileData(kData)});
    auto in = streamOf(file);
    try {
      BitstreamUpdaterModule::parseHeader(in);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Error while parsing datetime of bitfile");
    }
    // Not a format question: AUTO does not take such a file as raw data either.
    in.seekg(0);
    // The stream is rewound first so that detection starts at the header again. With AUTO, the
    // date error escapes as `runtime_error` instead of falling back to BIN.
    EXPECT_THROW(Detect::parseAndSeek(in, BitstreamUpdaterModule::AUTO), std::runtime_error);
  }
}

// Checks the format reported for each requested one and where the stream is left. BIT and AUTO on
// a bitfile skip to the payload. BIN keeps position 0, so the header is treated as image data.
// AUTO falls back to BIN, with a warning, on raw data and on an unknown field.
TEST(Bitfile, FormatDetectionPositionsTheStream) {
  struct Case {
    const char* what;
    Bytes file;
    BitstreamUpdaterModule::fileFormat asked;
    BitstreamUpdaterModule::fileFormat found;
    std::streamoff position;  // after detection
    bool warns;
  };
  const Bytes bitfile = makeBitfile(kData);
  const auto dataStart = static_cast<std::streamoff>(bitfile.size() - kData.size());
  // The unknown key 'x' makes `parseHeader` throw "Unknown bitfile field", yet AUTO must still
  // take this file as BIN. This differs from the datetime error above, which escapes.
  const Bytes unknownKey = concat({bitfilePrefix(), bitfileField('x', "x"), bitfileData(kData)});
  const Case cases[] = {
      {"BIT", bitfile, BitstreamUpdaterModule::BIT, BitstreamUpdaterModule::BIT, dataStart, false},
      {"AUTO on a bitfile", bitfile, BitstreamUpdaterModule::AUTO, BitstreamUpdaterModule::BIT,
       dataStart, false},
      {"BIN keeps the header", bitfile, BitstreamUpdaterModule::BIN, BitstreamUpdaterModule::BIN, 0,
       false},
      {"AUTO on raw data", kData, BitstreamUpdaterModule::AUTO, BitstreamUpdaterModule::BIN, 0,
       true},
      {"AUTO on an unknown field", unknownKey, BitstreamUpdaterModule::AUTO,
       BitstreamUpdaterModule::BIN, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = streamOf(c.file);
    // The capture is made inside the loop, so each case sees only its own warnings.
    LogCapture log;
    EXPECT_EQ(Detect::parseAndSeek(in, c.asked), c.found);
    EXPECT_EQ(in.tellg(), c.position);
    const auto warnings = log.warnings();
    if (c.warns) {
      ASSERT_FALSE(warnings.empty());
      EXPECT_EQ(warnings[0],
                "Autodetected BIN format. BIN format is unsafe and AUTO to BIN detection may be "
                "deprecated in future.");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// The header starts 3 bytes into the stream. Parsing from the current position and then seeking to
// the payload must leave exactly `kData` to read.
TEST(Bitfile, HeaderIsReadFromTheCurrentPosition) {
  const Bytes file = concat({Bytes{1, 2, 3}, makeBitfile(kData)});
  auto in = streamOf(file);
  in.seekg(3);
  EXPECT_EQ(Detect::parseAndSeek(in, BitstreamUpdaterModule::BIT), BitstreamUpdaterModule::BIT);
  // `istreambuf_iterator` reads from the current position to the end of the stream, so the leading
  // bytes and the header are not included.
  Bytes rest(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(rest, kData);
}

TEST(Bitfile, BitErrorsPropagateAndUnknownFormatsAreRefused) {
  auto raw = streamOf(kData);
  // Asking for BIT on raw data lets the header error escape as `invalid_argument`; only AUTO falls
  // back.
  EXPECT_THROW(Detect::parseAndSeek(raw, BitstreamUpdaterModule::BIT), std::invalid_argument);
  try {
    // 7 is outside the listed formats and must be refused with "Unknown format". The stream is
    // reused after the failed BIT parse above.
    Detect::parseAndSeek(raw, static_cast<BitstreamUpdaterModule::fileFormat>(7));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown format");
  }
}

// The fuzz target's corpus starts from the file these tests build.
TEST(Bitfile, FuzzSeedIsTheSampleBitfile) {
  // The seed path comes from the `TDC_BITFILE_SEED` macro. The file is opened in binary mode so
  // the byte comparison is exact, and a missing file fails the test with its path.
  std::ifstream seed(TDC_BITFILE_SEED, std::ios::binary);
  ASSERT_TRUE(seed) << TDC_BITFILE_SEED;
  const Bytes bytes(std::istreambuf_iterator<char>(seed), {});
  // The seed on disk must match `sampleBitfile()` byte for byte.
  EXPECT_EQ(bytes, sampleBitfile());
}

}  // namespace
