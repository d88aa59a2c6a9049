// tdc histogram: a start-stop histogram from the hardware histogrammer, between a reference and
// a measure channel. Printed as a terminal plot, CSV or JSON (bin centres in seconds), and drawn
// to an SVG file on request.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numeric>
#include <optional>

#include "checks.h"
#include "commands.h"
#include "histogram_legacy.h"
#include "interrupt.h"
#include "modules/tdchistogrammermodule.h"
#include "modules/virtual/tdcmodule.h"
#include "publishing.h"
#include "svgplot.h"
#include "units.h"

namespace tdctool {
namespace {

using Hist = TDCHistogrammerModule;
using seconds = Hist::seconds;

// left, right and binWidth stay text so that empty means "not given". windowsGiven and csvGiven
// are filled in the command's callback from the option counts, because 0 and "" cannot show
// whether an option was given.
struct Options {
  std::string reference;
  std::string measure;
  std::string left, right, binWidth;
  std::string window = "100ms";
  unsigned int windows = 0;
  bool windowsGiven = false;
  std::string time;
  bool single = false;
  bool accumulate = false;
  bool last = false;
  unsigned int histogrammer = 0;
  std::string csv;  // "" or "-": standard output
  bool csvGiven = false;
  std::string plot;
  PublishArgs publish;
};

// Both edges at once are not allowed, and the channel number is narrowed to 16 bits.
Hist::ChannelAndEdge parseChannel(const std::string& text, const char* what,
                                  unsigned int channelCount) {
  const ChannelEdge c = parseChannelEdge(text, what, channelCount, /*allowBoth=*/false);
  return {static_cast<std::uint16_t>(c.channel), c.edge};
}

// A duration that may be negative (window edges).
std::optional<seconds> signedDuration(const std::string& text, const char* what) {
  // Empty text means the edge was not given. A leading '-' is split off, the rest is parsed and
  // the result negated; for example, "-2ns" gives -2e-9 s.
  if (text.empty()) return std::nullopt;
  try {
    if (text.front() == '-') return seconds(-parseDuration(text.substr(1)));
    return seconds(parseDuration(text));
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, fmt::format("{}: {}", what, e.what()));
  }
}

// Same translation of a parse error into a usage error as signedDuration, but with no sign
// allowed.
double duration(const std::string& text, const char* what) {
  try {
    return parseDuration(text);
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, fmt::format("{}: {}", what, e.what()));
  }
}

// Only the low two bits of the edge value select the name in the table.
const char* edgeName(TDCChannel::edgeTrigger_type e) {
  return TDCChannel::edgeTrigger_str[e & 3];
}

// left() and width() dereference the optionals in bounds, so they are only used after setBounds
// has filled them. bins holds only the used bins.
struct Result {
  Hist::Bounds bounds;
  std::uint32_t usedBins = 0;
  std::vector<std::uint64_t> bins;  // the used bins
  double acquisition = 0;           // seconds
  std::uint32_t windows = 0;
  bool lost = false, overflow = false;
  Hist::ChannelAndEdge reference, measure;

  double left() const { return bounds.left->count(); }
  double width() const { return bounds.binWidth->count(); }
  // For example, with left at -2 ns and a width of 10 ps, bin 0 is centred at -1.995 ns.
  double centre(std::size_t i) const { return left() + (static_cast<double>(i) + 0.5) * width(); }
  std::uint64_t total() const {
    return std::accumulate(bins.begin(), bins.end(), std::uint64_t{0});
  }
};

// The first `count` bins, zeros where the acquisition stopped before delivering any.
std::vector<std::uint64_t> usedBins(const std::vector<std::uint64_t>& bins, std::size_t count) {
  // With a count of 4 and bins {5,6}, the result is {5,6,0,0}; longer input is cut to count.
  std::vector<std::uint64_t> out(count, 0);
  std::copy_n(bins.begin(), std::min(count, bins.size()), out.begin());
  return out;
}

// A unit for an axis whose values reach `magnitude` seconds.
std::pair<double, const char*> axisUnit(double magnitude) {
  if (magnitude < 1e-9) return {1e-12, "ps"};
  if (magnitude < 1e-6) return {1e-9, "ns"};
  if (magnitude < 1e-3) return {1e-6, "us"};
  if (magnitude < 1) return {1e-3, "ms"};
  return {1, "s"};
}

