// tdc watch: listen to an acquisition that another `tdc` publishes (timetag or histogram with
// --publish) and print per-channel counts and rates of the tags received, the latest
// histogram, and what was lost on the way.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <numeric>

#include "checks.h"
#include "commands.h"
#include "interrupt.h"
#include "publishing.h"
#include "units.h"

namespace tdctool {

// Registers the two publishing flags on a command, writing straight into `args`, which
// `startPublisher` later reads; `args` must therefore outlive parsing and the command's callback.
void addPublishOptions(CLI::App* cmd, PublishArgs& args) {
  cmd->add_option("--publish", args.endpoint,
                  "Also publish the acquisition to `tdc watch` subscribers on this endpoint "
                  "(e.g. tcp://127.0.0.1:5556; off loopback it needs --keys)");
  cmd->add_option("--wait-subscribers", args.waitSubscribers,
                  "With --publish: start once this many subscribers listen (Ctrl-C gives up)");
}

// Returns null when `--publish` is absent, otherwise binds a publisher (with server keys if
// `--keys` is set), reports it on standard error and, if asked, blocks until enough subscribers
// are listening; every failure becomes a ToolError with a usage, failure or interrupted code.
std::unique_ptr<tdcpublish::Publisher> startPublisher(const GlobalOptions& options,
                                                      const PublishArgs& args, const char* what) {
  if (args.endpoint.empty()) {
    // Checked before returning null, so a `--wait-subscribers` given alone is rejected instead of
    // silently ignored.
    if (args.waitSubscribers != 0) throw ToolError(kUsage, "--wait-subscribers needs --publish");
    return nullptr;
  }
  tdcpublish::PublisherOptions o;
  o.bind = args.endpoint;
  if (!options.keys.empty()) {
    try {
      // A key folder that can't be read is reported as a usage error naming `--keys`, not as a
      // runtime failure.
      o.keys = hwlink_remote::readServerKeys(options.keys);
    } catch (const std::system_error& e) {
      throw ToolError(kUsage, std::string("--keys: ") + e.what());
    }
  }
  std::unique_ptr<tdcpublish::Publisher> publisher;
  try {
    publisher = std::make_unique<tdcpublish::Publisher>(o);
  } catch (const std::system_error& e) {
    // The texts name the endpoint and the reason.
    if (e.code() == hwlink_remote::make_error_code(hwlink_remote::error::insecure_bind)) {
      throw ToolError(kUsage, fmt::format("--publish: {}", e.what()));
    }
    throw ToolError(kFailure, fmt::format("--publish: {}", e.what()));
  }
  std::cerr << fmt::format("tdc: publishing {} on {}{}\n", what, publisher->endpoint(),
                           o.keys ? " with CURVE authentication" : "");
  if (args.waitSubscribers != 0) {
    std::cerr << fmt::format("tdc: waiting for {} subscriber{} (Ctrl-C gives up)\n",
                             args.waitSubscribers, args.waitSubscribers == 1 ? "" : "s");
    // The guard stays in scope for the whole wait, and the 200 ms timeout bounds how long a Ctrl-C
    // waits before it is noticed.
    InterruptGuard guard;
    while (!publisher->waitForSubscribers(args.waitSubscribers, std::chrono::milliseconds(200))) {
      if (InterruptGuard::interrupted()) throw ToolError(kInterrupted, "interrupted");
    }
  }
  return publisher;
}

// `option` names the flag to prefix onto a construction error; an empty name gives the bare error
// text, as `runWatch` uses. Any construction failure exits with kUsage.
std::unique_ptr<tdcpublish::Subscriber> startSubscriber(const GlobalOptions& options,
                                                        const std::string& endpoint,
                                                        const std::string& option) {
  tdcpublish::SubscriberOptions o;
  o.endpoint = endpoint;
  if (!options.keys.empty()) {
    try {
      o.keys = hwlink_remote::readClientKeys(options.keys);
    } catch (const std::system_error& e) {
      throw ToolError(kUsage, std::string("--keys: ") + e.what());
    }
  }
  try {
    return std::make_unique<tdcpublish::Subscriber>(o);
  } catch (const std::system_error& e) {
    throw ToolError(kUsage, option.empty() ? std::string(e.what()) : option + ": " + e.what());
  }
}

namespace {

struct WatchArgs {
  std::string endpoint;
  std::string time;  // empty: until the acquisition ends
};

using Edge = TDCChannel::edgeTrigger_type;

// Totals of everything received, built only from TagBatch messages through `add` and from the
// Histogram and End messages that `runWatch` stores here.
struct Watched {
  // Index is channel*2 plus 1 for falling: channel 3 falling is slot 7, channel 3 rising is slot
  // 6.
  std::array<std::uint64_t, 256 * 2> counts{};  // channel x (rising, falling)
  std::uint64_t tags = 0, batches = 0, histograms = 0;
  // Overwritten, never summed, because each batch carries the running total.
  std::uint64_t lost = 0;  // the instrument's count, as last published
  double unitPs = 0;
  // Tracked as minimum and maximum rather than first and last to arrive, so out-of-order batches
  // still give the full extent.
  std::uint64_t first = 0, last = 0;  // timestamps: earliest and latest seen
  std::optional<tdcpublish::Histogram> histogram;
  std::optional<tdcpublish::End> end;

