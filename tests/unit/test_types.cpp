// Version records, tree nodes and the texts of the library's exceptions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "../support/logcapture.h"
#include "modules/tdcsoftwaremodule.h"
#include "tdcerrors.h"
#include "tdctypes.h"

using Version = TDCSoftwareModule::Version;
using Node = TDCSoftwareModule::Node;

// The word splits as major in bits 31..24, minor in bits 23..12 and patch in bits 11..0:
// 0x0300300C gives 0x03, 0x003 and 0x00C, that is 3, 3 and 12. The all-ones word then shows the
// widest value of each field: 255, 4095 and 4095.
TEST(Version, SplitsTheFirmwareWord) {
  const Version v = Version::fromWord(0x0300300C);
  EXPECT_EQ(v.major, 3);
  EXPECT_EQ(v.minor, 3);
  EXPECT_EQ(v.patch, 12);
  EXPECT_EQ(v.str(), "v3.3.12");

  const Version top = Version::fromWord(0xFFFFFFFF);
  EXPECT_EQ(top.major, 255);
  EXPECT_EQ(top.minor, 4095);
  EXPECT_EQ(top.patch, 4095);
}

// Comparison goes field by field: major first, then minor, then patch. So d {3,0,4095} is below c
// {3,1,0}, because a larger patch never outweighs a larger minor.
TEST(Version, OrdersLexicographically) {
  const Version a{2, 9, 9}, b{3, 0, 0}, c{3, 1, 0}, d{3, 0, 4095};
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(c > d);
  EXPECT_TRUE(b <= b && b >= b && b == b);
  EXPECT_FALSE(b < b || b > b || b != b);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(d <= c && c >= d);
}

// The second constructor argument is a raw version word split like fromWord: 0x03002001 gives
// major 0x03, minor 0x002 and patch 0x001. Metadata and children start empty.
TEST(Node, ConstructorSplitsVersion) {
  const Node n(0xF09F94A7, 0x03002001, 0x1000, 64);
  EXPECT_EQ(n.typeID, 0xF09F94A7u);
  EXPECT_EQ(n.version, (Version{3, 2, 1}));
  EXPECT_EQ(n.address, 0x1000u);
  EXPECT_EQ(n.size, 64u);
  EXPECT_TRUE(n.metadata.empty());
  EXPECT_TRUE(n.children.empty());
}

// Children are held by shared_ptr, so a copy points at the same child nodes, while the metadata
// vector is copied and can change on its own.
TEST(Node, CopyIsDeepForMetadataAndSharesChildren) {
  Node n(1, 0, 0, 0);
  n.metadata = {1, 2};
  n.children.push_back(std::make_shared<Node>(2, 0, 4, 0));
  Node copy(n);
  copy.metadata[0] = 9;
  EXPECT_EQ(n.metadata[0], 1u);
  EXPECT_EQ(copy.children[0].get(), n.children[0].get());
}

// An index past the metadata throws std::out_of_range and logs exactly one error. The error gives
// the module address as eight hex digits and the failed index.
TEST(Node, MissingMetadataThrowsAndLogsOnce) {
  tdc_test::LogCapture log;
  Node n(1, 0, 0x400, 0);
  n.metadata = {5, 6};
  EXPECT_EQ(n.getMetadata(1), 6u);
  try {
    n.getMetadata(2);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid vector subscript");
  }
  EXPECT_EQ(log.errors(),
            std::vector<std::string>{"Not enough metadata for module at 0x00000400, failed access "
                                     "to metadata with index 2"});
}

// Each metadata word yields four characters, most significant byte first: 0x41424344 is "ABCD". A
// length of 6 continues into the next word and takes its top two bytes, "EF". A length of 8 keeps
// the two zero bytes as characters rather than stopping at them.
TEST(Node, MetadataStringTakesMostSignificantByteFirst) {
  Node n(1, 0, 0x10, 0);
  n.metadata = {0x41424344, 0x45460000};
  EXPECT_EQ(n.getMetadataString(0, 6), "ABCDEF");
  EXPECT_EQ(n.getMetadataString(0, 8), std::string("ABCDEF\0\0", 8));
  EXPECT_EQ(n.getMetadataString(1, 2), "EF");
  EXPECT_EQ(n.getMetadataString(0, 0), "");
}

