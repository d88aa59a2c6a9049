// What the tests of recordings share: a fresh folder per test, and binary recordings written
// record by record, as the time tagger's file writer lays them out.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "series.h"

namespace testsupport {

// A test with a folder of its own, named after the test and emptied before and after it.
class FolderTest : public testing::Test {
 protected:
  explicit FolderTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    dir = std::filesystem::path(testing::TempDir()) /
          (prefix_ + "_" + std::to_string(::getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  std::filesystem::path dir;

 private:
  std::string prefix_;
};

// A binary recording of the given tags: 4 ns clock, 10 fine bits, 8 channels. `final`: the
// header a recording that ended cleanly leaves in its last file (else the open one's).
inline void writeBinaryRecording(const std::string& path, std::uint64_t fileIndex,
                                 const std::vector<tdcformats::Tag>& tags, bool final = false) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::uint64_t words[10] = {TTMModule::file_writer::MAGIC,
                                   10,
                                   1700000000000,
                                   fileIndex,
                                   4000000,
                                   0,
                                   10,
                                   8,
                                   final ? 1u : 0u,
                                   final ? 0u : ~std::uint64_t{0}};
  out.write(reinterpret_cast<const char*>(words), sizeof words);
  for (const auto& t : tags) {
    char record[9];
    ttmfile::encodeRecord(record, t);
    out.write(record, 9);
  }
}

// Every tag a series gives, read in batches.
inline std::vector<tdcformats::Tag> readAll(tdcformats::Series& series, std::size_t batch = 1000) {
  std::vector<tdcformats::Tag> all, b;
  while (series.read(b, batch) != 0) all.insert(all.end(), b.begin(), b.end());
  return all;
}

}  // namespace testsupport