  void add(const tdcpublish::TagBatch& b) {
    ++batches;
    lost = b.lost;
    unitPs = b.unitPs;
    for (const auto& t : b.tags) {
      ++counts[std::size_t{t.channel} * 2 + (t.edge == TDCChannel::FALLING ? 1 : 0)];
      // `tags == 0` seeds both bounds from the very first tag, since their zero start values would
      // otherwise win the comparisons.
      if (tags == 0 || t.timestamp < first) first = t.timestamp;
      if (tags == 0 || t.timestamp > last) last = t.timestamp;
      ++tags;
    }
  }
  // Instrument time covered by the tags received.
  double span() const { return tags > 1 ? static_cast<double>(last - first) * unitPs * 1e-12 : 0; }
};

// Publishers send a heartbeat every second: this long without one, the publisher is gone.
constexpr auto kPublisherSilence = std::chrono::seconds(3);
// The rolling view shows the rates of this last stretch.
constexpr auto kShowEvery = std::chrono::seconds(1);

// One line of what arrived lately: per-channel rates since `before`, and the latest histogram.
std::string rollingLine(const Watched& w, const std::array<std::uint64_t, 256 * 2>& before,
                        double interval, double elapsed, std::uint64_t missed) {
  // Each rate is the growth since the `before` snapshot divided by the interval: 500 more tags
  // over 1.0 s shows as 500/s. A slot that has counted anything stays listed at rate 0 once it
  // goes quiet. Clamping the interval to 1 ms keeps the division finite.
  std::string line = fmt::format("{:>8}", formatDuration(elapsed));
  std::vector<std::string> rates;
  for (std::size_t i = 0; i < w.counts.size(); ++i) {
    if (w.counts[i] == 0) continue;
    rates.push_back(fmt::format(
        "{} {} {}", i / 2, i % 2 ? "F" : "R",
        formatRate(static_cast<double>(w.counts[i] - before[i]) / std::max(interval, 1e-3))));
  }
  if (!rates.empty()) line += "  " + fmt::format("{}", fmt::join(rates, ", "));
  if (w.histogram) {
    const auto& h = *w.histogram;
    // An empty bin vector makes max_element return end; that case and an all-zero histogram are
    // skipped below.
    const auto peak = std::max_element(h.bins.begin(), h.bins.end());
    const std::uint64_t events = std::accumulate(h.bins.begin(), h.bins.end(), std::uint64_t{0});
    line += fmt::format("  histogram window {}: {} events", h.window, events);
    if (peak != h.bins.end() && *peak != 0) {
      const auto i = static_cast<double>(peak - h.bins.begin());
      line +=
          fmt::format(", peak {} at {}", *peak, formatDuration(h.leftS + (i + 0.5) * h.binWidthS));
    }
  }
  if (rates.empty() && !w.histogram) line += "  nothing yet";
  if (missed != 0) line += fmt::format("  ({} tags missed)", missed);
  return line;
}

// Subscribes, then loops until an End message, the `--time` deadline, publisher silence or Ctrl-C,
// showing a rolling line on standard error. It then prints the summary, as text or JSON, on
// standard output and only afterwards throws for silence or interruption, so partial results are
// still shown.
void runWatch(const GlobalOptions& options, const WatchArgs& args) {
  double seconds = 0;
  if (!args.time.empty()) {
    try {
      seconds = parseDuration(args.time);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string("--time: ") + e.what());
    }
    // The negated form also rejects NaN, along with zero and negative durations.
    if (!(seconds > 0)) throw ToolError(kUsage, "--time: must be positive");
  }
  const auto sub = startSubscriber(options, args.endpoint, "");

