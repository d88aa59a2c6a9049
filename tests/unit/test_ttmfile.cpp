// Time-tag files: the writer's formats, rotation and final header, and reading binary files
// back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "../support/logcapture.h"
#include "modules/ttmfile.h"
#include "ttmfixture.h"

using namespace tdc_test;
namespace fs = std::filesystem;

namespace {

using M = TTMModule::measurement;
using Writer = TTMModule::file_writer;
constexpr auto R = TDCChannel::RISING;
constexpr auto F = TDCChannel::FALLING;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// Decodes the little-endian 64-bit word at offset. The loop starts at byte offset+7 so that byte
// ends up most significant: bytes 0A 00 00 00 00 00 00 00 give 10. at() throws on a string shorter
// than offset+8, so a short file fails the test instead of being read past its end.
std::uint64_t le64(const std::string& s, std::size_t offset) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s.at(offset + i));
  return v;
}
std::vector<M> records(std::size_t n, std::uint64_t first = 0) {
  // Makes n records whose channels cycle 1, 2, 3, whose edges alternate rising (even i) and
  // falling (odd i), and whose timestamps step by 1000 from first. For example, record 4 of
  // records(5, 100) is channel 2, rising, at 4100. Later tests rebuild these same values to check
  // what they read back.
  std::vector<M> v;
  for (std::size_t i = 0; i < n; ++i) {
    v.emplace_back(static_cast<std::uint8_t>(1 + i % 3), i % 2 ? F : R, first + 1000 * i);
  }
  return v;
}

