// The time-tag stream comes from the device: any words, cut into blocks anywhere, must decode
// without a crash, a hang or unbounded memory, and the cut must not change the result. A tag is
// never on a channel or edge the firmware does not send, nothing comes from a discarded packet,
// and the unit conversion scales every timestamp by its factor.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "modules/tdcchannel.h"
#include "modules/ttmdecoder.h"

namespace {

struct Setup {
  unsigned int channelBits = 0;
  bool edgeBit = false;
  std::uint64_t period = 0;
  TTMDecoder::Options options;
  unsigned int channels = 256;                      // the TDC's channel count
  std::vector<TDCChannel::edgeTrigger_type> edges;  // accepted edges; empty: all
  std::uint64_t factor = 0;
};

// Block boundaries fall where a word's low byte is 0x5A.
std::vector<TTMMeasurement> run(const std::vector<std::uint32_t>& words, const Setup& s, bool split,
                                bool discarding = false) {
  TTMDecoder decoder(s.channelBits, s.edgeBit);
  decoder.setSyncPeriod(s.period);
  decoder.setSyntheticLimit(4096);  // the bound is what counts here, not its size
  decoder.setChannelCount(s.channels);
  if (!s.edges.empty()) decoder.setAcceptedEdges(s.edges);
  decoder.setConversionFactor(s.factor);
  const std::atomic<bool> discard{discarding};
  // Batches are bounded one by one; keep them only where they are compared.
  const bool keep = !s.options.syncReconstruct || s.period == 0;
  std::vector<TTMMeasurement> all, out;
  const auto collect = [&] {
    if (discarding && !out.empty()) __builtin_trap();  // nothing from a discarded packet
    if (keep) all.insert(all.end(), out.begin(), out.end());
    out.clear();
  };
  std::size_t start = 0;
  bool ended = false;
  for (std::size_t i = 0; i <= words.size() && !ended; ++i) {
    if (i == words.size() || (split && (words[i] & 0xFF) == 0x5A)) {
      // An end marker stops a call; later words wait for the next one. Discarding ends there.
      ended = decoder.decode(std::span(words).subspan(start, i - start), out, s.options, discard);
      collect();
      start = i;
    }
  }
  while (!ended && !decoder.carryOver().empty()) {
    const std::size_t before = decoder.carryOver().size();
    ended = decoder.decode({}, out, s.options, discard);
    collect();
    if (decoder.carryOver().size() == before) break;  // an incomplete packet
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  // First bytes: the layout, the options, the channels and edges the firmware tags, the SYNC
  // period and the unit; then the words.
  const unsigned int requestedBits = data[0] % 33;
  Setup s;
  s.edgeBit = (data[1] & 1) != 0;
  if (requestedBits + (s.edgeBit ? 1 : 0) > 8) {
    // Too few timestamp bits for the time base: refused, never decoded wrong.
    try {
      TTMDecoder refused(requestedBits, s.edgeBit);
      __builtin_trap();
    } catch (const std::invalid_argument&) {
    }
    return 0;
  }
  s.channelBits = requestedBits;
  // Tiny periods are the worst case for SYNC insertion; large ones are realistic (a 10 us SYNC
  // at a 3.9 ps LSB is 2.56e6 LSB).
  s.period = (data[1] & 2) != 0 ? (std::uint64_t{data[2]} << 16 | 0x2710) : (data[2] & 0x0F);
  s.options = {(data[3] & 1) != 0, (data[3] & 2) != 0};
  s.channels = data[4] == 0 ? 256 : data[4];
  if ((data[3] & 4) != 0) {
    for (unsigned int c = 0; c < 8; ++c) {
      s.edges.push_back(
          static_cast<TDCChannel::edgeTrigger_type>((data[5] >> c & 1) | (data[6] >> c & 1) << 1));
    }
  }
  if ((data[3] & 8) != 0) s.factor = std::uint64_t{data[7]} << 56 | 0x123456789ABCull;
  std::vector<std::uint32_t> words((size - 8) / 4);
  if (!words.empty()) std::memcpy(words.data(), data + 8, words.size() * 4);

  const auto whole = run(words, s, false);
  const auto cut = run(words, s, true);
  // The SYNC replacement rule looks at one batch, so only compare without reconstruction.
  const bool reconstructs = s.options.syncReconstruct && s.period != 0;
  if (!reconstructs && whole != cut) __builtin_trap();
  if (!reconstructs && s.factor == 0) {
    const unsigned int layoutChannels = 1u << s.channelBits;
    for (const auto& m : whole) {
      if (m.channel >= layoutChannels || m.channel >= s.channels) __builtin_trap();
      if (!s.edges.empty() && m.channel != 0 &&
          (m.channel >= s.edges.size() || (s.edgeBit && (s.edges[m.channel] & m.edge) == 0) ||
           s.edges[m.channel] == 0)) {
        __builtin_trap();
      }
    }
  }
  if (s.factor != 0 && !reconstructs) {
    // The same stream without conversion, scaled afterwards.
    Setup raw = s;
    raw.factor = 0;
    auto scaled = run(words, raw, false);
    TTMDecoder::rescale(scaled, s.factor);
    if (scaled != whole) __builtin_trap();
  }
  run(words, s, true, true);
  return 0;
}