// Five characters need word index 1, which is absent. The test expects two logged errors in this
// order: index 1 first, then index 0.
TEST(Node, MetadataStringPastTheEndLogsTwice) {
  tdc_test::LogCapture log;
  Node n(1, 0, 0x10, 0);
  n.metadata = {0x41424344};
  EXPECT_THROW(n.getMetadataString(0, 5), std::out_of_range);
  const auto errors = log.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0],
            "Not enough metadata for module at 0x00000010, failed access to metadata with index 1");
  EXPECT_EQ(errors[1],
            "Not enough metadata for module at 0x00000010, failed access to metadata with index 0");
  // A huge length fails the same way instead of reserving gigabytes.
  EXPECT_THROW(n.getMetadataString(0, 0xFFFFFFFFul), std::out_of_range);
}

// The name becomes the suffix of the test name through the generator passed to
// INSTANTIATE_TEST_SUITE_P. Text is produced by calling what, so each exception is built only when
// its case runs.
struct ExceptionText {
  const char* name;
  std::function<std::string()> what;
  std::string expected;
};

class ExceptionTexts : public ::testing::TestWithParam<ExceptionText> {};

TEST_P(ExceptionTexts, Match) {
  EXPECT_EQ(GetParam().what(), GetParam().expected);
}

// The lambda captures the arguments by value and builds a fresh E on every call, so a parameter
// holds no live exception object.
template <typename E, typename... Args>
std::function<std::string()> textOf(Args... args) {
  return [=] { return std::string(E(args...).what()); };
}

// With no code given, CommunicationException reports 4294967295, the noCode value shown in
// BaseClassesAndStoredFields. Comm_2 passes {8, 16}, and the expected text reads these as 16 bytes
// requested (4 words) and 8 received. For code 7 the description is empty, which leaves a double
// space after the colon.
INSTANTIATE_TEST_SUITE_P(
    All, ExceptionTexts,
    ::testing::Values(
        ExceptionText{"not_present", textOf<not_present>(),
                      "The module is not present at given address"},
        ExceptionText{"debugger_unavailable", textOf<debugger_unavailable>(),
                      "The TDC was not instatiated with the requested calibrator debugger"},
        ExceptionText{"readOnly", textOf<readOnlyException>(), "Can't write a read only property"},
        ExceptionText{"writeOnly", textOf<writeOnlyException>(),
                      "Can't read a write only property"},
        ExceptionText{"bad_parent", textOf<bad_parent>(),
                      "Invalid parent type or unexpected orphane"},
        ExceptionText{"unknown_typeid", textOf<unknown_typeid>(),
                      "Unable to create module: unknown type ID"},
        ExceptionText{"missing_required_metadata", textOf<missing_required_metadata>(),
                      "Missing required metadata"},
        ExceptionText{"dependency_error", textOf<dependency_error>(), "Unsatisfied dependency"},
        ExceptionText{"incomplete_master", textOf<incomplete_mastermodule_data>(),
                      "MasterModule data ends in the middle of the modules' list"},
        ExceptionText{"BadMagic", textOf<BadMagicException>(0x10u, 0x20u), "Bad magic number"},
        ExceptionText{"TIDMismatch", textOf<TIDMismatchException>(0x1A0u, 0xABCu, 0xF09F94A7u),
                      "Type ID mismatch at address 1a0; got 0xabc instead of 0xf09f94a7"},
        ExceptionText{"Dependency", textOf<DependencyException>(0x2000u, "TDC Counter", "TDC"),
                      "Dependency error for module in location 0x2000; module TDC Counter should "
                      "be loaded before TDC"},
        ExceptionText{"Version", textOf<VersionException>(0x400u, Version{2, 1, 0}),
                      "Unsupported version for module at address 0x400; got v2.1.0"},
        ExceptionText{"Comm_noCode", textOf<CommunicationException>(0x1000u),
                      "Communication error: Unknown (TDCErrcode: 4294967295; Addr: 0x1000)"},
        ExceptionText{"Comm_0", textOf<CommunicationException>(0xABu, 0u),
                      "Communication error: Device not connected. (TDCErrcode: 0; Addr: 0xab)"},
        ExceptionText{
            "Comm_1",
            textOf<CommunicationException>(0x14u, 1u, make_error_code(xfer_error::slverr)),
            "Communication error: Read status not OK: 3:" +
                make_error_code(xfer_error::slverr).message() + " (TDCErrcode: 1; Addr: 0x14)"},
        ExceptionText{"Comm_2",
                      textOf<CommunicationException>(0x20u, 2u, std::vector<uint64_t>{8, 16}),
                      "Communication error: Read data is less than requested (req 4 words, got 8 "
                      "bytes). (TDCErrcode: 2; Addr: 0x20)"},
        ExceptionText{"Comm_other", textOf<CommunicationException>(0x20u, 7u),
                      "Communication error:  (TDCErrcode: 7; Addr: 0x20)"},
        ExceptionText{"disconnected", textOf<xfer_defs::device_disconnected>(),
                      "Communication device not connected"}),
    [](const auto& info) { return std::string(info.param.name); });

