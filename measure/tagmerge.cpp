/*
 * Merges several inputs' time-ordered tag batches into one time-ordered stream. Each push,
 * advance, finish, fail or addLost changes an Input under mutex_, sets dirty_, and then calls
 * drain() with mutex_ released. drain() lets one thread at a time run collect(). collect() asks
 * limit() for the cutoff time, takes from each queue the prefix before that time, merges these
 * runs pairwise level by level into out_, and consumes them. The output then runs with only
 * delivery_ held, which is always taken before mutex_.
 */
#include "tagmerge.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace tdcmeasure {

namespace {

// Used as the empty minimum in limit() and push(), and as the watermark at which no later failure
// end exists.
constexpr std::uint64_t kEndOfTime = std::numeric_limits<std::uint64_t>::max();
// Tags taken from the front of a queue before what is left moves to the front: the copy is
// paid once per that many tags, and a queue holds at most twice its waiting tags beyond it.
constexpr std::size_t kCompactAfter = std::size_t{1} << 12;

// Stable two-way merges: on equal times `a` (the lower instruments) goes first. The selection
// is done with masks, not branches (finely interleaved inputs would mispredict every other tag).

// From the front, in rounds of as many steps as neither run can run out in.
Tag* mergeForward(const Tag* a, const Tag* ae, const Tag* b, const Tag* be, Tag* out) {
  // Each step uses exactly one tag from one run, so a round of min(remaining a, remaining b) steps
  // cannot read past either run. The loop repeats until one run is empty.
  for (;;) {
    const auto steps = std::min(ae - a, be - b);
    if (steps == 0) break;
    for (std::ptrdiff_t k = 0; k < steps; ++k) {
      // Strict less-than: on equal times `a` is taken, which keeps the merge stable.
      const std::uintptr_t takeB = b->timestamp < a->timestamp;
      // takeB 1 gives an all-ones mask and selects b's address; 0 selects a's.
      const std::uintptr_t mask = 0 - takeB;
      const auto pa = reinterpret_cast<std::uintptr_t>(a);
      const auto pb = reinterpret_cast<std::uintptr_t>(b);
      *out++ = *reinterpret_cast<const Tag*>((pb & mask) | (pa & ~mask));
      b += takeB;
      a += 1 - takeB;
    }
  }
  // At most one run still has tags, so the two copies append the rest in order.
  out = std::copy(a, ae, out);
  return std::copy(b, be, out);
}

// From both ends at once: the front takes the first tags of the order, the back the last ones,
// two chains of dependent loads that the processor runs side by side. Each round goes as many
// steps as keep both chains inside their runs and apart from each other; the middle that is
// left goes forward.
Tag* merge2(const Tag* a, const Tag* ae, const Tag* b, const Tag* be, Tag* out) {
  // All of `a` is at or before b's first tag, so the merge is a concatenation (ties put `a` first,
  // as the loop would). Both runs must be non-empty for the dereferences.
  if (a != ae && b != be && (ae - 1)->timestamp <= b->timestamp) {
    out = std::copy(a, ae, out);
    return std::copy(b, be, out);
  }
  const Tag* const a0 = a;
  const Tag* const b0 = b;
  const Tag* ab = ae;  // the back's next tags are ab[-1] and bb[-1]
  const Tag* bb = be;
  // The back chain writes downward from the end of the output; `end` is also the return value.
  Tag* ob = out + (ae - a) + (be - b);
  Tag* const end = ob;
  for (;;) {
    // Each step places two tags, one at the front and one at the back, so at most half of what is
    // left keeps the chains apart. For example, 3 + 4 unplaced gives 3 steps and leaves 1 for the
    // forward merge.
    const auto left = ((ab - a) + (bb - b)) / 2;
    // The run bounds keep the front's reads before ae and be, and the back's reads ab[-1] and
    // bb[-1] at or after a0 and b0.
    const auto steps = std::min({ae - a, be - b, ab - a0, bb - b0, left});
    if (steps == 0) break;
    for (std::ptrdiff_t k = 0; k < steps; ++k) {
      const std::uintptr_t takeB = b->timestamp < a->timestamp;
      const std::uintptr_t maskB = 0 - takeB;
      const auto pa = reinterpret_cast<std::uintptr_t>(a);
      const auto pb = reinterpret_cast<std::uintptr_t>(b);
      *out++ = *reinterpret_cast<const Tag*>((pb & maskB) | (pa & ~maskB));
      b += takeB;
      a += 1 - takeB;

      // Strict greater-than: on equal times b's tag goes to the back first, so `a` still precedes
      // `b` among ties.
      const std::uintptr_t takeA = (ab - 1)->timestamp > (bb - 1)->timestamp;
      const std::uintptr_t maskA = 0 - takeA;
      const auto qa = reinterpret_cast<std::uintptr_t>(ab - 1);
      const auto qb = reinterpret_cast<std::uintptr_t>(bb - 1);
      *--ob = *reinterpret_cast<const Tag*>((qa & maskA) | (qb & ~maskA));
      ab -= takeA;
      bb -= 1 - takeA;
    }
  }
  // The middle left between the chains is exactly ob - out tags, so the forward merge ends where
  // the back chain began.
  mergeForward(a, ab, b, bb, out);
  return end;
}

}  // namespace

