#include "modules/linkstream.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "hwlink.h"
#ifdef TDC_LINK_EXTENSIONS
#include "hwlink_ext.h"
#endif

struct LinkStream::Slot {
  std::mutex mutex;  // held while a handler runs
  std::atomic<bool> active{true};
  std::atomic<std::thread::id> caller{};
  BlockHandler onBlock;
  GapHandler onGap;

  // After it returns no handler of this slot runs again (from the handler's own thread: after
  // that call ends).
  void deactivate();

  template <typename F>
  void run(F&& f) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!active.load()) return;
    caller.store(std::this_thread::get_id());
    struct Reset {
      std::atomic<std::thread::id>& c;
      ~Reset() { c.store(std::thread::id{}); }
    } reset{caller};
    f();
  }
};

void LinkStream::Slot::deactivate() {
  active.store(false);
  // Wait for a call in progress, unless it is this thread's own.
  if (caller.load() != std::this_thread::get_id()) {
    std::lock_guard<std::mutex> lock(mutex);
  }
}

std::error_code LinkStream::attach(hwlink& link, std::uint8_t streamId, BlockHandler onBlock,
                                   GapHandler onGap) {
  // The link replaces the handler of the same stream; another stream's is removed.
  if (slot_ && (link_ != &link || streamId_ != streamId)) {
    detach();
  } else if (slot_) {
    slot_->deactivate();
  }
  auto slot = std::make_shared<Slot>();
  slot->onBlock = std::move(onBlock);
  slot->onGap = std::move(onGap);
  slot_ = slot;
  link_ = &link;
  streamId_ = streamId;
  auto block = [slot](std::uint8_t, std::unique_ptr<std::vector<unsigned>> words) {
    slot->run([&] { slot->onBlock(std::move(words)); });
  };
#ifdef TDC_LINK_EXTENSIONS
  hwlink_ext::stream_gap_handler gap;
  if (slot->onGap) {
    gap = [slot](std::uint8_t, std::uint64_t words) { slot->run([&] { slot->onGap(words); }); };
  }
  return hwlink_ext::setStreamCallback(link, streamId, std::move(block), std::move(gap));
#else
  link.setStreamCallback(streamId, std::move(block));
  return {};
#endif
}

void LinkStream::detach() {
  if (!slot_) return;
  slot_->deactivate();
#ifdef TDC_LINK_EXTENSIONS
  hwlink_ext::deleteStreamCallback(*link_, streamId_);
#else
  // The link can only replace the handler: with one that drops the blocks.
  link_->setStreamCallback(streamId_, [](std::uint8_t, std::unique_ptr<std::vector<unsigned>>) {});
#endif
  slot_.reset();
  link_ = nullptr;
}

bool LinkStream::reportsGaps() {
#ifdef TDC_LINK_EXTENSIONS
  return true;
#else
  return false;
#endif
}

bool setLinkStreamQueueLimit([[maybe_unused]] hwlink& link, [[maybe_unused]] std::uint64_t bytes) {
#ifdef TDC_LINK_EXTENSIONS
  hwlink_ext::setStreamQueueLimit(link, bytes);
  return true;
#else
  return false;
#endif
}
