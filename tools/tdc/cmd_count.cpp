// tdc count: events per channel over an integration time, once or one line per integration.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>

#include "commands.h"
#include "interrupt.h"
#include "modules/tdcchannel.h"
#include "modules/tdccountermodule.h"
#include "modules/virtual/tdcmodule.h"
#include "units.h"

namespace tdctool {
namespace {

// Options as CLI11 fills them in. The time stays text until run parses it, so that a malformed
// value becomes a usage error there.
struct CountArgs {
  std::string time = "100ms";
  unsigned int counter = 0;
  bool watch = false;
  std::size_t blocks = 0;  // 0: until Ctrl-C
};

// One integration as the counter pushed it. It holds its length in seconds and one count per
// channel, indexed by channel number.
struct Block {
  double seconds;
  std::vector<std::uint32_t> counts;
  std::uint64_t dropped = 0;  // the counter's dropped pushes when this block arrived
};

// Blocks the counter pushes, as its thread hands them over.
class BlockQueue {
 public:
  explicit BlockQueue(const TDCCounterModule& counter) : counter_(counter) {}
  // The returned function runs on the counter's thread. It copies the time and values under the
  // counter's valueMutex and releases that lock. Only then does it append under the queue's own
  // mutex, so the two locks are never held at the same time. notify_all wakes a waiting next().
  TDCCounterModule::callback_t callback() {
    return [this](std::mutex& valueMutex, TDCCounterModule::seconds& time,
                  const std::vector<std::uint32_t>& values) {
      Block b;
      {
        std::lock_guard<std::mutex> lock(valueMutex);
        // The dropped-push total is sampled when the block arrives. This lets the watch loop work
        // out how many pushes went missing just before this block.
        b = Block{time.count(), values, counter_.droppedPushes()};
      }
      std::lock_guard<std::mutex> lock(mutex_);
      blocks_.push_back(std::move(b));
      cv_.notify_all();
    };
  }
  // The next block, or nothing when `slice` passed without one.
  std::optional<Block> next(std::chrono::milliseconds slice) {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a predicate, wait_for returns false only if the deque is still empty when the slice
    // runs out, so spurious wakeups cannot yield an empty pop.
    if (!cv_.wait_for(lock, slice, [this] { return !blocks_.empty(); })) return std::nullopt;
    Block b = std::move(blocks_.front());
    blocks_.pop_front();
    return b;
  }

 private:
  // Borrowed, so the counter must outlive the queue. It is used only to read droppedPushes.
  const TDCCounterModule& counter_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Block> blocks_;
};

const char* typeName(TDCCounterModule::counter_type type) {
  return type == TDCCounterModule::BELTBUS ? "belt bus" : "input logic";
}

// Zero or negative seconds give a rate of 0 instead of dividing by zero.
double rateOf(std::uint32_t count, double seconds) {
  return seconds > 0 ? count / seconds : 0.0;
}

void run(const GlobalOptions& options, const CountArgs& args) {
  double requested = 0;
  try {
    requested = parseDuration(args.time);
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, std::string("--time: ") + e.what());
  }
  // Giving --blocks implies watch mode even without --watch.
  const bool watch = args.watch || args.blocks > 0;

  Session session(options);
  TDCCounterModule& counter = session.module<TDCCounterModule>(args.counter);
  TDCModule& tdc = counter.getTDC();
  const unsigned int channels = counter.channelCount();