GroupChannels::GroupChannels(std::size_t instruments, std::size_t stride)
    : instruments_(instruments), stride_(stride) {
  // Each factor is bounded before the product is tested, so instruments * stride cannot overflow.
  if (instruments == 0 || stride == 0 || instruments > TagStream::FIRST_VIRTUAL ||
      stride > TagStream::FIRST_VIRTUAL || instruments * stride > TagStream::FIRST_VIRTUAL) {
    throw std::invalid_argument("group channels: " + std::to_string(instruments) +
                                " instruments x " + std::to_string(stride) +
                                " channels each; the group carries at most " +
                                std::to_string(TagStream::FIRST_VIRTUAL) +
                                " channels, and at least one instrument of "
                                "at least one channel");
  }
}

Channel GroupChannels::global(std::size_t instrument, std::size_t channel) const {
  if (instrument >= instruments_ || channel >= stride_) {
    throw std::out_of_range("group channels: instrument " + std::to_string(instrument) +
                            " channel " + std::to_string(channel) + " does not exist (" +
                            std::to_string(instruments_) + " instruments of " +
                            std::to_string(stride_) + " channels)");
  }
  // For example, instrument 2, channel 3 with stride 16 gives channel 35.
  return static_cast<Channel>(instrument * stride_ + channel);
}

struct TagMerge::Input {
  std::vector<Tag> queue;  // waiting tags from `head` on, group channel numbers
  std::size_t head = 0;
  std::uint64_t watermark = 0;
  bool finished = false;
  // lost is the reported total, lostPending is what the next batch carries, and lostTotal is the
  // last running count given to noteLostTotal.
  std::uint64_t lost = 0, lostPending = 0, lostTotal = 0;