// The base classes let callers catch these exceptions through the standard types. A
// CommunicationException built from an address alone keeps code noCode and a default, empty
// error_code.
TEST(Exceptions, BaseClassesAndStoredFields) {
  EXPECT_TRUE((std::is_base_of_v<std::invalid_argument, bad_parent>));
  EXPECT_TRUE((std::is_base_of_v<std::invalid_argument, unknown_typeid>));
  EXPECT_TRUE((std::is_base_of_v<std::logic_error, dependency_error>));
  EXPECT_TRUE((std::is_base_of_v<std::out_of_range, incomplete_mastermodule_data>));
  const BadMagicException magic(0x10, 0x20);
  EXPECT_EQ(magic.address, 0x10u);
  EXPECT_EQ(magic.value, 0x20u);
  const CommunicationException plain(0x4);
  EXPECT_EQ(plain.code, CommunicationException::noCode);
  EXPECT_EQ(plain.ec, std::error_code());
  // Copies keep their text.
  const VersionException v(0x400, Version{2, 1, 0});
  const VersionException copy = v;
  EXPECT_STREQ(copy.what(), v.what());
}

TEST(LsbCount, TruncatesTowardZeroAndForgivesOnlyRoundingError) {
  constexpr double kMax = 281474976710654.0;  // 2^48 - 2, the largest dead time in LSB
  struct Case {
    const char* name;
    double seconds;
    double lsb;
    double count;
  };
  const double ps = 1e-12;
  const Case cases[] = {
      // Quotients a hair below the whole number in binary floating point.
      {"1 s at 3.90625 ps", 1.0, 4000 * ps / 1024, 256000000000.0},
      {"1 s at 0.9765625 ps", 1.0, 4000 * ps / 4096, 1024000000000.0},
      {"7 us at 0.9765625 ps", 7e-6, 4000 * ps / 4096, 7168000.0},
      // Half an LSB below the largest register value: truncated, not rounded up.
      {"2^48 - 1.5 LSB of 1 ps", (kMax + 0.5) * ps, ps, kMax},
      {"2^48 - 1.5 LSB of 3.90625 ps", (kMax + 0.5) * (4000 * ps / 1024), 4000 * ps / 1024, kMax},
      {"2^48 - 1.25 LSB of 1 ps", (kMax + 0.75) * ps, ps, kMax},
      {"2^47 + 0.9 LSB of 1 ps", (140737488355328.0 + 0.9) * ps, ps, 140737488355328.0},
      {"10.5 LSB", 10.5 * ps, ps, 10.0},
      {"0.999 LSB", 0.999 * ps, ps, 0.0},
      {"-2.5 LSB", -2.5 * ps, ps, -2.0},
      {"-1 s at 3.90625 ps", -1.0, 4000 * ps / 1024, -256000000000.0},
  };
  // SCOPED_TRACE puts the case name on any failure, so a wrong count points to its row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tdc::lsbCount(c.seconds, c.lsb), c.count);
  }
  // A NaN duration comes back as NaN rather than as a count.
  EXPECT_TRUE(std::isnan(tdc::lsbCount(std::nan(""), 1e-12)));
}
