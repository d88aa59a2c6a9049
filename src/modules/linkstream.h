// A data stream's handler on the device link, the same on every link.
//
// Links differ here. The stand-in link can remove a stream's handler (waiting for a call in
// progress), tells a stream's handler of blocks its own queue dropped, and has a byte limit for
// that queue; a link with only the common calls can do none of this, so a handler can only be
// replaced, by one that does nothing. Which kind of link the library talks to is fixed when it
// is built (linkstream.cpp is the only place that knows).
//
// LinkStream gives the modules one behaviour on both: after detach() returns, none of the
// module's handlers runs again, whatever the link does with the handler it held. Where the link
// reports no gaps, losses show in the data: the decoders drop and count what they cannot place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

class hwlink;

class LinkStream {
 public:
  // Takes each block of the stream (its 32-bit words), on the link's delivery thread.
  using BlockHandler = std::function<void(std::unique_ptr<std::vector<unsigned>>)>;
  // Words of the stream the link dropped before the next block.
  using GapHandler = std::function<void(std::uint64_t)>;

  LinkStream() = default;
  ~LinkStream() { detach(); }
  LinkStream(const LinkStream&) = delete;
  LinkStream& operator=(const LinkStream&) = delete;

  // Hands the stream's blocks to `onBlock` on the link's thread; `onGap` is called only where
  // the link reports gaps (reportsGaps()). Replaces an earlier attach.
  std::error_code attach(hwlink& link, std::uint8_t streamId, BlockHandler onBlock,
                         GapHandler onGap = {});
  // After it returns neither handler runs again (from the handler's own thread: after that
  // call ends). Harmless when not attached.
  void detach();

  // True when the link tells of stream blocks it dropped.
  static bool reportsGaps();

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
  hwlink* link_ = nullptr;
  std::uint8_t streamId_ = 0;
};

// Sets the link's own byte limit for queued stream blocks, where it has one: false (and nothing
// done) on a link without it.
bool setLinkStreamQueueLimit(hwlink& link, std::uint64_t bytes);