  // integration is what the counter actually set, which may be the request rounded to whole time
  // units. invalid_argument is a usage error; any other error code means the write itself failed.
  const auto [ec, integration] = counter.setIntegrationTime(TDCCounterModule::seconds(requested));
  const double unit = counter.getTimeUnit();
  if (ec == std::errc::invalid_argument) {
    throw ToolError(kUsage, fmt::format("--time: {} can't be set on the counter (its time unit is "
                                        "{}: at least {}, at most {})",
                                        args.time, formatDuration(unit), formatDuration(2 * unit),
                                        formatDuration(4294967295.0 * unit)));
  }
  // The value was fine; writing it to the instrument failed (a time-out, a bus error).
  if (ec) throw ToolError(kFailure, "can't set the integration time: " + ec.message());
  // The relative tolerance of 1e-9 ignores floating-point noise from the round trip, so the note
  // appears only when the counter really rounded the request.
  if (std::abs(integration.count() - requested) > 1e-9 * requested) {
    note(fmt::format("integration time {} (the counter counts whole time units of {})",
                     formatDuration(integration.count()), formatDuration(unit)));
  }
  // Each channel's edge setting is read once, before counting starts, and indexed by channel for
  // both the table and the JSON.
  std::vector<std::string> edges;
  for (unsigned int c = 0; c < channels; ++c) {
    edges.emplace_back(
        TDCChannel::edgeTrigger_str[tdc.ch(static_cast<unsigned short>(c)).getEdge(true)]);
  }

  // The guard is in place before pushes begin, so a Ctrl-C is seen by the polling in nextBlock.
  InterruptGuard interrupt;
  BlockQueue queue(counter);
  // The callback is installed before auto-push is switched on, so no pushed block can arrive
  // without a receiver.
  counter.setCallback(queue.callback());
  if (const auto e = counter.setAutoPush(true)) {
    // Stop does not exist yet at this point, so the callback has to be cleared by hand before
    // throwing.
    counter.setCallback({});
    throw ToolError(kFailure, "can't start the counter: " + e.message());
  }
  // Restores polling however the command ends.
  struct Stop {
    TDCCounterModule& counter;
    // Stop is declared after queue, so it is destroyed first. The callback pointing into the queue
    // is therefore cleared before the queue goes away, on normal return and on every throw alike.
    ~Stop() {
      counter.setCallback({});
      counter.setAutoPush(false);
    }
  } stop{counter};

  // A block that does not arrive within a few integrations means the counter is not running.
  const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(
                            integration * 3 + TDCCounterModule::seconds(5)) /
                        std::chrono::milliseconds(100);
  // patience is a count of 100 ms slices. For example, an integration of 100 ms gives 0.3 s + 5 s
  // = 5300 ms, and 5300 / 100 = 53, so the error comes after about 54 empty slices (5.4 s). Each
  // slice checks for an interrupt and a disconnect first, so Ctrl-C is noticed within about 100
  // ms.
  const auto nextBlock = [&]() -> Block {
    for (long slices = 0;; ++slices) {
      if (InterruptGuard::interrupted()) throw ToolError(kInterrupted, "interrupted");
      if (session.disconnected()) throw Session::disconnectedError();
      if (slices > patience) {
        throw ToolError(
            kFailure, fmt::format("the counter sent no data for {}", formatDuration(slices * 0.1)));
      }
      if (auto b = queue.next(std::chrono::milliseconds(100))) return std::move(*b);
    }
  };

  if (!watch) {
    // The first block may come from an integration that began before the new time was set.
    Block b = nextBlock();
    // This is an exact compare against the value the counter reported, and at most one block is
    // discarded.
    if (b.seconds != integration.count()) b = nextBlock();
    if (options.json) {
      nlohmann::json list = nlohmann::json::array();
      for (unsigned int c = 0; c < channels; ++c) {
        // Rates use the block's own reported seconds, not the requested time.
        list.push_back({{"channel", c},
                        {"edge", edges[c]},
                        {"count", b.counts[c]},
                        {"rate_hz", rateOf(b.counts[c], b.seconds)}});
      }
      printJson(
          {{"counter", args.counter},
           {"type", counter.getType() == TDCCounterModule::BELTBUS ? "beltbus" : "inputlogic"},
           {"integration_s", b.seconds},
           {"channels", list}});
      return;
    }
    std::cout << fmt::format("Counter #{} ({}), {} channels over {}\n\n", args.counter,
                             typeName(counter.getType()), channels, formatDuration(b.seconds));
    std::cout << fmt::format("{:>4}  {:<8} {:>12} {:>12}\n", "CH", "EDGE", "COUNT", "RATE");
    for (unsigned int c = 0; c < channels; ++c) {
      std::cout << fmt::format("{:>4}  {:<8} {:>12} {:>12}\n", c, edges[c], b.counts[c],
                               formatRate(rateOf(b.counts[c], b.seconds)));
    }
    return;
  }