  InterruptGuard interrupt;
  Watched w;
  bool interrupted = false;
  const auto start = std::chrono::steady_clock::now();
  // Without `--time` the deadline is the largest time point, so only End, silence or Ctrl-C stop
  // the loop.
  const auto deadline = args.time.empty() ? std::chrono::steady_clock::time_point::max()
                                          : deadlineAfter(start, seconds);
  // What arrives, as it arrives, on standard error every second (the summary goes to standard
  // output at the end): the rates per channel over the last second and the latest histogram. On
  // a terminal one line is rewritten; otherwise a line is added each time.
  const bool tty = isatty(STDERR_FILENO) != 0;
  const bool rolling = !options.json;
  auto shown = start;
  // Snapshot of the counts at the last rolling line; `rollingLine` subtracts it to get
  // per-interval rates.
  auto countsShown = w.counts;
  bool silent = false;
  while (!w.end) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (rolling && now - shown >= kShowEvery) {
      const double interval = std::chrono::duration<double>(now - shown).count();
      const std::string line =
          rollingLine(w, countsShown, interval, std::chrono::duration<double>(now - start).count(),
                      sub->tagsMissed());
      // On a terminal, "\r" returns to the line start and "\x1b[K" clears whatever a longer
      // previous line left behind.
      std::cerr << (tty ? "\r" + line + "\x1b[K" : line + "\n") << std::flush;
      shown = now;
      countsShown = w.counts;
    }
    // Only a silence that has a value and exceeds three heartbeat periods ends the watch; an empty
    // result never does.
    if (const auto quiet = sub->silence(); quiet && *quiet > kPublisherSilence) {
      silent = true;
      break;
    }
    if (InterruptGuard::interrupted()) {
      interrupted = true;
      break;
    }
    std::optional<tdcpublish::Message> m;
    try {
      // Waits at most 200 ms, or less if the deadline is nearer, so the deadline, silence,
      // interrupt and rolling-line checks run at least that often. `deadline - now` is positive
      // because of the check at the top of the loop.
      m = sub->next(std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(200),
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    } catch (const std::system_error& e) {
      // Receive errors are reported as a key mismatch with a hint about authorized clients, and
      // exit with kFailure.
      throw ToolError(kFailure, fmt::format("{}: check --keys (the folder's client.public must "
                                            "be in the publisher's authorized_clients)",
                                            e.what()));
    }
    // A timeout with no message just goes round again.
    if (!m) continue;
    if (auto* b = std::get_if<tdcpublish::TagBatch>(&*m)) {
      w.add(*b);
    } else if (auto* h = std::get_if<tdcpublish::Histogram>(&*m)) {
      ++w.histograms;
      // Only the latest histogram is kept; the counter records how many arrived.
      w.histogram = std::move(*h);
    } else {
      // Anything that is neither a batch nor a histogram is taken as End; setting `w.end` ends the
      // loop, and its final `lost` replaces the last batch's.
      w.end = std::get<tdcpublish::End>(*m);
      w.lost = w.end->lost;
    }
  }
  // Ends the rewritten terminal line, but only if at least one rolling line was drawn.
  if (rolling && tty && shown != start) std::cerr << "\n";
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double span = w.span();
  // Only called where `w.histogram` is known to hold a value.
  const auto histogramTotal = [&] {
    return std::accumulate(w.histogram->bins.begin(), w.histogram->bins.end(), std::uint64_t{0});
  };

