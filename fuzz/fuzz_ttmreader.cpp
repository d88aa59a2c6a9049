// Time-tag files come from disk: any bytes must give a header and records or a clear
// TTMFileError, never a crash, a hang or an allocation beyond the chunk size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    TTMFileReader reader(std::make_unique<std::istringstream>(bytes));
    (void)reader.get_header().unitFs();
    std::vector<TTMModule::measurement> batch;
    std::uint64_t records = 0;
    while (reader.read(batch, 1000) != 0) records += batch.size();
    if (records != reader.record_count()) __builtin_trap();
    TTMFileReader again(std::make_unique<std::istringstream>(bytes));
    std::ostringstream csv;
    ttmfile::convertToCsv(again, csv);
  } catch (const TTMFileError&) {
  }
  return 0;
}
