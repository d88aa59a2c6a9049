// The cells of a NOR flash: erased bytes read 0xFF, programming only clears bits, erasing sets
// them again. Storage is allocated in 4 KiB chunks when a chunk is first programmed, so an
// instrument with a 128 MiB flash costs only what has been written to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tdcsim {

// A NOR flash of `size` bytes (see the top of the file). Not thread-safe.
class SparseFlash {
 public:
  static constexpr std::uint64_t kChunk = 4096;  // bytes allocated at a time

  // An erased flash of `size` bytes; nothing is allocated yet.
  explicit SparseFlash(std::uint64_t size) : size_(size) {}

  // Size in bytes.
  std::uint64_t size() const { return size_; }
  // Bytes outside the memory read 0xFF and are never written: callers check the range.
  std::vector<std::uint8_t> read(std::uint64_t address, std::size_t length) const;
  // Cell = cell AND data.
  void program(std::uint64_t address, const std::uint8_t* data, std::size_t length);
  // Every byte of [address, address + length) becomes 0xFF.
  void erase(std::uint64_t address, std::uint64_t length);
  // Chunks holding programmed data.
  std::size_t allocatedChunks() const { return chunks_.size(); }

 private:
  std::uint64_t size_;
  std::unordered_map<std::uint64_t, std::unique_ptr<std::uint8_t[]>> chunks_;
};

// Status-register block protection of the flash chips the version 4 updater knows. Region is
// [first, second).
enum class FlashPart { generic, s25fl064l, s25flxxxs };

// The block-protection state of a flash chip, from its status registers.
struct FlashProtection {
  FlashPart part = FlashPart::generic;  // which chip's rules apply; generic: nothing protected
  std::uint8_t sr1 = 0;                 // BP0..2 bits 2..4; S25FL064L: TB bit 5, SEC bit 6
  std::uint8_t sr2 = 0;                 // S25FL064L: CMP bit 6; S25FLxxxS: TBPROT bit 5

  // The protected byte range [first, second) of a memory of this size; first == second when
  // nothing is protected.
  std::pair<std::uint64_t, std::uint64_t> region(std::uint64_t memorySize) const;
  // True when any byte of [address, address + length) is protected.
  bool covers(std::uint64_t memorySize, std::uint64_t address, std::uint64_t length) const;
};

}  // namespace tdcsim