  std::size_t size() const { return queue.size() - head; }
  const Tag* begin() const { return queue.data() + head; }
  // An emptied queue is cleared at no copy cost. Otherwise the consumed front is erased only once
  // head reaches kCompactAfter and passes half the queue. For example, with 10000 queued and head
  // 6000, 4000 are moved to the front.
  void consume(std::size_t n) {
    head += n;
    if (head == queue.size()) {
      queue.clear();
      head = 0;
    } else if (head >= kCompactAfter && head > queue.size() / 2) {
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
};

TagMerge::TagMerge(const Options& options, Output output)
    : channels_(options.inputs, options.stride),
      capacity_(options.capacity),
      maxWait_(options.maxWait),
      output_(std::move(output)),
      inputs_(options.inputs),
      lostOut_(options.inputs) {
  if (capacity_ == 0) throw std::invalid_argument("tag merge: capacity must be at least 1 tag");
  if (maxWait_.count() < 0) throw std::invalid_argument("tag merge: negative wait");
  if (!output_) throw std::invalid_argument("tag merge: no output");
}

TagMerge::~TagMerge() = default;

TagMerge::Output TagMerge::into(TagStream& stream) {
  // `stream` is captured by reference, so it must outlive every call of the returned output.
  return [&stream](const Batch& b) {
    std::uint64_t lost = 0;
    for (const auto l : b.lost) lost += l;
    if (lost > 0) stream.addLost(lost);
    if (!b.tags.empty()) stream.push(b.tags);
    if (b.last) stream.flush();
  };
}

void TagMerge::check(std::size_t input) const {
  if (input >= inputs_.size()) {
    throw std::out_of_range("tag merge: instrument " + std::to_string(input) + " does not exist (" +
                            std::to_string(inputs_.size()) + " instruments)");
  }
}

namespace {

// The refusal of a batch that breaks the input's contract: `tags` not in time order from
// `watermark` on, or a channel at or beyond the stride.
[[noreturn]] void refuse(std::size_t input, std::span<const Tag> tags, std::uint64_t watermark,
                         std::size_t stride) {
  // Re-scans the batch only to name the first fault; the logic_error is reached only if push
  // flagged a batch that this scan finds no fault in.
  std::uint64_t prev = watermark;
  for (std::size_t k = 0; k < tags.size(); ++k) {
    if (tags[k].channel >= stride) {
      throw std::invalid_argument("tag merge: instrument " + std::to_string(input) +
                                  " gave channel " + std::to_string(tags[k].channel) +
                                  "; the group numbers " + std::to_string(stride) +
                                  " channels per instrument");
    }
    if (tags[k].timestamp < prev) {
      if (k == 0) {
        throw std::invalid_argument("tag merge: instrument " + std::to_string(input) +
                                    " gave a tag at " + std::to_string(tags[k].timestamp) +
                                    " after saying none would come before " +
                                    std::to_string(watermark));
      }
      throw std::invalid_argument("tag merge: instrument " + std::to_string(input) +
                                  " gave a tag at " + std::to_string(tags[k].timestamp) +
                                  " after one at " + std::to_string(prev) +
                                  "; each input must be in time order");
    }
    prev = tags[k].timestamp;
  }
  throw std::logic_error("tag merge: refused a batch without fault");
}

}  // namespace

bool TagMerge::push(std::size_t input, std::span<const Tag> tags) {
  check(input);
  // An empty batch returns before the lock and leaves the watermark unchanged.
  if (tags.empty()) return true;
  const std::size_t stride = channels_.stride();
  {
    std::unique_lock lock(mutex_);
    Input& in = inputs_[input];
    if (ended_ || in.finished) {
      dropped_ += tags.size();
      return false;
    }
    const auto fits = [&] {
      // A batch into an empty queue is always taken, even above capacity. After an end the
      // predicate is true, so waiting pushes wake up.
      return ended_ || in.finished || in.size() == 0 || in.size() + tags.size() <= capacity_;
    };
    if (!fits() && maxWait_.count() > 0) {
      ++blocked_;
      // Woken by the notify_all in collect() when queues shrink or the merge ends, and by the one
      // in fail().
      room_.wait_for(lock, maxWait_, fits);
      --blocked_;
    }
    if (!fits()) {
      // The input that holds the others back: the smallest watermark of the others running.
      std::size_t lagging = input;
      std::uint64_t w = kEndOfTime;
      for (std::size_t i = 0; i < inputs_.size(); ++i) {
        if (i != input && !inputs_[i].finished && inputs_[i].watermark < w) {
          w = inputs_[i].watermark;
          lagging = i;
        }
      }
      throw TagMergeOverflow(
          "tag merge: instrument " + std::to_string(lagging) + " holds the group back at time " +
              std::to_string(inputs_[lagging].watermark) + "; instrument " + std::to_string(input) +
              " has " + std::to_string(in.size()) + " tags waiting and " +
              std::to_string(tags.size()) + " more came, at most " + std::to_string(capacity_) +
              " may wait (waited " + std::to_string(maxWait_.count()) + " ms)",
          lagging);
    }
    // The wait released the lock, so the merge may have ended or this input finished meanwhile.
    if (ended_ || in.finished) {
      dropped_ += tags.size();
      return false;
    }
    // Copied with the group's channel numbers, checked on the way (one pass); a batch that
    // breaks the contract is taken back.
    const std::size_t at = in.queue.size();
    in.queue.resize(at + tags.size());
    const auto base = static_cast<Channel>(input * stride);
    Tag* dst = in.queue.data() + at;
    // prev starts at the watermark, so the first tag may equal it but not precede it.
    std::uint64_t prev = in.watermark;
    bool bad = false;
    for (const Tag& t : tags) {
      // The faults are gathered across the whole batch and tested once at the end.
      bad |= (t.channel >= stride) | (t.timestamp < prev);
      prev = t.timestamp;
      *dst = t;
      dst->channel = static_cast<Channel>(dst->channel + base);
      ++dst;
    }
    if (bad) {
      // Truncating back to `at` removes every copied tag before refuse() throws; unique_lock
      // releases mutex_.
      in.queue.resize(at);
      refuse(input, tags, in.watermark, stride);
    }
    // The watermark becomes the last tag's time, not past it, since tags of that time may still
    // follow.
    in.watermark = tags.back().timestamp;
    dirty_ = true;
  }
  drain();
  return true;
}

void TagMerge::advance(std::size_t input, std::uint64_t watermark) {
  check(input);
  {
    std::lock_guard lock(mutex_);
    Input& in = inputs_[input];
    // A watermark that does not move forward, or one arriving after the input finished, changes
    // nothing.
    if (in.finished || ended_ || watermark <= in.watermark) return;
    in.watermark = watermark;
    dirty_ = true;
  }
  drain();
}

void TagMerge::finish(std::size_t input) {
  check(input);
  {
    std::lock_guard lock(mutex_);
    Input& in = inputs_[input];
    if (in.finished || ended_) return;
    in.finished = true;
    dirty_ = true;
  }
  drain();
}

void TagMerge::fail(std::size_t input, const std::string& message) {
  check(input);
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    Input& in = inputs_[input];
    // Only the first failure sets the end. For example, watermark 500 gives failEnd_ 501, so tags
    // up to and including 500 go out. A watermark at kEndOfTime cannot take +1, so failAll_ stands
    // for it.
    if (!ending_) {
      ending_ = true;
      error_ = "instrument " + std::to_string(input) + ": " + message;
      failAll_ = in.watermark == kEndOfTime;
      failEnd_ = failAll_ ? kEndOfTime : in.watermark + 1;
    }
    in.finished = true;
    dirty_ = true;
    // Pushes waiting on this input or on others re-test their predicate against the finished flag.
    room_.notify_all();
  }
  drain();
}

// m is the smallest watermark of running inputs (kEndOfTime if none). While failing, the end comes
// once every running input has reached failEnd_. For example, with failEnd_ 501 and another input
// at 300, before is 300; once it reaches 600, end is set and before is 501.
void TagMerge::limit(std::uint64_t& before, bool& all, bool& end) const {
  bool live = false;
  std::uint64_t m = kEndOfTime;
  for (const Input& in : inputs_) {
    if (!in.finished) {
      live = true;
      m = std::min(m, in.watermark);
    }
  }
  if (!ending_ || failAll_) {
    all = !live;
    before = m;
    end = all;
    return;
  }
  all = false;
  end = !live || m >= failEnd_;
  before = end ? failEnd_ : m;
}

bool TagMerge::collect(bool& last) {
  std::uint64_t before = 0;
  bool all = false, end = false;
  limit(before, all, end);

  // What may go out of each input: a prefix of its queue.
  struct Run {
    const Tag* b;
    const Tag* e;
  };
  std::vector<Run> runs;
  runs.reserve(inputs_.size());
  std::vector<std::size_t> counts(inputs_.size(), 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    Input& in = inputs_[i];
    const Tag* b = in.begin();
    const Tag* e = b + in.size();
    if (!all) {
      // Takes only tags strictly before `before`, so tags at a running input's watermark wait for
      // possible equal-time tags from others.
      e = std::lower_bound(b, e, before,
                           [](const Tag& t, std::uint64_t v) { return t.timestamp < v; });
    }
    counts[i] = static_cast<std::size_t>(e - b);
    total += counts[i];
    if (b != e) runs.push_back({b, e});
  }

  // Pairwise merges of neighbours (lower instruments on the left), level by level, the last
  // level into out_.
  if (out_.size() < total) out_.resize(total);
  std::size_t levels = 0;
  // levels = ceil(log2(runs)). For example, 5 runs go 5, 3, 2, 1 in 3 levels.
  for (std::size_t n = runs.size(); n > 1; n = (n + 1) / 2) ++levels;
  if (levels == 0) {
    if (!runs.empty()) std::copy(runs[0].b, runs[0].e, out_.data());
  } else {
    if (scratch_.size() < total) scratch_.resize(total);
    for (std::size_t level = 0; level < levels; ++level) {
      // Targets alternate so that the final level lands in out_. With 3 levels the order is out_,
      // scratch_, out_, and no level reads the buffer it writes.
      Tag* target = (levels - 1 - level) % 2 == 0 ? out_.data() : scratch_.data();
      Tag* w = target;
      std::vector<Run> next;
      next.reserve((runs.size() + 1) / 2);
      for (std::size_t k = 0; k < runs.size(); k += 2) {
        Tag* start = w;
        if (k + 1 < runs.size()) {
          w = merge2(runs[k].b, runs[k].e, runs[k + 1].b, runs[k + 1].e, w);
        } else {
          // An odd last run is copied unmerged. Pairing neighbours keeps lower instruments on the
          // left, so ties keep instrument order.
          w = std::copy(runs[k].b, runs[k].e, w);
        }
        next.push_back({start, w});
      }
      runs = std::move(next);
    }
  }

  bool consumed = false;
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    if (counts[i] > 0) {
      // Consuming is done only after merging, because the runs point into the queues.
      inputs_[i].consume(counts[i]);
      consumed = true;
    }
  }
  if (end) {
    // Tags past the end are counted as dropped and their memory is released.
    for (Input& in : inputs_) {
      dropped_ += in.size();
      if (in.size() > 0) consumed = true;
      in.queue.clear();
      in.queue.shrink_to_fit();
      in.head = 0;
    }
    ended_ = true;
  }
  if (consumed || end) room_.notify_all();
  bool anyLost = false;
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    // Each pending count goes into the batch and is reset, so each loss is carried by one batch.
    lostOut_[i] = std::exchange(inputs_[i].lostPending, 0);
    anyLost |= lostOut_[i] > 0;
  }
  outCount_ = total;
  delivered_ += total;
  last = end;
  return total > 0 || anyLost || end;
}

