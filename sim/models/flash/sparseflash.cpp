/*
 * Keeps flash contents in 4 KiB chunks that exist only where something other than 0xFF was
 * programmed. read lays allocated chunks over a 0xFF fill, program ANDs data into chunks it
 * allocates as needed, and erase sets bytes back to 0xFF, freeing a chunk that is erased whole.
 * FlashProtection maps the block-protect bits of two chip families onto one protected byte range,
 * and covers tests a range against that range.
 */
#include "models/flash/sparseflash.h"

#include <algorithm>
#include <cstring>

namespace tdcsim {

// Walks the range one chunk at a time, copying only from allocated chunks; e.g. address 4090,
// length 10 copies 6 bytes from chunk 0, then 4 from chunk 1.
std::vector<std::uint8_t> SparseFlash::read(std::uint64_t address, std::size_t length) const {
  std::vector<std::uint8_t> out(length, 0xFF);
  std::uint64_t a = address;
  const std::uint64_t end = address + length;
  while (a < end) {
    const std::uint64_t chunk = a / kChunk;
    const std::uint64_t to = std::min(end, (chunk + 1) * kChunk);
    if (auto it = chunks_.find(chunk); it != chunks_.end()) {
      std::memcpy(out.data() + (a - address), it->second.get() + (a % kChunk), to - a);
    }
    a = to;
  }
  return out;
}

void SparseFlash::program(std::uint64_t address, const std::uint8_t* data, std::size_t length) {
  std::uint64_t a = address;
  // The end is clipped to the size, so data past it is dropped; data is still indexed from
  // address.
  const std::uint64_t end = std::min<std::uint64_t>(address + length, size_);
  while (a < end) {
    const std::uint64_t chunk = a / kChunk;
    const std::uint64_t to = std::min(end, (chunk + 1) * kChunk);
    const std::uint8_t* src = data + (a - address);
    // Programming 0xFF changes nothing: don't allocate for it.
    if (std::any_of(src, src + (to - a), [](std::uint8_t b) { return b != 0xFF; })) {
      auto& cells = chunks_[chunk];
      if (!cells) {
        cells = std::make_unique<std::uint8_t[]>(kChunk);
        std::memset(cells.get(), 0xFF, kChunk);
      }
      for (std::uint64_t i = a; i < to; ++i) cells[i % kChunk] &= src[i - a];
    }
    a = to;
  }
}

void SparseFlash::erase(std::uint64_t address, std::uint64_t length) {
  const std::uint64_t end = std::min(address + length, size_);
  const auto clear = [&](std::uint64_t chunk) {
    auto it = chunks_.find(chunk);
    if (it == chunks_.end()) return;
    const std::uint64_t from = std::max(address, chunk * kChunk);
    const std::uint64_t to = std::min(end, (chunk + 1) * kChunk);
    // A chunk covered whole is freed, so allocatedChunks drops again; a partly covered one is set
    // to 0xFF in place.
    if (to - from == kChunk) {
      chunks_.erase(it);
    } else {
      std::memset(it->second.get() + (from % kChunk), 0xFF, to - from);
    }
  };
  // Needed before end - 1 below, which would underflow for an empty range.
  if (address >= end) return;
  const std::uint64_t first = address / kChunk;
  const std::uint64_t last = (end - 1) / kChunk;
  // Visits whichever set is smaller, the chunks in range or the allocated ones; numbers are
  // collected first because clear erases map entries during the loop.
  if (last - first + 1 > chunks_.size()) {
    std::vector<std::uint64_t> touched;
    for (const auto& [chunk, cells] : chunks_) {
      if (chunk >= first && chunk <= last) touched.push_back(chunk);
    }
    for (std::uint64_t chunk : touched) clear(chunk);
  } else {
    for (std::uint64_t chunk = first; chunk <= last; ++chunk) clear(chunk);
  }
}

std::pair<std::uint64_t, std::uint64_t> FlashProtection::region(std::uint64_t m) const {
  const unsigned bp = (sr1 >> 2) & 7u;
  switch (part) {
    case FlashPart::generic:
      return {0, 0};
    case FlashPart::s25flxxxs: {
      if (bp == 0) return {0, 0};
      // Doubles from 1/64 of the memory: with m = 16 MiB, bp 1 gives 256 KiB and bp 7 the whole
      // memory; sr2 bit 5 picks bottom over top.
      const std::uint64_t s = std::min(m, (m << (bp - 1)) / 64);
      const bool bottom = (sr2 >> 5) & 1u;
      return bottom ? std::pair{std::uint64_t{0}, s} : std::pair{m - s, m};
    }
    case FlashPart::s25fl064l: {
      const bool cmp = (sr2 >> 6) & 1u;
      const bool sec = (sr1 >> 6) & 1u;
      const bool bottom = (sr1 >> 5) & 1u;
      if (bp == 0)
        return cmp ? std::pair{std::uint64_t{0}, m} : std::pair{std::uint64_t{0}, std::uint64_t{0}};
      if (bp == 7)
        return cmp ? std::pair{std::uint64_t{0}, std::uint64_t{0}} : std::pair{std::uint64_t{0}, m};
      // With SEC sizes double from 4 KiB and stop at 32 KiB (bp 4 to 6); without, from 128 KiB,
      // e.g. bp 3 gives 512 KiB. CMP protects the complement.
      const unsigned steps = sec ? std::min(bp, 4u) : bp;
      const std::uint64_t s =
          std::min<std::uint64_t>(m, (sec ? 4096ull : 131072ull) << (steps - 1));
      if (!cmp) return bottom ? std::pair{std::uint64_t{0}, s} : std::pair{m - s, m};
      return bottom ? std::pair{s, m} : std::pair{std::uint64_t{0}, m - s};
    }
  }
  return {0, 0};
}

bool FlashProtection::covers(std::uint64_t memorySize, std::uint64_t address,
                             std::uint64_t length) const {
  const auto [first, second] = region(memorySize);
  // Half-open overlap test; a zero length never counts.
  return length > 0 && address < second && first < address + length;
}

}  // namespace tdcsim