void writeSvg(const std::string& path, const Result& r) {
  // The plot area is kPW by kPH pixels, offset by kX0 and kY0. px maps time linearly across it,
  // and py maps counts upward from its bottom edge. top is at least 1, so an all-zero histogram
  // doesn't divide by zero.
  constexpr double kW = 800, kH = 450, kX0 = 90, kY0 = 40, kPW = 680, kPH = 340;
  const double right = r.left() + r.width() * static_cast<double>(r.bins.size());
  const auto [scale, unit] = axisUnit(std::max(std::abs(r.left()), std::abs(right)));
  const std::uint64_t top =
      std::max<std::uint64_t>(1, *std::max_element(r.bins.begin(), r.bins.end()));
  auto px = [&](double t) { return kX0 + (t - r.left()) / (right - r.left()) * kPW; };
  auto py = [&](double c) { return kY0 + kPH - c / static_cast<double>(top) * kPH; };

  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"12\">\n"
      "<rect width=\"{0}\" height=\"{1}\" fill=\"white\"/>\n",
      kW, kH);
  svg += fmt::format(
      "<text x=\"{}\" y=\"22\" text-anchor=\"middle\" font-size=\"14\">{}</text>\n", kX0 + kPW / 2,
      svg::escape(fmt::format("Reference channel {} {}, measure channel {} {}: {} events",
                              r.reference.channel, edgeName(r.reference.edge), r.measure.channel,
                              edgeName(r.measure.edge), r.total())));
  // The histogram as a step line.
  std::string path_d = fmt::format("M{:.2f},{:.2f}", px(r.left()), py(0));
  for (std::size_t i = 0; i < r.bins.size(); ++i) {
    const double x0 = px(r.left() + r.width() * static_cast<double>(i));
    const double x1 = px(r.left() + r.width() * static_cast<double>(i + 1));
    const double y = py(static_cast<double>(r.bins[i]));
    path_d += fmt::format(" L{:.2f},{:.2f} L{:.2f},{:.2f}", x0, y, x1, y);
  }
  path_d += fmt::format(" L{:.2f},{:.2f}", px(right), py(0));
  svg += fmt::format("<path d=\"{}\" fill=\"#cfe0f5\" stroke=\"#1f5fa8\" stroke-width=\"1\"/>\n",
                     path_d);
  // Axes, ticks and labels.
  svg += fmt::format("<path d=\"M{0},{1} L{0},{2} L{3},{2}\" fill=\"none\" stroke=\"black\"/>\n",
                     kX0, kY0, kY0 + kPH, kX0 + kPW);
  // There are six ticks per axis, at 0 to 5 fifths. The time labels are divided by the axis unit's
  // scale, and the count labels run from 0 to top.
  constexpr int kTicks = 5;
  for (int i = 0; i <= kTicks; ++i) {
    const double t = r.left() + (right - r.left()) * i / kTicks;
    const double x = px(t);
    svg += fmt::format(
        "<line x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\" stroke=\"black\"/>"
        "<text x=\"{0:.2f}\" y=\"{3}\" text-anchor=\"middle\">{4:.4g}</text>\n",
        x, kY0 + kPH, kY0 + kPH + 5, kY0 + kPH + 20, t / scale);
    const double c = static_cast<double>(top) * i / kTicks;
    const double y = py(c);
    svg += fmt::format(
        "<line x1=\"{0}\" y1=\"{1:.2f}\" x2=\"{2}\" y2=\"{1:.2f}\" stroke=\"black\"/>"
        "<text x=\"{3}\" y=\"{4:.2f}\" text-anchor=\"end\">{5:.4g}</text>\n",
        kX0 - 5, y, kX0, kX0 - 8, y + 4, c);
  }
  svg += fmt::format(
      "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">Time from reference to measure ({})</text>\n",
      kX0 + kPW / 2, kH - 15, unit);
  svg += fmt::format(
      "<text x=\"20\" y=\"{0}\" text-anchor=\"middle\" transform=\"rotate(-90 20 {0})\">Counts "
      "per bin of {1}</text>\n",
      kY0 + kPH / 2, svg::escape(formatDuration(r.width())));
  svg += "</svg>\n";

  writeOutputFile(path, svg);
}

// Bin centres with every digit a double holds (the shortest text that reads back exactly), so
// that neighbouring bins of a fine histogram stay apart.
std::string csvText(const Result& r) {
  std::string out = "bin_centre_s,count\n";
  for (std::size_t i = 0; i < r.bins.size(); ++i)
    out += fmt::format("{},{}\n", r.centre(i), r.bins[i]);
  return out;
}

