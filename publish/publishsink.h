// A publisher as a sink of a recording (formats/tagsinks.h): every batch is published with the
// instrument's lost count as last read, and the end with the final one. The publisher is bound
// (and its subscribers awaited) by the program before the plan starts; it outlives the
// recording.
//
//   plan.add(std::make_unique<tdcpublish::RecordingSink>(publisher));
#pragma once

#include <optional>

#include "publish.h"
#include "tagsinks.h"
#include "timetag.h"

namespace tdcpublish {

// Publishes a recording's tags.
class RecordingSink : public tdcformats::TagSink {
 public:
  // `publisher` must outlive the sink.
  explicit RecordingSink(Publisher& publisher) : publisher_(publisher) {}
  // The kind: a publisher.
  tdcformats::SinkKind kind() const override { return tdcformats::SinkKind::Publisher; }
  // Nothing to create: the publisher is bound.
  void open(std::size_t, TTMModule*, bool) override { before_ = publisher_.tagsPublished(); }
  // Publishes the batch.
  bool write(std::span<const tdc::TimeTag> batch, std::uint64_t lostSoFar) override {
    publisher_.publish(batch, lostSoFar);
    return true;
  }
  // Tells the subscribers the acquisition ended (not when it failed: the lost count is then
  // unknown).
  tdcformats::SinkResult close(std::optional<std::uint64_t> lost, bool) override {
    if (lost) publisher_.publishEnd(*lost);
    tdcformats::SinkResult r;
    r.kind = kind();
    r.tags = publisher_.tagsPublished() - before_;
    return r;
  }

 private:
  Publisher& publisher_;
  std::uint64_t before_ = 0;
};

}  // namespace tdcpublish
