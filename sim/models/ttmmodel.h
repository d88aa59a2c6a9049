// Firmware model of the time-tag module.
//
// While enabled it tags every edge of the input signals that both the channel (its edge
// register) and the module's edge filter let through, and sends the tags on its stream as the
// firmware does: packets of a header (word count, time-base bits), the time base's high word and
// data words [channel][edge][timestamp], cut into blocks of a bounded size regardless of packet
// boundaries. Disabling flushes what is pending and closes the stream with an end marker.
//
// The link has a capacity (words per second); packets that do not fit are dropped whole, as by
// an overflowing FIFO, and their tags count in the lost-event counter. A fault register drops a
// number of packets the same way. When the model itself falls behind the wall clock (a loaded
// host), it holds simulated time while it catches up (Firmware::holdClock): nothing is lost and
// simulated time runs as fast as the model can tag. Where the clock cannot be held (the
// description's "real_time", for testing loss handling) it catches up in bounded steps; once it
// is too far behind (a quarter second, or two million tags) it tags only the last flush intervals
// before now and counts the expected tags of the time it skipped as lost, like an instrument
// whose FIFO overflowed.
//
// Registers (byte offsets): 4 LSB exponent, 8 channel bits, 12 stream id, 16 edge bit (power-on
// values from the description), 256 enable, 264/268 lost events (high, low), 272 edge filter
// (write port: one word per channel, the first marked with bit 7). Simulation knobs, set as
// power-on values in the description or written by tests:
//   0x380  link capacity in words per second (0: 100 M)
//   0x384  largest stream block in words (0: 16384)
//   0x388  write n: drop the next n packets
//   0x38C  flush interval in simulated microseconds (0: 1000)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "model.h"
#include "signalmodel.h"

namespace tdcsim {

// The time-tag module (see the top of the file).
class TtmModel final : public RegisterBlock {
 public:
  // Register offsets (see the top of the file).
  static constexpr std::uint32_t kLsbExponent = 4;  // X: one tag LSB is 2^X TDC LSB
  static constexpr std::uint32_t kChannelBits = 8;  // width of a data word's channel field
  static constexpr std::uint32_t kStreamId = 12;    // stream number of the tags
  static constexpr std::uint32_t kEdgeBit = 16;     // nonzero: data words carry an edge bit
  static constexpr std::uint32_t kEnable = 256;     // 1 starts tagging, 0 stops and flushes
  static constexpr std::uint32_t kLostHi = 264;     // lost-event counter, high word (read-only)
  static constexpr std::uint32_t kLostLo = 268;     // lost-event counter, low word (read-only)
  // Write port: the edges to tag (bit 0 rising, bit 1 falling), one word per channel in
  // channel order; bit 7 marks channel 0's word.
  static constexpr std::uint32_t kEdgeFilter = 272;
  static constexpr std::uint32_t kLinkCapacity = 0x380;  // words per second the link carries
  static constexpr std::uint32_t kBlockWords = 0x384;    // largest stream block, words
  static constexpr std::uint32_t kDropPackets = 0x388;   // write n: drop the next n packets
  static constexpr std::uint32_t kFlushMicros = 0x38C;   // flush interval, simulated us

  static constexpr std::uint32_t kDefaultCapacity = 100'000'000;  // words/s for kLinkCapacity 0
  static constexpr std::uint32_t kDefaultBlockWords = 16384;      // for kBlockWords 0
  static constexpr std::uint32_t kDefaultFlushMicros = 1000;      // for kFlushMicros 0
  // Data words per packet.
  static constexpr std::uint32_t kPacketData = 1024;

  // Disabled, with the description's power-on values.
  explicit TtmModel(const ModuleDesc& desc);
  ~TtmModel() override;

  xfer_error read(std::uint32_t offset, std::uint32_t& value) override;
  // Enables, disables, fills the edge filter and drops packets as the registers say; the lost
  // counter ignores writes.
  xfer_error write(std::uint32_t offset, std::uint32_t value) override;
  void bind(Firmware& fw) override;
  void start() override;
  // The link closed: tagging stops without a flush or end marker.
  void stop() override;

  // Tags lost since power-on (what kLostHi/kLostLo read).
  std::uint64_t lost() const { return lost_; }
  // Tags sent since power-on.
  std::uint64_t tagged() const { return tagged_; }
  // Stream number of the acquisition in progress or last run.
  std::uint8_t streamId() const { return streamId_; }
  // Sees a copy of every block sent (for benchmarks that replay a stream); empty: none.
  void setStreamTap(std::function<void(const std::vector<std::uint32_t>&)> tap) {
    tap_ = std::move(tap);
  }

 private:
  void begin();
  void end();
  // Tags the edges up to `until` and sends them.
  void flush(SimTime until, bool endMarker);
  // Packs events_ into packets appended to words_, within the link's credit.
  void pack();
  // Tags the filter lets through, expected in [from, to) (LSB): what an overflow loses.
  std::uint64_t expectedTags(std::int64_t from, std::int64_t to) const;
  // Tags per second the filter lets through, expected at the current thresholds.
  double tagRate() const;
  void emit(std::vector<std::uint32_t>& words, bool endMarker);
  // Edges tagged per channel: the filter's and the channel's.
  void updateAllowed();

  std::unique_ptr<SignalModel> signal_;
  std::vector<ModuleModel*> channels_;  // by channel index; null where there is none
  std::vector<std::uint8_t> filter_;    // edge filter by channel
  std::size_t filterPos_ = 0;
  std::vector<std::uint8_t> allowed_;

  bool running_ = false;
  Firmware::TimerId timer_ = 0;
  Firmware::TimerId resumeTimer_ = 0;  // goes on with a flush that fell behind (time held)
  std::int64_t lastLsb_ = 0;           // generated up to here (TDC LSB)
  double credit_ = 0;                  // words the link can still take
  SimTime creditAt_ = 0;
  std::uint64_t dropPackets_ = 0;
  std::uint64_t lost_ = 0;
  std::uint64_t tagged_ = 0;

  // Layout of the acquisition in progress.
  unsigned int exponent_ = 0;
  unsigned int channelBits_ = 0;
  bool edgeBit_ = false;
  unsigned int timestampBits_ = 32;
  std::uint8_t streamId_ = 0;

  std::function<void(const std::vector<std::uint32_t>&)> tap_;
  std::vector<Event> events_;
  std::vector<std::uint32_t> words_;
};

}  // namespace tdcsim
