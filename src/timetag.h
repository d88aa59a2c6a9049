// The time tag: one detected edge on one input, with its timestamp. Measurements, recordings in
// other formats and publishers all work on tags; this header gives them the type without the
// driver of the time-tagging module (modules/ttmmodule.h), which delivers them from the
// instrument.
//
// The edge values are the bits of the channels' edge-trigger register (bit 0 rising, bit 1
// falling) and the layout of a tag is fixed: binary files, the C interface and the Python
// bindings rely on both.
#pragma once

#include <cstdint>

namespace tdc {

// One time tag.
struct TimeTag {
  // The edges of an input: bit 0 rising, bit 1 falling. A tag carries RISING or FALLING.
  enum Edge : std::uint8_t { NONE = 0, RISING = 1, FALLING = 2, BOTH = 3 };

  TimeTag() = default;
  // A tag of `channel` on `edge` at `timestamp`.
  TimeTag(std::uint8_t channel, Edge edge, std::uint64_t timestamp)
      : channel(channel), edge(edge), timestamp(timestamp) {}
  // Same channel, edge and timestamp.
  bool operator==(const TimeTag&) const = default;

  // Channel index; 0 is the SYNC channel.
  std::uint8_t channel = 0;
  // RISING or FALLING.
  Edge edge = NONE;
  // Hardware LSB units, or the converted unit when a conversion factor is in force.
  std::uint64_t timestamp = 0;
};

}  // namespace tdc

// The time tag under the name the time-tagging module gave it first.
using TTMMeasurement = tdc::TimeTag;