  if (!options.json) {
    // The column widths match the data lines built further down, so the header lines up with them.
    std::string header = fmt::format("{:>6} {:>10}", "BLOCK", "TIME");
    for (unsigned int c = 0; c < channels; ++c)
      header += fmt::format(" {:>10}", "CH" + std::to_string(c));
    std::cout << header << std::endl;
  }
  // Block numbers count integrations: a block the link dropped keeps its number, and the gap is
  // said.
  std::uint64_t droppedSeen = counter.droppedPushes();
  // n is the displayed block number, and it counts integrations, not arrivals.
  std::uint64_t n = 0;
  // received counts blocks actually taken, so --blocks limits arrivals. When pushes were dropped,
  // the last n can exceed args.blocks. A value of 0 never ends the loop.
  for (std::size_t received = 1; args.blocks == 0 || received <= args.blocks; ++received) {
    const Block b = nextBlock();
    // For example, with droppedSeen at 5 and n at 3, a block carrying dropped = 7 gives gap = 2,
    // and n becomes 3 + 2 + 1 = 6.
    const std::uint64_t gap = b.dropped > droppedSeen ? b.dropped - droppedSeen : 0;
    // max keeps droppedSeen from ever decreasing, even if a block reports a smaller total.
    droppedSeen = std::max(droppedSeen, b.dropped);
    n += gap + 1;
    if (gap != 0 && !options.json) {
      std::cout << fmt::format("{:>6} {} block{} dropped on the way\n", "", gap,
                               gap == 1 ? "" : "s");
    }
    if (options.json) {
      nlohmann::json rates = nlohmann::json::array();
      for (unsigned int c = 0; c < channels; ++c) rates.push_back(rateOf(b.counts[c], b.seconds));
      // One object per line, so that a reader can follow the stream.
      std::cout << nlohmann::json({{"block", n},
                                   {"dropped_before", gap},
                                   {"integration_s", b.seconds},
                                   {"counts", b.counts},
                                   {"rates_hz", rates}})
                       .dump()
                << std::endl;
      checkStandardOutput();
      // In JSON mode, this skips the text line.
      continue;
    }
    std::string line = fmt::format("{:>6} {:>10}", n, formatDuration(b.seconds));
    for (unsigned int c = 0; c < channels; ++c)
      line += fmt::format(" {:>10}", formatRate(rateOf(b.counts[c], b.seconds)));
    std::cout << line << std::endl;
    checkStandardOutput();
  }
}

}  // namespace

// args sits in a shared_ptr captured by the callback, which keeps it alive after this function
// returns. options is captured by reference, so it must outlive the parse.
void addCountCommand(CLI::App& app, GlobalOptions& options) {
  auto args = std::make_shared<CountArgs>();
  auto* cmd = app.add_subcommand("count", "Count events per channel over an integration time");
  cmd->add_option("--time,-t", args->time, "Integration time (e.g. 100ms, 1s)")
      ->capture_default_str();
  cmd->add_option("--counter", args->counter, "Which counter module (instance index)")
      ->capture_default_str();
  cmd->add_flag("--watch,-w", args->watch,
                "One line per integration, as the instrument pushes them, until Ctrl-C; with "
                "--json one JSON object per line");
  cmd->add_option("--blocks,-n", args->blocks, "Stop after this many integrations (with --watch)");
  cmd->callback([&options, args] { run(options, *args); });
}

}  // namespace tdctool