nlohmann::json toJson(const Result& r) {
  // right_s dereferences bounds.right as well, which setBounds is relied on to fill.
  std::vector<double> centres(r.bins.size());
  for (std::size_t i = 0; i < r.bins.size(); ++i) centres[i] = r.centre(i);
  auto channel = [](const Hist::ChannelAndEdge& ce) {
    return nlohmann::json{{"channel", ce.channel}, {"edge", edgeName(ce.edge)}};
  };
  return {{"reference", channel(r.reference)},
          {"measure", channel(r.measure)},
          {"left_s", r.left()},
          {"bin_width_s", r.width()},
          {"right_s", r.bounds.right->count()},
          {"used_bins", r.usedBins},
          {"acquisition_s", r.acquisition},
          {"windows", r.windows},
          {"lost", r.lost},
          {"overflow", r.overflow},
          {"total", r.total()},
          {"bin_centres_s", centres},
          {"counts", r.bins}};
}

// When an acquisition of `expected` seconds has certainly ended: a lost or corrupted end of
// window must not keep the tool waiting for ever.
std::chrono::steady_clock::time_point endOfAcquisition(double expected) {
  // The acquisition is given twice its expected time plus 10 s; for example, 1 s of acquisition
  // waits until 12 s.
  return deadlineAfter(std::chrono::steady_clock::now(), expected * 2 + 10);
}

// Stops an acquisition that did not end in time and says so.
ToolError notEnded(Hist& h, double expected) {
  // Errors while stopping are swallowed, so that the timeout is the error the caller reports.
  try {
    h.setCallback(nullptr);
    h.disable(false);
  } catch (const std::exception&) {
  }
  return ToolError(kFailure, fmt::format("the histogram acquisition of {} did not end (its end "
                                         "of window never arrived); stopped",
                                         formatDuration(expected)));
}

