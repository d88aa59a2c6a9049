/*
 * Implements the protection schemes of the two chip classes on top of the v4 status registers.
 * Each class has a static region() that maps protection bits to a half-open range [first, second).
 * getProtectedRegion reads both registers and passes their bits to region(); setProtectedRegion
 * tries bit settings until region() returns exactly the requested range, then writes register 0
 * once. A range that no setting yields is logged and rejected with std::invalid_argument before
 * any register is written.
 */
#include "modules/bitstreamupdater/spimemory.h"

#include <algorithm>
#include <stdexcept>

#include "vizerologger.h"

namespace SPIMemory {
namespace {

// Shifted three-bit field: the mask is 0x1C, bits 2 to 4.
constexpr unsigned int kBP0 = 2;  // BP0..BP2: bits 2..4 of register 0
constexpr std::uint8_t kBPMask = 0x7u << kBP0;

unsigned int bpOf(std::bitset<8> reg0) {
  return static_cast<unsigned int>((reg0.to_ulong() & kBPMask) >> kBP0);
}

// Keeps every other bit of register 0; bp is cut to three bits, so 9 is stored as 1.
std::bitset<8> withBP(std::bitset<8> reg0, unsigned int bp) {
  return std::bitset<8>((reg0.to_ulong() & ~std::uint64_t{kBPMask}) | (bp & 0x7u) << kBP0);
}

[[noreturn]] void invalidRange(std::uint32_t start, std::uint32_t end) {
  VZ_LOG_ERROR("Can't protect 0x{:08x}..0x{:08x}: no setting of the chip covers it", start, end);
  throw std::invalid_argument("Invalid protection range. See memory datasheet");
}

}  // namespace

// --- S25FL064L

S25FL064L::S25FL064L(hwlink& link, unsigned int index, TDCBackend& backend,
                     TDCSoftwareModule* const parent, std::shared_ptr<const Node> node)
    : BitstreamUpdaterModule_v4(link, index, backend, parent, std::move(node), REQUEST_CODE) {}

std::pair<std::uint32_t, std::uint32_t> S25FL064L::region(std::uint32_t memorySize, bool cmp,
                                                          bool sec, bool tb, unsigned int bp) {
  const std::uint32_t m = memorySize;
  // BP 0 and 7 are the extremes, nothing or all, which CMP swaps.
  if (bp == 0) return cmp ? std::pair{0u, m} : std::pair{0u, 0u};
  if (bp == 7) return cmp ? std::pair{0u, 0u} : std::pair{0u, m};
  // With SEC, BP values above 4 act as 4: at most 4096 << 3 = 32 KiB.
  if (sec) bp = std::min(bp, 4u);
  // At most the whole memory: a small part protects all of itself.
  const std::uint64_t unit = sec ? 4096u : 128u * 1024u;
  // Example: an 8 MiB memory with BP 3 and no SEC gives 128 KiB << 2 = 512 KiB; with TB = 0 and no
  // CMP that is [0x780000, 0x800000).
  const auto s = static_cast<std::uint32_t>(std::min<std::uint64_t>(unit << (bp - 1), m));
  if (!cmp) return tb ? std::pair{0u, s} : std::pair{m - s, m};
  // CMP protects what the plain setting would leave open.
  return tb ? std::pair{s, m} : std::pair{0u, m - s};
}

std::pair<std::uint32_t, std::uint32_t> S25FL064L::getProtectedRegion() {
  const std::bitset<8> r0 = readReg(REG0);
  const std::bitset<8> r1 = readReg(REG1);
  // CMP comes from register 1 bit 6, SEC and TB from register 0 bits 6 and 5.
  return region(memSize, r1[6], r0[6], r0[5], bpOf(r0));
}

void S25FL064L::setProtectedRegion(std::uint32_t start, std::uint32_t end) {
  std::bitset<8> r0 = readReg(REG0);
  const bool cmp = readReg(REG1)[6];
  if (start == end) {
    // BP all equal to CMP protects nothing.
    writeReg(REG0, withBP(r0, cmp ? 7u : 0u));
    return;
  }
  // CMP stays as read. The first match wins, in this order: blocks before sectors, TB 0 before 1,
  // ascending BP.
  for (int sec = 0; sec <= 1; ++sec) {
    for (int tb = 0; tb <= 1; ++tb) {
      for (unsigned int bp = 0; bp <= 7; ++bp) {
        if (region(memSize, cmp, sec, tb, bp) != std::pair{start, end}) continue;
        r0 = withBP(r0, bp);
        r0[6] = sec;
        r0[5] = tb;
        writeReg(REG0, r0);
        return;
      }
    }
  }
  invalidRange(start, end);
}

// --- S25FL128S / S25FL256S

S25FLxxxSxxxxxx0::S25FLxxxSxxxxxx0(hwlink& link, unsigned int index, TDCBackend& backend,
                                   TDCSoftwareModule* const parent,
                                   std::shared_ptr<const Node> node)
    : BitstreamUpdaterModule_v4(link, index, backend, parent, std::move(node), REQUEST_CODE) {}

std::pair<std::uint32_t, std::uint32_t> S25FLxxxSxxxxxx0::region(std::uint32_t memorySize,
                                                                 bool tbprot, unsigned int bp) {
  if (bp == 0) return {0u, 0u};
  // 64 bits: memory size x 64 does not fit 32 bits for memories of 64 MiB and more.
  const auto s = static_cast<std::uint32_t>(
      std::min<std::uint64_t>((std::uint64_t{memorySize} << (bp - 1)) / 64, memorySize));
  // Example: a 16 MiB memory with BP 1 gives 16 MiB / 64 = 256 KiB; BP 7 gives the whole memory.
  return tbprot ? std::pair{0u, s} : std::pair{memorySize - s, memorySize};
}

std::pair<std::uint32_t, std::uint32_t> S25FLxxxSxxxxxx0::getProtectedRegion() {
  const std::bitset<8> r0 = readReg(REG0);
  const std::bitset<8> r1 = readReg(REG1);
  // TBPROT comes from register 1 bit 5.
  return region(memSize, r1[5], bpOf(r0));
}

void S25FLxxxSxxxxxx0::setProtectedRegion(std::uint32_t start, std::uint32_t end) {
  const std::bitset<8> r0 = readReg(REG0);
  if (start == end) {
    // Only BP is cleared; register 1 and the other bits of register 0 keep their values.
    writeReg(REG0, withBP(r0, 0));
    return;
  }
  // TBPROT is read but never written, so only ranges on the side it already selects can be set.
  const bool tbprot = readReg(REG1)[5];
  for (unsigned int bp = 0; bp <= 7; ++bp) {
    if (region(memSize, tbprot, bp) != std::pair{start, end}) continue;
    writeReg(REG0, withBP(r0, bp));
    return;
  }
  invalidRange(start, end);
}

}  // namespace SPIMemory