class TTMFile : public TTMTest {
 protected:
  void SetUp() override {
    TTMTest::SetUp();
    // Each test gets its own directory, named by process id and test name, so concurrent runs
    // don't collide; remove_all clears whatever an earlier crashed run left there.
    dir = fs::path(testing::TempDir()) /
          ("ttmfile_" + std::to_string(::getpid()) + "_" +
           std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    fs::remove_all(dir);
    TTMTest::TearDown();
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  fs::path dir;
};

TEST_F(TTMFile, OneFileWithoutLimitsGetsTheFinalHeaderWhenTheWriterCloses) {
  auto& ttm = load();
  dev->setWord(kTtm + TTMModule::LOST_LO, 7);
  {
    // One file, with no size limit, no time limit and no completion callback. Leaving the block
    // destroys the writer, and that is when the final header is written.
    Writer w(path("one.ttm"), Writer::BINARY, false, &ttm, 1, 0, std::chrono::seconds(0), {});
    EXPECT_TRUE(w.is_running());
    w.write(records(3));
  }
  const std::string s = readFile(path("one.ttm"));
  // An 80-byte header of ten 64-bit words, followed by three 9-byte records.
  ASSERT_EQ(s.size(), 80u + 27u);
  // The magic word is checked both as a number and as the bytes on disk, which pins its byte
  // order.
  EXPECT_EQ(le64(s, 0), 0x69B58C9FF09A8CE2ull);
  EXPECT_EQ(s.substr(0, 8), std::string("\xE2\x8C\x9A\xF0\x9F\x8C\xB5\x69"));
  // Word 1 holds the header length in words; word 2 is not checked here.
  EXPECT_EQ(le64(s, 8), 10u);
  EXPECT_EQ(le64(s, 24), 0u);         // file index
  EXPECT_EQ(le64(s, 32), 4000000u);   // 4 ns in fs
  EXPECT_EQ(le64(s, 40), 0u);         // no conversion
  EXPECT_EQ(le64(s, 48), kFineBits);  // fine bits
  EXPECT_EQ(le64(s, 56), kChannelCount);
  EXPECT_EQ(le64(s, 64), 1u);  // final
  // The value put in LOST_LO comes back in word 9 of the final header.
  EXPECT_EQ(le64(s, 72), 7u);  // lost events
}

TEST_F(TTMFile, RecordsCarryTheEdgeInBit7) {
  {
    Writer w(path("rec.ttm"), Writer::BINARY, false, nullptr, 1, 0, std::chrono::seconds(0), {});
    // Rising channel 5 is stored as 0x85 (5 with bit 7 set) and falling channel 5 as 0x05; each is
    // followed by its timestamp in little-endian order.
    w.write({{5, R, 0x0102030405060708ull}, {5, F, 1}});
    // The size counters count record bytes only: 2 × 9 = 18, without the 80-byte header.
    EXPECT_EQ(w.get_current_file_size(), 18u);
    EXPECT_EQ(w.get_total_size(), 18u);
  }
  const std::string s = readFile(path("rec.ttm"));
  ASSERT_EQ(s.size(), 98u);
  EXPECT_EQ(s.substr(80), std::string("\x85\x08\x07\x06\x05\x04\x03\x02\x01"
                                      "\x05\x01\x00\x00\x00\x00\x00\x00\x00",
                                      18));
}

TEST_F(TTMFile, RotationCountsRecordBytesOnlyAndWritesBatchesWhole) {
  auto& ttm = load();
  int completions = 0;
  // Three files of 900 record bytes each. The {:03d} field takes the file index, giving
  // run_000.ttm to run_002.ttm.
  Writer w(path("run_{:03d}.ttm"), Writer::BINARY, false, &ttm, 3, 900, std::chrono::seconds(0),
           [&] { ++completions; });
  w.write(records(100));  // exactly 900 bytes: rotate
  EXPECT_EQ(w.get_file_count(), 2u);
  EXPECT_EQ(w.get_current_file_size(), 0u);
  w.write(records(60));
  w.write(records(60));  // crosses the limit: written whole, then rotate
  EXPECT_EQ(w.get_file_count(), 3u);
  // That is 220 records so far: 100 in file 0 and 120 (1080 bytes) in file 1.
  EXPECT_EQ(w.get_total_size(), 220u * 9);
  // 99 records make 891 bytes, still under the limit of the last file.
  w.write(records(99));
  EXPECT_TRUE(w.is_running());
  w.write(records(1));  // the last file is full: final header, completion
  EXPECT_FALSE(w.is_running());
  EXPECT_EQ(completions, 1);
  w.write(records(5));  // dropped
  EXPECT_EQ(completions, 1);
  // The dropped batch adds nothing: 320 = 100 + 120 + 100 records.
  EXPECT_EQ(w.get_total_size(), 320u * 9);

  // File 1 holds both 60-record batches, which is why it goes past the 900-byte limit.
  const std::uint64_t sizes[] = {80 + 900, 80 + 1080, 80 + 900};
  for (std::uint64_t i = 0; i < 3; ++i) {
    const std::string s = readFile(path(fmt::format("run_{:03d}.ttm", i)));
    ASSERT_EQ(s.size(), sizes[i]) << "file " << i;
    EXPECT_EQ(le64(s, 24), i);
    const bool last = i == 2;
    EXPECT_EQ(le64(s, 64), last ? 1u : 0u) << "file " << i;
    // A file closed by rotation keeps word 8 at 0 and word 9 at all ones. Only the last file gets
    // the final header, with its lost count (0 here).
    EXPECT_EQ(le64(s, 72), last ? 0u : ~std::uint64_t{0}) << "file " << i;
  }
  EXPECT_FALSE(fs::exists(path("run_003.ttm")));
}

TEST_F(TTMFile, CsvHasACommentedHeaderAndOneLinePerTag) {
  auto& ttm = load();
  {
    Writer w(path("tags.csv"), Writer::CSV, false, &ttm, 1, 0, std::chrono::seconds(0), {});
    // Channel 0 with the largest 64-bit timestamp checks that the value is printed in full as an
    // unsigned number.
    w.write({{3, F, 123456}, {0, R, 18446744073709551615ull}});
    // Only data lines count toward the size: the first line with its newline is 11 bytes and the
    // second 25. The four header lines are left out.
    EXPECT_EQ(w.get_total_size(), 11u + 25u);
  }
  std::istringstream in(readFile(path("tags.csv")));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("# Acquistion time: ", 0), 0u);
  EXPECT_EQ(lines[1], "# File index: 0");
  // 4000000 fs divided by 2^8 fine steps gives 15625 fs per LSB.
  EXPECT_EQ(lines[2], "# LSB: (4000000 / 2^8) fs ~= 15625 fs");
  EXPECT_EQ(lines[3], "# Total number of channels: 4");
  EXPECT_EQ(lines[4], "3,F,123456");
  EXPECT_EQ(lines[5], "0,R,18446744073709551615");
}

TEST_F(TTMFile, CsvHeaderNamesTheConversion) {
  ttmfile::csv_header h;
  h.tdcPeriodFs = 4000000;
  h.fineBits = 8;
  // A factor of 2^58 scales the LSB by 2^64 / 2^58 = 64, so 15625 × 64 = 1000000 fs, printed as
  // 1e+06.
  h.conversionFactor = std::uint64_t{1} << 58;
  h.channelCount = 4;
  const std::string text = ttmfile::csvHeader(h);
  EXPECT_NE(text.find("\n# LSB: (4000000 / 2^8) * (2^64 / 288230376151711744) fs ~= 1e+06 fs\n"),
            std::string::npos)
      << text;
}

// A time-tag LSB of 2^3 TDC LSBs: the header's unit is the module's, with or without a
// conversion, and a reader that knows only the header words finds it.
TEST_F(TTMFile, TheHeaderCarriesTheUnitOfAModuleWhoseLsbIsSeveralTdcLsbs) {
  // The exponent register is set before the tree loads, and the assertion below confirms the
  // module reads 3. Its tag LSB is therefore 2^3 × 15625 = 125000 fs.
  setTtmRegisters();
  dev->setWord(kTtm + TTMModule::LSB_EXPONENT, 3);
  loadTree(tree());
  auto& ttm = module<TTMModule>(2 + kChannelCount);
  ASSERT_EQ(ttm.lsb_exponent(), 3u);
  struct Case {
    std::uint64_t unitFs;
    double fileUnitFs;
  };
  // The tag LSB is 8 * 15625 fs; 1 ns is coarser, so the module converts.
  for (const Case& c : {Case{TTMModule::HW_LSB, 125000.0}, Case{1000000, 1000000.0}}) {
    SCOPED_TRACE(c.unitFs);
    const std::string bin = path("x3_" + std::to_string(c.unitFs) + ".ttm");
    const std::string csv = path("x3_" + std::to_string(c.unitFs) + ".csv");
    // The callback and channel list serve only to enable the module with this unit; the writers
    // below are handed records directly.
    ttm.enable([](std::vector<M>) {}, c.unitFs, {{1, R}}, TDCChannel::NONE);
    {
      Writer b(bin, Writer::BINARY, false, &ttm, 1, 0, {}, {});
      Writer t(csv, Writer::CSV, false, &ttm, 1, 0, {}, {});
      b.write(records(3));
      t.write(records(3));
    }
    // Disabling and streaming the end marker lets the module's queue empty before the next case
    // enables it again.
    ttm.disable();
    dev->stream(kStream, {kEndMarker});
    ASSERT_TRUE(ttm.queue_waitEmpty(std::chrono::milliseconds(1000)));
    TTMFileReader r(bin);
    EXPECT_NEAR(r.get_header().unitFs(), c.fileUnitFs, c.fileUnitFs * 1e-12);
    // The factor word itself, as any reader of the header computes the unit from it.
    const std::string raw = readFile(bin);
    // In the HW_LSB case the file factor must be 2^61, since 15625 × 2^64 / 2^61 = 125000. With 1
    // ns it is 2^58, giving 1000000. A factor of 0 leaves the unit at the TDC LSB.
    const double factor = static_cast<double>(le64(raw, 40));
    const double lsb = 4000000.0 / 256;
    EXPECT_NEAR(factor == 0 ? lsb : lsb * 18446744073709551616.0 / factor, c.fileUnitFs,
                c.fileUnitFs * 1e-12);
    const std::string text = readFile(csv);
    const std::string shown = c.unitFs == TTMModule::HW_LSB ? "~= 125000 fs\n" : "~= 1e+06 fs\n";
    EXPECT_NE(text.find(shown), std::string::npos) << text;
  }
}

TEST(TTMFileFactor, AFileFactorRelatesTheUnitToTheTdcLsb) {
  struct Case {
    std::uint64_t module;
    unsigned int exponent;
    std::uint64_t file;
  };
  // With exponent 0 the module factor is kept as it is, 0 included. Otherwise a module factor of 0
  // acts as 2^64 and is shifted right by the exponent: exponent 4 gives 2^60, and 2^58 with
  // exponent 4 gives 2^54. A shift that would reach 0 (7 >> 4) gives 1, because a factor of 0
  // reads as no conversion.
  for (const Case& c : {Case{0, 0, 0}, Case{12345, 0, 12345}, Case{0, 1, std::uint64_t{1} << 63},
                        Case{0, 4, std::uint64_t{1} << 60}, Case{1ull << 58, 4, 1ull << 54},
                        Case{0, 63, 2}, Case{0, 64, 1}, Case{7, 4, 1}}) {
    EXPECT_EQ(ttmfile::fileConversionFactor(c.module, c.exponent), c.file)
        << c.module << " 2^" << c.exponent;
  }
}

TEST_F(TTMFile, BadArgumentsAreRefused) {
  struct Case {
    std::string path;
    bool append;
    std::uint16_t files;
    const char* message;  // prefix
  };
  // same.ttm has no field for the file index although two files are asked for. bad_{ has an
  // unclosed brace, and {:s} is a string format that an integer index does not take.
  const Case cases[] = {
      {"a_{}.ttm", false, 0, "File count cannot be less than one"},
      {"a_{}.ttm", true, 2, "Append mode is no longer supported"},
      {"same.ttm", false, 2, "Invalid file name format"},
      {"bad_{.ttm", false, 2, "Invalid file name format"},
      {"bad_{:s}.ttm", false, 2, "Invalid file name format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      Writer w(path(c.path), Writer::BINARY, c.append, nullptr, c.files, 0, {}, {});
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
  // Every refusal happens before any file is created.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(TTMFile, AFileThatCantBeOpenedDropsTheDataAndSaysSo) {
  LogCapture logs;
  // The directory doesn't exist, so opening fails in the constructor; the writer is not running
  // and has failed from the start.
  Writer w(path("missing/dir/x.ttm"), Writer::BINARY, false, nullptr, 1, 0, {}, {});
  EXPECT_FALSE(w.is_running());
  EXPECT_TRUE(w.has_failed());
  w.write(records(3));
  EXPECT_EQ(w.get_total_size(), 0u);
  // Exactly one error is logged for the failed open; the dropped write logs nothing more.
  EXPECT_EQ(logs.errors().size(), 1u);
}

// The writer hands its buffers to a thread of its own; a failed write there is still reported:
// the data count as not stored and one error is logged.
TEST_F(TTMFile, AWriteThatFailsIsReportedAndItsDataCountAsUnstored) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  LogCapture logs;
  // Opening /dev/full succeeds, but writes to it fail with no space left.
  Writer w("/dev/full", Writer::BINARY, false, nullptr, 1, 0, {}, {});
  ASSERT_TRUE(w.is_running());
  // 300000 records, 2.7 MB in all.
  for (int i = 0; i < 3; ++i) w.write(records(100000));
  EXPECT_TRUE(w.has_failed());
  EXPECT_EQ(w.get_record_count(), 0u);
  EXPECT_EQ(w.get_unstored_count(), 300000u);
  // Several failing writes still produce a single logged error.
  EXPECT_EQ(logs.errors().size(), 1u);
}

// Batches larger than one buffer of the writer, and many of them: every byte arrives in order,
// in both formats.
TEST_F(TTMFile, LargeBatchesArriveWholeAndInOrder) {
  auto& ttm = load();
  std::vector<M> all;
  {
    Writer bin(path("big.ttm"), Writer::BINARY, false, &ttm, 1, 0, {}, {});
    // Both writers take the same batches, so the CSV lines can be checked against the same
    // records.
    Writer csv(path("big.csv"), Writer::CSV, false, &ttm, 1, 0, {}, {});
    for (std::size_t i = 0; i < 8; ++i) {
      // Every third batch has 150000 records (1.35 MB) and the others 1 + 7919 × i, for example
      // 7920 when i = 1. Timestamps start at i × 10^9.
      const auto batch = records(i % 3 == 0 ? 150000 : 1 + 7919 * i, 1'000'000'000 * i);
      all.insert(all.end(), batch.begin(), batch.end());
      bin.write(batch);
      csv.write(batch);
    }
    EXPECT_EQ(bin.get_record_count(), all.size());
    EXPECT_EQ(csv.get_record_count(), all.size());
    EXPECT_FALSE(bin.has_failed());
  }
  TTMFileReader r(path("big.ttm"));
  EXPECT_TRUE(r.get_header().final);
  EXPECT_EQ(fs::file_size(path("big.ttm")), 80 + 9 * all.size());
  std::vector<M> back, batch;
  while (r.read(batch, 65536) != 0) back.insert(back.end(), batch.begin(), batch.end());
  EXPECT_EQ(back, all);

  std::ifstream text(path("big.csv"));
  std::string line;
  // Skips the four header lines.
  for (int i = 0; i < 4; ++i) std::getline(text, line);
  std::size_t i = 0;
  for (; std::getline(text, line) && i < all.size(); ++i) {
    const M& m = all[i];
    // The channel is a uint8_t, so {:d} prints it as a number rather than a character.
    ASSERT_EQ(line, fmt::format("{:d},{:c},{:d}", m.channel, m.edge == F ? 'F' : 'R', m.timestamp))
        << "line " << i;
  }
  // Checks that the text has no fewer data lines than there are records.
  EXPECT_EQ(i, all.size());
}

// A long recording goes past the page cache once it has passed 64 MiB (on a local disk), across
// rotation: every file reads back whole and in order, its final header included, and the whole
// buffers of the last file that the recording wrote direct are not in the page cache.
TEST_F(TTMFile, ALongRecordingWrittenDirectReadsBackWhole) {
  auto& ttm = load();
  constexpr std::size_t kPerBatch = 700000;  // 6.3 MB
  constexpr std::size_t kBatches = 13;       // 82 MB in three files of at least 32 MiB
  // Record k of the recording, as records() makes it.
  const auto expected = [](std::uint64_t k) {
    const std::uint64_t i = k % kPerBatch;
    return M(static_cast<std::uint8_t>(1 + i % 3), i % 2 ? F : R,
             1'000'000'000 * (k / kPerBatch) + 1000 * i);
  };
  {
    // A 32 MiB limit with 6.3 MB batches: a file rotates after its sixth batch (37.8 MB). So files
    // 0 and 1 take six batches each, and file 2 gets the last one and is closed with the final
    // header when the writer closes.
    Writer w(path("long_{:d}.ttm"), Writer::BINARY, false, &ttm, 3, std::uint64_t{32} << 20, {},
             {});
    for (std::size_t b = 0; b < kBatches; ++b) w.write(records(kPerBatch, 1'000'000'000 * b));
    EXPECT_EQ(w.get_file_count(), 3u);
    EXPECT_EQ(w.get_record_count(), kPerBatch * kBatches);
    EXPECT_FALSE(w.has_failed());
  }

  // File 2 starts after 12 batches, 75.6 MB, so every byte of it lies past the 64 MiB mark.
  const std::string last = path("long_2.ttm");
  struct statfs f {};
  ASSERT_EQ(::statfs(last.c_str(), &f), 0);
  const auto type = static_cast<unsigned long>(f.f_type);
  // The cache check runs only on ext4 and XFS; elsewhere only the data read back is checked.
  if (type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC) {
    // Pages of the first and last buffer go through the cache (the header, the tail).
    const std::size_t size = fs::file_size(last);
    const std::size_t buffer = std::size_t{256} << 10;
    ASSERT_GT(size, 3 * buffer);
    const int fd = ::open(last.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    ASSERT_EQ(::mincore(map, size, resident.data()), 0);
    std::size_t cached = 0;
    // Covers pages from the end of the first 256 KiB buffer up to the last whole-buffer boundary.
    // For a file of 6300080 bytes that is bytes 262144 to 6291456, which skips the header buffer
    // and the tail.
    for (std::size_t p = buffer / page; p < (size / buffer) * buffer / page; ++p) {
      // Bit 0 of each mincore entry is set when that page is resident.
      cached += resident[p] & 1;
    }
    EXPECT_EQ(cached, 0u) << "pages of whole buffers found in the page cache";
    ::munmap(map, size);
    ::close(fd);
  }

  std::uint64_t k = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string name = path(fmt::format("long_{:d}.ttm", i));
    TTMFileReader r(name);
    // Only the last file must carry the final header.
    EXPECT_TRUE(r.get_header().final || i < 2) << name;
    EXPECT_EQ(r.get_header().fileIndex, static_cast<std::uint64_t>(i));
    EXPECT_EQ(r.trailing_bytes(), 0u) << name;
    std::vector<M> batch;
    while (r.read(batch, 65536) != 0) {
      for (const M& m : batch) {
        // k runs across all three files, so this also checks that rotation neither loses nor
        // repeats a record.
        ASSERT_EQ(m, expected(k)) << name << ", record " << k;
        ++k;
      }
    }
  }
  EXPECT_EQ(k, kPerBatch * kBatches);
}

// A file that can't seek (a pipe) gets its data in order; only the final header can't be
// written, which is said once.
TEST_F(TTMFile, APipeGetsEveryRecordInOrderButNoFinalHeader) {
  const std::string fifo = path("pipe.ttm");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // The reader thread starts before the writer so that opening the FIFO for writing finds a
  // reader. readFile returns once the writer closes its end.
  std::thread reader([&] { received = readFile(fifo); });
  std::vector<M> all;
  LogCapture logs;
  {
    Writer w(fifo, Writer::BINARY, false, nullptr, 1, 0, {}, {});
    for (std::size_t i = 0; i < 6; ++i) {
      const auto batch = records(50000, 1'000'000'000 * i);
      all.insert(all.end(), batch.begin(), batch.end());
      w.write(batch);
    }
    EXPECT_EQ(w.get_record_count(), all.size());
    EXPECT_FALSE(w.has_failed());
  }
  reader.join();
  // Every record arrives, after the 80-byte header written at the start.
  ASSERT_EQ(received.size(), 80 + 9 * all.size());
  EXPECT_EQ(le64(received, 64), 0u);  // not final
  // Because the writer can't seek back, the header keeps its non-final values: word 8 at 0 and
  // word 9 at all ones.
  EXPECT_EQ(le64(received, 72), ~std::uint64_t{0});
  // Decodes every 997th of the 300000 records straight from its 9 bytes.
  for (std::size_t i = 0; i < all.size(); i += 997) {
    ASSERT_EQ(ttmfile::decodeRecord(&received[80 + 9 * i]), all[i]) << "record " << i;
  }
  // The lost final header is reported as one warning, and has_failed stays false.
  EXPECT_EQ(logs.warnings().size(), 1u);
}

TEST_F(TTMFile, TheReaderGivesBackWhatWasWritten) {
  auto& ttm = load();
  dev->setWord(kTtm + TTMModule::LOST_LO, 3);
  auto tags = records(70000);
  // Channel 127 is the largest below bit 7, and all ones is the largest timestamp; this checks
  // that both come back unchanged next to the edge bit.
  tags.emplace_back(127, F, ~std::uint64_t{0});
  {
    Writer w(path("round.ttm"), Writer::BINARY, false, &ttm, 1, 0, {}, {});
    w.write(tags);
  }
  TTMFileReader r(path("round.ttm"));
  const auto& h = r.get_header();
  EXPECT_EQ(h.headerWords, 10u);
  EXPECT_EQ(h.tdcPeriodFs, 4000000u);
  EXPECT_EQ(h.fineBits, kFineBits);
  EXPECT_EQ(h.channelCount, kChannelCount);
  EXPECT_TRUE(h.final);
  EXPECT_EQ(h.lostEvents, std::optional<std::uint64_t>(3));
  // With a factor of 0 the unit is the plain TDC LSB: 4000000 / 256 = 15625 fs.
  EXPECT_DOUBLE_EQ(h.unitFs(), 15625.0);
  EXPECT_EQ(r.record_count(), tags.size());
  EXPECT_EQ(r.trailing_bytes(), 0u);

  std::vector<M> back, batch;
  M first;
  // next takes one record and read carries on after it, so both calls share one position in the
  // file.
  ASSERT_TRUE(r.next(first));
  back.push_back(first);
  while (r.read(batch, 4096) != 0) back.insert(back.end(), batch.begin(), batch.end());
  EXPECT_EQ(back, tags);
  // Once read has returned 0, next returns false.
  EXPECT_FALSE(r.next(first));

  // And converted to text.
  TTMFileReader again(path("round.ttm"));
  std::ostringstream csv;
  ttmfile::convertToCsv(again, csv);
  const std::string text = csv.str();
  EXPECT_NE(text.find("# File index: 0\n# LSB: (4000000 / 2^8) fs ~= 15625 fs\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n127,F,18446744073709551615\n"), std::string::npos);
}

TEST_F(TTMFile, TheReaderRefusesWhatIsNotATimeTagFile) {
  // Builds a minimal header: the magic, a length of 10, a non-final flag and an all-ones lost
  // word, with words 2 to 7 left at 0.
  std::string header(80, '\0');
  const auto put = [&](std::size_t word, std::uint64_t v) {
    // Stores v little-endian in the given word, the way le64 reads it back.
    for (int i = 0; i < 8; ++i) header[word * 8 + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, Writer::MAGIC);
  put(1, 10);
  put(8, 0);
  put(9, ~std::uint64_t{0});
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  std::string badMagic = header;
  badMagic[0] = 'x';
  std::string shortLength = header;
  // Byte 8 is the low byte of word 1, so the header claims 5 words, fewer than 10.
  shortLength[8] = 5;
  std::string hugeLength = header;
  // Byte 15 is the top byte of word 1, which makes the header length 0x10 × 2^56 + 10 words, far
  // past the end of the data.
  hugeLength[15] = 0x10;
  const Case cases[] = {
      {"empty", "", "Truncated time-tag file header"},
      {"cut header", header.substr(0, 50), "Truncated time-tag file header"},
      {"bad magic", badMagic, "Not a time-tag file (bad magic number)"},
      {"short header length", shortLength, "Unsupported time-tag file header length (5 words)"},
      {"header longer than the file", hugeLength, "Truncated time-tag file header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      TTMFileReader r(std::make_unique<std::istringstream>(c.bytes));
      ADD_FAILURE() << "no exception";
    } catch (const TTMFileError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A path that can't be opened throws the same error type.
  EXPECT_THROW(TTMFileReader(path("absent.ttm")), TTMFileError);

  // A recording cut inside a record: the whole records, and the rest counted.
  TTMFileReader cut(std::make_unique<std::istringstream>(header + std::string(9 * 2 + 4, '\1')));
  EXPECT_FALSE(cut.get_header().final);
  // All ones in word 9 reads as no lost count, and 0 in word 8 as not final. These are the same
  // values a rotated or piped file keeps.
  EXPECT_FALSE(cut.get_header().lostEvents);
  EXPECT_EQ(cut.record_count(), 2u);
  EXPECT_EQ(cut.trailing_bytes(), 4u);
  std::vector<M> v;
  EXPECT_EQ(cut.read(v, 10), 2u);
  EXPECT_EQ(cut.read(v, 10), 0u);
}

TEST_F(TTMFile, AsTheTaggingCallback) {
  auto& ttm = load();
  std::optional<Writer> w;
  // A limit of 18 bytes is exactly two records. The empty function means no completion callback.
  w.emplace(path("cb_{:d}.ttm"), Writer::BINARY, false, &ttm, 2, 18, std::chrono::seconds(0),
            std::function<void()>{});
  // The module's callback passes each batch straight to the writer, moving the vector in.
  ttm.enable([&](std::vector<M> v) { w->write(std::move(v)); }, TTMModule::HW_LSB, {{1, R}},
             TDCChannel::NONE);
  // The test expects this packet's two tags to fill cb_0.ttm and rotate it, and the next tag to
  // land in cb_1.ttm.
  dev->stream(kStream, packet(0, {tag(1, R, 1), tag(1, R, 2)}));
  dev->stream(kStream, packet(0, {tag(1, R, 3)}));
  ttm.disable();
  dev->stream(kStream, {kEndMarker});
  ASSERT_TRUE(ttm.queue_waitEmpty(std::chrono::milliseconds(0)));
  // Destroying the writer closes cb_1.ttm, still below its limit, with the final header. cb_0.ttm
  // was closed by rotation and stays non-final.
  w.reset();
  TTMFileReader first(path("cb_0.ttm")), second(path("cb_1.ttm"));
  EXPECT_EQ(first.record_count(), 2u);
  EXPECT_FALSE(first.get_header().final);
  EXPECT_EQ(second.record_count(), 1u);
  EXPECT_TRUE(second.get_header().final);
}

}  // namespace