// Arguments are checked and the histogrammer configured first. Then one of two acquisitions runs:
// single-shot, or repeated windows. The output follows, and an interrupt turns into kInterrupted
// only after the results are printed.
void run(Session& session, const Options& o) {
  if (o.last && o.accumulate) throw ToolError(kUsage, "--last and --accumulate exclude each other");
  checkOutputPath(o.plot, "--plot");
  if (o.csvGiven) checkOutputPath(o.csv, "--csv");
  Hist& h = session.module<Hist>(o.histogrammer);
  const unsigned int channelCount = session.module<TDCModule>().ch_num;
  Result r;
  r.reference = parseChannel(o.reference, "reference channel", channelCount);
  r.measure = parseChannel(o.measure, "measure channel", channelCount);
  const auto left = signedDuration(o.left, "--left");
  const auto right = signedDuration(o.right, "--right");
  std::optional<seconds> width;
  if (!o.binWidth.empty()) width = seconds(positiveDuration(o.binWidth, "--bin-width"));
  // Two of left, right and bin width are required; setBounds works out the rest from what is
  // given.
  if (int(left.has_value()) + int(right.has_value()) + int(width.has_value()) < 2)
    throw ToolError(kUsage, "give two of --left, --right, --bin-width");
  if (left && right && *left >= *right) {
    throw ToolError(kUsage,
                    fmt::format("--left ({}) must be less than --right ({})",
                                formatDuration(left->count()), formatDuration(right->count())));
  }

  h.setRefCh(r.reference);
  h.setMeasCh(r.measure);
  r.bounds = h.setBounds(left, width, right);
  r.usedBins = h.getUsedBins();
  // The hardware may round the requested width. A difference of more than 1 ppm is reported as a
  // note rather than an error.
  if (width && std::abs(r.width() - width->count()) > 1e-6 * width->count()) {
    note(
        fmt::format("bin width {} instead of {} (the hardware's bins are the LSB of {} times a "
                    "power of two)",
                    formatDuration(r.width()), formatDuration(width->count()),
                    formatDuration(session.module<TDCModule>().LSB_s)));
  }
  const bool tty = isatty(STDERR_FILENO) != 0;
  // Subscribers get each snapshot as the histogrammer delivers it (with --single, the result).
  const auto publisher = startPublisher(session.options(), o.publish, "histograms");
  const auto publish = [&](const std::vector<std::uint64_t>& bins, std::uint32_t window,
                           bool running, bool overflow, bool lost) {
    // Without a publisher this does nothing. Each snapshot's bins are cut or padded to the used
    // bin count.
    if (!publisher) return;
    tdcpublish::Histogram snapshot;
    snapshot.binWidthS = r.width();
    snapshot.leftS = r.left();
    snapshot.window = window;
    snapshot.running = running;
    snapshot.overflow = overflow;
    snapshot.windowsLost = lost;
    snapshot.bins = usedBins(bins, r.usedBins);
    publisher->publish(snapshot);
  };
  InterruptGuard interrupt;
  bool interrupted = false;

  // enableSingle returns a future, which is polled every 100 ms for a disconnect, the deadline or
  // Ctrl-C.
  if (o.single) {
    const double total = o.time.empty() ? 1.0 : duration(o.time, "--time");
    if (tty) std::cerr << fmt::format("acquiring {}...\n", formatDuration(total));
    const auto start = std::chrono::steady_clock::now();
    auto future = h.enableSingle(seconds(total));
    const auto deadline = endOfAcquisition(total);
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (session.disconnected()) throw Session::disconnectedError();
      if (std::chrono::steady_clock::now() > deadline) throw notEnded(h, total);
      if (InterruptGuard::interrupted()) {
        interrupted = true;
        h.disable();
        break;
      }
    }
    if (!interrupted) {
      auto [time, bins] = future.get();
      r.acquisition = time.count();
      // The window count is the total divided by 0.75 and rounded up, so 1 s gives 2.
      r.windows = static_cast<std::uint32_t>(std::ceil(total / 0.75));
      r.bins = usedBins(bins, r.usedBins);
    } else {
      // What the windows summed so far.
      try {
        // The future is drained so that its abort exception is consumed; any other exception still
        // propagates.
        future.get();
      } catch (const Hist::acquisition_aborted&) {
      }
      const auto& acc = h.getAccumulator();
      // The accumulator is read under its own mutex.
      std::lock_guard lock(acc.mutex);
      r.bins = usedBins(acc.bins, r.usedBins);
      r.acquisition =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      r.windows = acc.winID;
      r.lost = acc.lost;
      r.overflow = acc.overflow;
    }
  } else {
    // The window count comes from --windows, or from --time divided by the window and rounded up,
    // or else defaults to 10. For example, --time 1s with --window 100ms gives 10. The negated
    // range test also rejects a NaN quotient.
    const double window = positiveDuration(o.window, "--window");
    std::uint32_t windows = o.windows;
    if (o.windowsGiven && windows == 0) throw ToolError(kUsage, "--windows: at least 1");
    if (o.windowsGiven && !o.time.empty())
      throw ToolError(kUsage, "--windows and --time: give one of them");
    if (!o.time.empty()) {
      const double n = std::ceil(duration(o.time, "--time") / window);
      if (!(n >= 1 && n <= 1e6)) throw ToolError(kUsage, "--time: too many windows");
      windows = static_cast<std::uint32_t>(n);
    }
    if (windows == 0) windows = 10;
    // With --time every window counts, unless --last asks for the last one only.
    const bool accumulate = o.accumulate || (!o.time.empty() && !o.last);
    std::mutex mutex;
    std::condition_variable cv;
    std::uint32_t received = 0;
    bool ended = false;
    h.setAccumulate(accumulate);
    // The callback shares received and ended with the wait below under `mutex`. Each delivery
    // counts one, and a status that is no longer running ends the wait.
    h.setCallback([&](const std::vector<std::uint64_t>& bins, Hist::Status s) {
      publish(bins, s.winID, s.running, s.overflow, s.lost);
      std::lock_guard lock(mutex);
      if (s.running && tty) std::cerr << fmt::format("\rwindow {}/{}", s.winID, windows);
      ++received;
      ended = !s.running;
      cv.notify_all();
    });
    // However the command ends (a disconnect throws), the callback goes before what it uses.
    struct ClearCallback {
      Hist& h;
      ~ClearCallback() {
        try {
          h.setCallback(nullptr);
        } catch (const std::exception&) {
        }
      }
    } clearCallback{h};
    seconds set{0};
    try {
      // The histogrammer returns the window it actually set, and the deadline and the reported
      // time use that value.
      set = h.enable(seconds(window), windows);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, fmt::format("--window: {} can't be set on the histogrammer ({})",
                                          o.window, e.what()));
    }
    if (std::abs(set.count() - window) > 1e-6 * window) {
      note(fmt::format("window {} instead of {} (the gate counts whole clock periods)",
                       formatDuration(set.count()), formatDuration(window)));
    }
    {
      // The deadline is based on the set window times the window count.
      const double expected = set.count() * windows;
      const auto deadline = endOfAcquisition(expected);
      std::unique_lock lock(mutex);
      // The wait wakes every 100 ms to check for a disconnect, the deadline and Ctrl-C. The lock
      // is released before notEnded because notEnded clears the callback, and the callback takes
      // this same mutex.
      while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return ended; })) {
        if (session.disconnected()) throw Session::disconnectedError();
        if (std::chrono::steady_clock::now() > deadline) {
          lock.unlock();
          throw notEnded(h, expected);
        }
        if (InterruptGuard::interrupted()) {
          interrupted = true;
          break;
        }
      }
    }
    if (interrupted) h.disable();
    if (tty) std::cerr << "\n";
    // The callback is cleared before received and the accumulator are read, so no later delivery
    // can change them.
    h.setCallback(nullptr);
    std::uint32_t done = 0;
    {
      std::lock_guard lock(mutex);
      done = std::min(received, windows);
    }
    const auto& acc = h.getAccumulator();
    std::lock_guard lock(acc.mutex);
    r.bins = usedBins(acc.bins, r.usedBins);
    // With accumulation, an interrupted run counts the windows received so far, capped at the
    // requested number. For example, 3 of 10 gives 3, and an uninterrupted run counts all 10.
    // Without accumulation, the count is 1 if any window arrived, and otherwise 0.
    r.windows = accumulate ? (interrupted ? done : windows) : std::min<std::uint32_t>(1, done);
    r.acquisition = set.count() * r.windows;
    r.lost = acc.lost;
    r.overflow = acc.overflow;
  }

  if (publisher) {
    // The single-shot path publishes no snapshots while it runs, so its result is published once
    // here, before the end.
    if (o.single) publish(r.bins, r.windows, false, r.overflow, r.lost);
    publisher->publishEnd(0);
  }
  if (!o.plot.empty()) writeSvg(o.plot, r);
  if (session.options().json) {
    nlohmann::json j = toJson(r);
    j["interrupted"] = interrupted;
    printJson(j);
  } else if (o.csvGiven) {
    // An empty value or "-" sends the CSV to standard output.
    if (o.csv.empty() || o.csv == "-") {
      std::cout << csvText(r);
      if (!std::cout) noteStandardOutputFailure();
    } else {
      writeOutputFile(o.csv, csvText(r));
    }
  } else {
    std::cout << fmt::format("Histogram   reference ch {} {}, measure ch {} {}\n",
                             r.reference.channel, edgeName(r.reference.edge), r.measure.channel,
                             edgeName(r.measure.edge));
    std::cout << fmt::format("Window      {} to {}, {} bins of {}\n", formatDuration(r.left()),
                             formatDuration(r.bounds.right->count()), r.usedBins,
                             formatDuration(r.width()));
    std::cout << fmt::format(
        "Acquired    {} in {} window{}: {} events{}{}{}\n\n", formatDuration(r.acquisition),
        r.windows, r.windows == 1 ? "" : "s", r.total(), r.lost ? ", windows lost" : "",
        r.overflow ? ", bins saturated" : "", interrupted ? ", until Ctrl-C" : "");
    printBinPlot(r.bins, r.left(), r.width());
  }
  // These notes go to stderr so that standard output carries only the result.
  if (o.csvGiven && !o.csv.empty() && o.csv != "-" && !session.options().json)
    std::cerr << fmt::format("CSV written to {}\n", o.csv);
  if (!o.plot.empty() && !session.options().json)
    std::cerr << fmt::format("plot written to {}\n", o.plot);
  if (interrupted) throw ToolError(kInterrupted, "interrupted");
}

}  // namespace