void TagMerge::drain() {
  // If another thread is delivering, this one returns; that thread's loop sees dirty_ and collects
  // again.
  std::unique_lock delivering(delivery_, std::try_to_lock);
  if (!delivering.owns_lock()) return;  // the thread delivering now sees what changed
  std::unique_lock lock(mutex_);
  for (;;) {
    // ended_ is set by the collect that built the last batch, so the loop stops after delivering
    // it.
    if (!dirty_ || ended_) {
      delivering.unlock();  // before mutex_: a change made after this finds delivery_ free
      return;
    }
    dirty_ = false;
    bool last = false;
    // Nothing to deliver: the loop re-tests dirty_, which only another thread can have set
    // meanwhile.
    if (!collect(last)) continue;
    const std::string_view error = last ? std::string_view(error_) : std::string_view();
    // The output runs without mutex_, so other inputs keep pushing. out_ and lostOut_ stay put
    // because only the holder of delivery_ writes them. An exception leaves through both
    // unique_locks with dirty_ already cleared.
    lock.unlock();
    output_(Batch{std::span<const Tag>(out_.data(), outCount_), lostOut_, last, error});
    lock.lock();
  }
}

bool TagMerge::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::string TagMerge::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::uint64_t TagMerge::lost(std::size_t input) const {
  check(input);
  std::lock_guard lock(mutex_);
  return inputs_[input].lost;
}