  // Nothing at all: no summary of zeros, one line naming the likely causes.
  if (!interrupted && !silent && w.batches == 0 && w.histograms == 0 && !w.end) {
    throw ToolError(
        kFailure,
        fmt::format("nothing received from {} in {}: is an acquisition publishing "
                    "there (tdc timetag ... --publish), and does --keys hold the "
                    "publisher's server.public?",
                    args.endpoint, formatDuration(args.time.empty() ? elapsed : seconds)));
  }
  if (options.json) {
    nlohmann::json channels = nlohmann::json::array();
    for (std::size_t i = 0; i < w.counts.size(); ++i) {
      if (w.counts[i] == 0) continue;
      // Rates here use the instrument time spanned by the tags, not wall time, and are 0 when that
      // span is 0.
      channels.push_back({{"channel", i / 2},
                          {"edge", i % 2 ? "FALLING" : "RISING"},
                          {"count", w.counts[i]},
                          {"rate_hz", span > 0 ? static_cast<double>(w.counts[i]) / span : 0.0}});
    }
    // Stays JSON null when no histogram arrived; `end` below does the same when no End message
    // arrived.
    nlohmann::json histogram = nullptr;
    if (w.histogram) {
      histogram = {{"window", w.histogram->window},
                   {"bin_width_s", w.histogram->binWidthS},
                   {"left_s", w.histogram->leftS},
                   {"bins", w.histogram->bins.size()},
                   {"events", histogramTotal()},
                   {"overflow", w.histogram->overflow},
                   {"windows_lost", w.histogram->windowsLost}};
    }
    nlohmann::json end = nullptr;
    if (w.end)
      end = {{"tags", w.end->tags},
             {"batches", w.end->tagMessages},
             {"histograms", w.end->histogramMessages}};
    printJson({{"endpoint", args.endpoint},
               {"duration_s", elapsed},
               {"tags", w.tags},
               {"batches", w.batches},
               {"tag_time_s", span},
               {"channels", channels},
               {"missed_tags", sub->tagsMissed()},
               {"missed_batches", sub->tagMessagesMissed()},
               {"lost", w.lost},
               {"histograms", w.histograms},
               {"missed_histograms", sub->histogramsMissed()},
               {"histogram", histogram},
               {"malformed", sub->malformedMessages()},
               {"published", end},
               {"interrupted", interrupted}});
  } else {
    std::cout << fmt::format("Watched {} for {}: {} tags in {} batches over {} of tag time\n",
                             args.endpoint, formatDuration(elapsed), w.tags, w.batches,
                             formatDuration(span));
    if (w.tags != 0) {
      std::cout << fmt::format("{:>4}  {:<8} {:>14} {:>12}\n", "CH", "EDGE", "TAGS", "RATE");
      for (std::size_t i = 0; i < w.counts.size(); ++i) {
        if (w.counts[i] == 0) continue;
        std::cout << fmt::format(
            "{:>4}  {:<8} {:>14} {:>12}\n", i / 2, i % 2 ? "FALLING" : "RISING", w.counts[i],
            span > 0 ? formatRate(static_cast<double>(w.counts[i]) / span) : std::string("-"));
      }
    }
    if (w.histogram) {
      std::cout << fmt::format("Histogram   window {}, {} bins of {} from {}: {} events{}{}\n",
                               w.histogram->window, w.histogram->bins.size(),
                               formatDuration(w.histogram->binWidthS),
                               formatDuration(w.histogram->leftS), histogramTotal(),
                               w.histogram->overflow ? ", bins saturated" : "",
                               w.histogram->windowsLost ? ", windows lost" : "");
    }
    std::cout << fmt::format(
        "Lost        {} by the instrument, {} tags in {} batches missed here{}\n", w.lost,
        sub->tagsMissed(), sub->tagMessagesMissed(),
        w.histograms || sub->histogramsMissed()
            ? fmt::format(", {} histograms missed here", sub->histogramsMissed())
            : std::string());
    if (w.end) {
      std::cout << fmt::format("Ended       {} tags and {} histograms published\n", w.end->tags,
                               w.end->histogramMessages);
    }
  }
  // Goes to standard error in both text and JSON modes, after the summary.
  if (sub->malformedMessages() != 0) {
    std::cerr << fmt::format("tdc: {} messages from {} could not be read and were dropped\n",
                             sub->malformedMessages(), args.endpoint);
  }
  // Checked before the interrupt; the loop breaks on the first of the two, so at most one of them
  // is set.
  if (silent) {
    throw ToolError(
        kDisconnected,
        fmt::format("the publisher at {} is gone: nothing came from it, not even its "
                    "heartbeat, for {}",
                    args.endpoint,
                    formatDuration(std::chrono::duration<double>(kPublisherSilence).count())));
  }
  if (interrupted) throw ToolError(kInterrupted, "interrupted");
}

}  // namespace

// The shared `args` is kept alive by the callback's capture, while `options` is captured by
// reference and must outlive the parsed app.
void addWatchCommand(CLI::App& app, GlobalOptions& options) {
  auto args = std::make_shared<WatchArgs>();
  auto* cmd = app.add_subcommand(
      "watch", "Watch an acquisition that another tdc publishes (timetag/histogram --publish)");
  cmd->add_option("endpoint", args->endpoint, "Publisher endpoint, e.g. tcp://HOST:5556")
      ->required();
  cmd->add_option("--time,-t", args->time,
                  "How long to watch (default: until the acquisition ends, or Ctrl-C)");
  cmd->callback([&options, args] { runWatch(options, *args); });
}

}  // namespace tdctool