// A terminal plot of the bins: 12 rows, at most 64 columns.
void printBinPlot(const std::vector<std::uint64_t>& bins, double left, double width) {
  constexpr std::size_t kColumns = 64;
  constexpr int kRows = 12;
  // Each column sums the same number of neighbouring bins (the last one may have fewer), so
  // the shape is not distorted by uneven merging.
  const std::size_t perColumn = std::max<std::size_t>(1, (bins.size() + kColumns - 1) / kColumns);
  const std::size_t columns = (bins.size() + perColumn - 1) / perColumn;
  std::vector<std::uint64_t> sums(columns, 0);
  for (std::size_t i = 0; i < bins.size(); ++i) sums[i / perColumn] += bins[i];
  const std::uint64_t top = std::max<std::uint64_t>(1, *std::max_element(sums.begin(), sums.end()));
  const std::string topLabel = std::to_string(top);
  for (int row = kRows; row >= 1; --row) {
    std::string line;
    for (std::uint64_t s : sums) {
      // h is the column's height in rows. A row gets '#' when it is fully reached and '.' when at
      // least half reached. For example, a sum of half the top gives h = 6, so rows 1 to 6 show
      // '#'.
      const double h = static_cast<double>(s) * kRows / static_cast<double>(top);
      line += h >= row ? '#' : (h >= row - 0.5 && s > 0 ? '.' : ' ');
    }
    const std::string label = row == kRows ? topLabel : (row == 1 ? "0" : "");
    std::cout << fmt::format("{:>{}} |{}\n", label, topLabel.size(), line);
  }
  std::cout << fmt::format("{:>{}} +{}\n", "", topLabel.size(), std::string(columns, '-'));
  const std::string from = formatDuration(left);
  const std::string to = formatDuration(left + width * static_cast<double>(bins.size()));
  // The gap pushes the end label to the last column, and is at least one space when the labels are
  // wider than the columns.
  const std::size_t gap = columns > from.size() + to.size() ? columns - from.size() - to.size() : 1;
  std::cout << fmt::format("{:>{}}  {}{}{}\n", "", topLabel.size(), from, std::string(gap, ' '),
                           to);
  if (perColumn > 1) {
    std::cout << fmt::format(
        "{:>{}}  each column sums {} bins ({}); the axis top is the largest "
        "column\n",
        "", topLabel.size(), perColumn, formatDuration(width * static_cast<double>(perColumn)));
  }
}