void TagMerge::addLost(std::size_t input, std::uint64_t tags) {
  check(input);
  if (tags == 0) return;
  {
    std::lock_guard lock(mutex_);
    // Losses reported after the end are not counted.
    if (ended_) return;
    inputs_[input].lost += tags;
    inputs_[input].lostPending += tags;
    dirty_ = true;
  }
  drain();
}

void TagMerge::noteLostTotal(std::size_t input, std::uint64_t total) {
  check(input);
  std::uint64_t more = 0;
  {
    std::lock_guard lock(mutex_);
    Input& in = inputs_[input];
    // A total below the previous one counts as a restart from 0. For example, 10 then 4 adds 4,
    // while 10 then 15 adds 5.
    more = total >= in.lostTotal ? total - in.lostTotal : total;
    in.lostTotal = total;
  }
  // Called after mutex_ is released, since addLost takes it itself; a zero difference returns at
  // once.
  addLost(input, more);
}

std::uint64_t TagMerge::delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

std::uint64_t TagMerge::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t TagMerge::blocked() const {
  std::lock_guard lock(mutex_);
  return blocked_;
}

std::uint64_t TagMerge::watermark(std::size_t input) const {
  check(input);
  std::lock_guard lock(mutex_);
  return inputs_[input].watermark;
}

std::size_t TagMerge::waiting(std::size_t input) const {
  check(input);
  std::lock_guard lock(mutex_);
  return inputs_[input].size();
}

}  // namespace tdcmeasure
