// The time-tag stream comes from the device: any words, cut into blocks anywhere, must decode
// without a crash, a hang or unbounded memory, and the cut must not change the result.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "modules/ttmdecoder.h"

namespace {

// First bytes: the layout and the options; then the words. Block boundaries fall where a
// word's low byte is 0x5A.
std::vector<TTMMeasurement> run(const std::vector<std::uint32_t>& words, unsigned int channelBits,
                                bool edgeBit, std::uint64_t period, TTMDecoder::Options options,
                                bool split) {
  TTMDecoder decoder(channelBits, edgeBit);
  decoder.setSyncPeriod(period);
  decoder.setSyntheticLimit(4096);  // the bound is what counts here, not its size
  // Batches are bounded one by one; keep them only where they are compared.
  const bool keep = !options.syncReconstruct || period == 0;
  std::vector<TTMMeasurement> all, out;
  const auto collect = [&] {
    if (keep) all.insert(all.end(), out.begin(), out.end());
    out.clear();
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i <= words.size(); ++i) {
    if (i == words.size() || (split && (words[i] & 0xFF) == 0x5A)) {
      // An end marker stops a call; later words wait for the next one.
      decoder.decode(std::span(words).subspan(start, i - start), out, options);
      collect();
      start = i;
    }
  }
  while (!decoder.carryOver().empty()) {
    const std::size_t before = decoder.carryOver().size();
    decoder.decode({}, out, options);
    collect();
    if (decoder.carryOver().size() == before) break;  // an incomplete packet
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const unsigned int channelBits = data[0] % 33;
  const bool edgeBit = (data[1] & 1) != 0 && channelBits < 32;
  const std::uint64_t period = data[2] & 0x0F;  // tiny periods: the worst case for SYNC insertion
  const TTMDecoder::Options options{(data[3] & 1) != 0, (data[3] & 2) != 0};
  std::vector<std::uint32_t> words((size - 4) / 4);
  if (!words.empty()) std::memcpy(words.data(), data + 4, words.size() * 4);
  const auto whole = run(words, channelBits, edgeBit, period, options, false);
  const auto cut = run(words, channelBits, edgeBit, period, options, true);
  // The SYNC replacement rule looks at one batch, so only compare without reconstruction.
  if ((!options.syncReconstruct || period == 0) && whole != cut) __builtin_trap();
  return 0;
}