void addHistogramCommand(CLI::App& app, GlobalOptions& options) {
  // The options live in a shared_ptr that the callback captures, so they outlive this function.
  // --csv accepts zero or one value, so a bare --csv means standard output.
  auto o = std::make_shared<Options>();
  auto* cmd = app.add_subcommand(
      "histogram", "Acquire a start-stop histogram between a reference and a measure channel");
  cmd->add_option("reference", o->reference, "Reference channel and edge: CH[:rising|falling]")
      ->required();
  cmd->add_option("measure", o->measure, "Measure channel and edge: CH[:rising|falling]")
      ->required();
  cmd->add_option("--left", o->left, "Left edge of the window (e.g. 0, -2ns; use --left=-2ns)");
  cmd->add_option("--right", o->right, "Right edge of the window (e.g. 20ns)");
  cmd->add_option("--bin-width", o->binWidth, "Bin width (e.g. 10ps); give two of the three");
  cmd->add_option("--window", o->window, "Duration of one acquisition window")
      ->capture_default_str();
  auto* windows = cmd->add_option("--windows", o->windows, "Number of windows (default 10)");
  cmd->add_option("--time", o->time,
                  "Total acquisition time (instead of --windows); every window is summed");
  cmd->add_flag("--single", o->single,
                "One single-shot acquisition of --time (default 1s), windows summed");
  cmd->add_flag("--accumulate", o->accumulate, "Sum the windows instead of keeping the last");
  cmd->add_flag("--last", o->last, "With --time: keep only the last window");
  cmd->add_option("--histogrammer", o->histogrammer, "Which histogrammer (instance index)")
      ->capture_default_str();
  auto* csv =
      cmd->add_option("--csv", o->csv, "Print CSV (bin centre in seconds, count), or write FILE")
          ->expected(0, 1);
  cmd->add_option("--plot", o->plot, "Draw the histogram to an SVG file");
  addPublishOptions(cmd, o->publish);
  cmd->callback([&options, o, csv, windows, cmd] {
    o->csvGiven = csv->count() > 0;
    o->windowsGiven = windows->count() > 0;
    Session session(options);
    // --publish is refused when the instrument has no histogrammer of this kind, before the legacy
    // path is tried. When runLegacyHistogram returns true, run is skipped.
    if (!o->publish.endpoint.empty() && session.modules<Hist>().empty()) {
      throw ToolError(kUsage, "--publish: the legacy histogrammer's result is not published");
    }
    if (runLegacyHistogram(session, *cmd)) return;
    run(session, *o);
  });
}

}  // namespace tdctool
