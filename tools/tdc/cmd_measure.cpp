// tdc measure: measurements on time tags, live on the instrument or on recorded files
// (--from): count rates, coincidences, the correlation of two channels with its g(2), and
// start-stop (lifetime) histograms. The same measurement code runs on either source, so a
// measurement can be repeated on a recording.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <thread>

#include "checks.h"
#include "commands.h"
#include "decayfit.h"
#include "description.h"
#include "fields.h"
#include "flim.h"
#include "grouping.h"
#include "histogram_legacy.h"
#include "interrupt.h"
#include "jsonstream.h"
#include "logbins.h"
#include "markers.h"
#include "measurements.h"
#include "modules/ttmfile.h"
#include "modules/ttmmodule.h"
#include "modules/virtual/tdcmodule.h"
#include "multitau.h"
#include "publishing.h"
#include "recording.h"
#include "series.h"
#include "stability.h"
#include "svgplot.h"
#include "tagstream.h"
#include "timediff.h"
#include "units.h"
#include "worker.h"

namespace tdctool {
namespace {

using namespace tdcmeasure;
namespace js = jsonstream;

// A result shared by the writers of its JSON.
template <class D>
std::shared_ptr<const D> shared(D&& data) {
  // Moves the result into a shared pointer to const. The writers made by js::numbers and js::array
  // are handed this pointer along with references into the data, so the arrays remain valid after
  // json() returns and are written without another copy.
  return std::make_shared<const D>(std::move(data));
}

// What every measurement subcommand shares.
struct Common {
  // Parsed only for live and --subscribe sources. acquire uses 0 with --from, where the
  // recording's end stops the run.
  std::string time = "1s";
  // Files or a pattern of one recording. When non-empty, acquire replays instead of opening an
  // instrument, and --scheduler becomes possible.
  std::vector<std::string> from;
  std::string csv;
  // Set from the --csv option's count in runMeasurements. "--csv" with no value leaves `csv`
  // empty, so only this flag tells "CSV on stdout" from "no CSV".
  bool csvGiven = false;
  std::string plot;
  // Parsed by acquire and by runDistributed with parseDuration. A negative or NaN window is
  // refused.
  std::string reorderWindow = "1us";
  bool realTime = false;
  // Instance index passed to session.module<TTMModule>() for a live instrument; the other sources
  // don't read it.
  unsigned int ttm = 0;
  // Repeatable options kept as text. delayed() and virtualChannels() parse them each time they are
  // needed, so a malformed value is refused at whichever of them runs first.
  std::vector<std::string> delays;   // CH:TIME
  std::vector<std::string> combine;  // CH,CH[,...]:as=V
  std::vector<std::string> gate;     // CH:GATE:WINDOW:as=V
  std::vector<std::string> divide;   // CH:N:as=V
  std::string subscribe;             // endpoint of a `tdc timetag --publish`
  bool skipMissing = false;          // --from: read a series with files missing in its middle
  std::string memoryLimit;           // the measurements' memory limit, empty: the library's
  std::string scheduler;             // --from split by time on this Dask cluster ("local")
};

// One measurement as the tool runs it: built on the stream once the time unit is known, then
// printed for people, as JSON or as CSV, and drawn.
class Job {
 public:
  virtual ~Job() = default;
  // Channels the measurement reads.
  virtual std::vector<unsigned int> channels() const = 0;
  // `at` maps a channel of the command line to the stream's channel (a delayed one for
  // --delay).
  virtual void build(TagStream& stream, const std::function<Channel(unsigned int)>& at) = 0;
  // Jobs::build builds every job before starting any. print, json, csv, losses and draw
  // dereference the measurement that build emplaced, so they must not be called on a job that was
  // never built.
  virtual void start() = 0;
  // What the instrument lost while the measurement ran.
  virtual tdcmeasure::Losses losses() const = 0;
  // The result for people, as JSON and as CSV: written as it is made, so that a result of
  // millions of values costs no copy of its size beyond the one getData() returns.
  virtual void print(std::ostream& os) const = 0;
  // report adds the source's fields to this object and then checks the whole object against the
  // declared fields. A key added here must therefore be declared for the measurement.
  virtual js::Object json() const = 0;
  virtual void csv(std::ostream& os) const = 0;
  // Empty when there is nothing to draw.
  virtual bool drawable() const { return false; }
  // report calls this only when --plot was given, and checkOutputs refuses --plot for a job whose
  // drawable() is false, so the empty default is not reached through the tool.
  virtual void draw(const std::string&) const {}
  // Why the result is empty, said on stderr after it; empty when there is nothing to say.
  virtual std::string emptyNote() const { return {}; }
  // The measurement as the Python package's tdc.distributed runs it (--scheduler): its class
  // in tdc.measure with the arguments after the stream; null when it is not split by time.
  virtual nlohmann::json distributed() const { return nullptr; }
};

// `what` names the option in the error that positiveDuration raises for text it refuses.
double seconds(const std::string& text, const std::string& what) {
  return positiveDuration(text, what);
}

// A channel of the command line: an input (0-127) or a virtual channel named with as=V
// (128-255).
unsigned int channelNumber(const std::string& text, const std::string& what) {
  // "i:c": channel c of instrument i of a group.
  if (const auto g = groupChannelNumber(text, what)) return *g;
  // Numbers up to 255 pass here whether or not they name a defined virtual channel. inputsOf and
  // checkChannels later refuse undefined virtual channels and inputs the source lacks. Example:
  // "7" gives 7; "256" or "x" is a usage error.
  const auto v = parseUnsigned(text, 10, 255);
  if (!v) throw ToolError(kUsage, fmt::format("{}: '{}' is not a channel number", what, text));
  return static_cast<unsigned int>(*v);
}

// The bin width a histogram uses, said on stderr when it is not the one asked for.
void sayBinWidth(const BinWidth& used, double requested) {
  // Silent when the library used the width asked for. Otherwise one stderr line gives the width
  // asked, the width used and that width in the data's time units.
  if (!used.rounded) return;
  std::cerr << fmt::format("tdc: bin width {} rounded to {} ({} time units)\n",
                           formatDuration(requested), formatDuration(used.seconds), used.ticks);
}

// "12.5 ns" style axis labels: the unit that suits the largest value.
std::pair<double, const char*> axisUnit(double extent) {
  // Picks the largest unit the extent reaches. An extent of 2.5e-8 s gives {1e-9, "ns"} and 0.004
  // s gives {1e-3, "ms"}; anything below 1e-9, zero included, falls to picoseconds.
  if (extent >= 1) return {1, "s"};
  if (extent >= 1e-3) return {1e-3, "ms"};
  if (extent >= 1e-6) return {1e-6, "us"};
  if (extent >= 1e-9) return {1e-9, "ns"};
  return {1e-12, "ps"};
}

// What a histogram plot shows besides the histogram.
struct PlotExtras {
  // With logY, the axis bottom is chosen from the smallest positive value, and smaller values are
  // drawn on the bottom.
  bool logY = false;                // counts on a log axis (decays)
  double reference = std::nan("");  // a horizontal line (g(2) = 1), NaN: none
  // A fitted curve drawn at the bin centres within [curveFrom, curveTo]; empty: none.
  std::function<double(double)> curve;
  // The curve is evaluated only at bin centres inside both limits, so a `curveFrom` greater than
  // `curveTo` draws nothing.
  double curveFrom = 0, curveTo = 0;
  std::vector<std::string> legend;  // lines of text at the top right (fit parameters)
};

// A histogram of `edges.size() - 1` bins with values value(i) as a step line, on a linear or a
// log value axis, with what `extras` adds. Values that are NaN (undefined) leave a gap; on a log
// axis values below the axis sit on it. Written to the file as it is drawn.
void drawHistogram(const std::string& path, const std::vector<double>& edges,
                   const std::function<double(std::size_t)>& value, const std::string& title,
                   const std::string& xLabel, const std::string& yLabel,
                   const PlotExtras& extras = {}) {
  // Canvas and margins in SVG pixels. The plot area runs from kLeft to kW - kRight across and from
  // kH - kBottom up to kTop.
  constexpr double kW = 800, kH = 450, kLeft = 90, kRight = 30, kTop = 40, kBottom = 60;
  // Needs at least two edges for one bin. value(i) is asked for i from 0 to bins - 1, and each
  // value is read twice: once for scaling and once for drawing.
  const std::size_t bins = edges.size() - 1;
  // Calls `each` with (t, curve(t)) for every bin centre t inside [curveFrom, curveTo]. The curve
  // is evaluated afresh at each of its three uses below: scaling, the finiteness test and the
  // path.
  const auto curveAt = [&](auto&& each) {
    if (!extras.curve) return;
    for (std::size_t i = 0; i < bins; ++i) {
      const double t = (edges[i] + edges[i + 1]) / 2;
      if (t >= extras.curveFrom && t <= extras.curveTo) each(t, extras.curve(t));
    }
  };
  svg::Document doc(kW, kH, path);
  // `top` is the largest finite value, never below 0. `low` is the smallest positive value (0 when
  // there is none) and sets the log-axis bottom. `any` stays false when no value is finite, and
  // then no histogram path is drawn.
  double top = 0, low = 0;
  bool any = false;
  for (std::size_t i = 0; i < bins; ++i) {
    const double v = value(i);
    if (!std::isfinite(v)) continue;
    any = true;
    top = std::max(top, v);
    if (v > 0) low = low == 0 ? v : std::min(low, v);
  }
  // The reference line and the fitted curve take part in the scale, so neither is drawn above the
  // plot.
  if (std::isfinite(extras.reference)) top = std::max(top, extras.reference);
  curveAt([&](double, double cy) {
    if (std::isfinite(cy)) top = std::max(top, cy);
  });
  // A floor of 1e-300 keeps the axis span above zero when every value is 0 or NaN.
  top = std::max(1e-300, top);
  // The unit follows the edge farthest from zero: edges from -10 ns to 10 ns give nanoseconds for
  // the ticks and the axis label.
  const auto [scale, unit] = axisUnit(std::max(std::abs(edges.front()), std::abs(edges.back())));
  const svg::Axis x{edges.front(), edges.back(), kLeft, kW - kRight, false};
  // Log counts from half a count (or below the smallest value) to a little above the top.
  const double bottom = extras.logY ? std::min(0.5, low > 0 ? low / 2 : 0.5) : 0;
  // Log-axis bottom examples: a smallest positive count of 3 gives min(0.5, 1.5) = 0.5, a smallest
  // value of 0.2 gives 0.1, and no positive value gives 0.5. The log axis spans at least one
  // decade above the bottom even when every count is zero; the linear axis adds 5 % of headroom.
  const svg::Axis y =
      extras.logY ? svg::Axis{bottom, std::max(top * 2, bottom * 10), kH - kBottom, kTop, true}
                  : svg::Axis{0, top * 1.05, kH - kBottom, kTop, false};
  // On the log axis, zero and any value under the bottom are mapped to the bottom instead of to
  // log(0).
  const auto yOf = [&](double v) { return y.map(extras.logY ? std::max(v, bottom) : v); };
  if (any) {
    doc.beginPath();
    // Each finite bin adds a flat segment across its width, and " L" joins it to the previous one,
    // which draws the step. A NaN bin ends the run, so the next finite bin opens a new subpath
    // with " M" and leaves a gap. A bare "M" opens the very first subpath.
    bool open = false, first = true;
    for (std::size_t i = 0; i < bins; ++i) {
      const double v = value(i);
      if (!std::isfinite(v)) {
        open = false;
        continue;
      }
      doc.pathData(fmt::format("{}{:.2f},{:.2f} L{:.2f},{:.2f}", open ? " L" : (first ? "M" : " M"),
                               x.map(edges[i]), yOf(v), x.map(edges[i + 1]), yOf(v)));
      open = true;
      first = false;
    }
    doc.endPath("#1f5fa8");
  }
  // A dashed line across the whole plot, labelled at its right end with the axis name and value,
  // e.g. "g(2) = 1".
  if (std::isfinite(extras.reference)) {
    const double py = yOf(extras.reference);
    doc.line(x.pixel0, py, x.pixel1, py, "#777777", 1, "stroke-dasharray=\"6,4\"");
    doc.text(x.pixel1 - 4, py - 4, fmt::format("{} = {:g}", yLabel, extras.reference), "end", 11);
  }
  // The curve's path is begun only when at least one curve value is finite, so an all-NaN fit adds
  // no empty path.
  bool curve = false;
  curveAt([&](double, double cy) { curve = curve || std::isfinite(cy); });
  if (curve) {
    doc.beginPath();
    bool first = true;
    curveAt([&](double cx, double cy) {
      if (!std::isfinite(cy)) return;
      doc.pathData(fmt::format("{}{:.2f},{:.2f}", first ? "M" : " L", x.map(cx), yOf(cy)));
      first = false;
    });
    doc.endPath("#c0392b");
  }
  // One legend line per entry, 16 px apart, right-aligned near the top right corner of the plot
  // area.
  for (std::size_t i = 0; i < extras.legend.size(); ++i) {
    doc.text(x.pixel1 - 8, y.pixel1 + 18 + 16 * static_cast<double>(i), extras.legend[i], "end",
             12);
  }
  // Ticks and the x label are drawn in the unit chosen from the edges; `scale` converts seconds to
  // that unit.
  doc.axes(x, y, fmt::format("{} ({})", xLabel, unit), yLabel, scale);
  doc.text(kW / 2, 24, title, "middle", 14);
  doc.finish();
}

// A result's JSON holds the fields the library declares for the tool's JSON (measure/fields.h)
// and no other, its fit those of a decay fit: a key of one and not the other is a fault of this
// program, refused before anything is printed.
void checkDeclaredFields(const js::Object& result) {
  // A result without a string "measurement" key is a fault of the program, so it raises
  // logic_error rather than a usage error.
  const auto* name = result.find("measurement");
  if (!name || !name->is_string()) throw std::logic_error("a result without its measurement");
  // Takes each key of the list from a FieldCheck of that measurement and then calls done(), so the
  // check sees the complete set of keys before it rules.
  const auto each = [](std::string_view measurement, const std::vector<std::string>& keys) {
    tdcmeasure::FieldCheck check(measurement, tdcmeasure::kInJson);
    for (const auto& key : keys) (void)check.take(key);
    check.done();
  };
  // Histograms with logarithmic bins keep the measurement's name; their fields are declared
  // apart ("logcorrelation", "loglifetime").
  each((result.find("log_bins") ? "log" : "") + name->get<std::string>(), result.keys());
  // A fit that is a JSON object is checked as "decayfit". This includes the {"refused": ...}
  // object LifetimeJob writes when the histogram can't be fitted. A null fit is not checked.
  const auto* fit = result.find("fit");
  if (fit && fit->is_object()) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : fit->items()) keys.push_back(key);
    each("decayfit", keys);
  }
}

// One row per bin, at its centre: edges 0, 1e-10 and 2e-10 give rows at 5e-11 and 1.5e-10. A
// non-null g2 selects the correlation header and adds a third column. `edges` needs one more entry
// than `counts`, and `g2` needs as many entries as `counts`.
void csvBins(std::ostream& out, const std::vector<double>& edges,
             const std::vector<std::uint64_t>& counts, const std::vector<double>* g2) {
  out << tdcmeasure::csvHeader(g2 ? "correlation" : "lifetime") << '\n';
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const double centre = (edges[i] + edges[i + 1]) / 2;
    if (g2) {
      out << fmt::format("{},{},{}\n", centre, counts[i], (*g2)[i]);
    } else {
      out << fmt::format("{},{}\n", centre, counts[i]);
    }
  }
}

// ---------------------------------------------------------------------------------------------

class CountRateJob : public Job {
 public:
  // The channels as given on the command line. An empty list never reaches here, because the
  // factory substitutes 0 to 7.
  explicit CountRateJob(std::vector<unsigned int> channels) : channels_(std::move(channels)) {}
  std::vector<unsigned int> channels() const override { return channels_; }
  // For tdc.distributed: CountRate with one positional argument, which is the whole channel list.
  nlohmann::json distributed() const override {
    return {{"measurement", "CountRate"}, {"args", {channels_}}};
  }
  void build(TagStream& s, const std::function<Channel(unsigned int)>& at) override {
    std::vector<Channel> list;
    for (unsigned int c : channels_) list.push_back(at(c));
    // The measurement reads the stream's channels, which differ from the command line's for
    // delayed inputs. The printed columns keep the command line's numbers from channels_, index
    // for index.
    m_.emplace(s, list);
  }
  void start() override { m_->start(); }
  tdcmeasure::Losses losses() const override { return m_->losses(); }
  void print(std::ostream& os) const override {
    const auto d = m_->getData();
    // The duration is tag time, the span the tags cover, not the wall-clock time of the
    // acquisition.
    os << fmt::format("Count rates over {} of tag time\n", formatDuration(d.duration));
    os << fmt::format("{:>4}  {:>14}  {:>12}\n", "CH", "COUNTS", "RATE");
    for (std::size_t i = 0; i < d.channels.size(); ++i) {
      os << fmt::format("{:>4}  {:>14}  {:>12}\n", channels_[i], d.counts[i],
                        formatRate(d.rates[i]));
    }
  }
  js::Object json() const override {
    const auto d = m_->getData();
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < d.channels.size(); ++i) {
      list.push_back({{"channel", channels_[i]}, {"count", d.counts[i]}, {"rate_hz", d.rates[i]}});
    }
    return js::Object(nlohmann::json{
        {"measurement", "countrate"}, {"duration_s", d.duration}, {"channels", list}});
  }
  void csv(std::ostream& out) const override {
    const auto d = m_->getData();
    out << tdcmeasure::csvHeader("countrate") << '\n';
    for (std::size_t i = 0; i < d.channels.size(); ++i) {
      out << fmt::format("{},{},{}\n", channels_[i], d.counts[i], d.rates[i]);
    }
  }

 private:
  std::vector<unsigned int> channels_;
  std::optional<CountRate> m_;
};

// Counts per channel in consecutive bins of tag time: the newest `bins` of them.
class CountTraceJob : public Job {
 public:
  // `width` is in seconds and `bins` is how many of the newest bins are kept; the factory limits
  // `bins` to 1 to 16777216.
  CountTraceJob(std::vector<unsigned int> channels, double width, std::size_t bins)
      : channels_(std::move(channels)), width_(width), bins_(bins) {}
  nlohmann::json distributed() const override {
    return {{"measurement", "CountTrace"}, {"args", {channels_, width_, bins_}}};
  }
  std::vector<unsigned int> channels() const override { return channels_; }
  void build(TagStream& s, const std::function<Channel(unsigned int)>& at) override {
    std::vector<Channel> list;
    for (unsigned int c : channels_) list.push_back(at(c));
    try {
      // A width or bin count the library refuses becomes a usage error naming counttrace, raised
      // before anything is acquired.
      m_.emplace(s, list, width_, bins_);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string("counttrace: ") + e.what());
    }
    sayBinWidth(m_->binWidth(), width_);
  }
  void start() override { m_->start(); }
  tdcmeasure::Losses losses() const override { return m_->losses(); }
  void print(std::ostream& os) const override {
    const auto d = m_->getData();
    // The count shown is taken from the edges the result holds (one fewer than the edges), not
    // from --bins.
    os << fmt::format("Count trace  {} bins of {} (the newest)\n", d.edges.size() - 1,
                      formatDuration(m_->binWidth().seconds));
    os << fmt::format("{:>12}", "FROM");
    for (unsigned int c : channels_) os << fmt::format("  {:>10}", fmt::format("CH {}", c));
    os << "\n";
    // Rows are bins and columns are channels. d.counts holds one row per channel in channels_
    // order, and each is indexed here by bin b.
    for (std::size_t b = 0; b + 1 < d.edges.size(); ++b) {
      os << fmt::format("{:>12}", formatDuration(d.edges[b]));
      for (const auto& row : d.counts) os << fmt::format("  {:>10}", row[b]);
      os << "\n";
    }
  }
  js::Object json() const override {
    // The JSON gives both the width used and the width asked for, plus a flag saying whether
    // rounding changed it.
    const auto d = shared(m_->getData());
    js::Object j(nlohmann::json{{"measurement", "counttrace"},
                                {"bin_width_s", m_->binWidth().seconds},
                                {"bin_width_requested_s", width_},
                                {"bin_width_rounded", m_->binWidth().rounded}});
    j.set("bin_edges_s", js::numbers(d, d->edges));
    j.set("channels",
          js::array(channels_.size(), [this, d](std::ostream& os, std::size_t i, int indent) {
            js::Object c(nlohmann::json{{"channel", channels_[i]}});
            c.set("counts", js::numbers(d, d->counts[i]));
            c.write(os, indent);
          }));
    return j;
  }
  void csv(std::ostream& out) const override {
    const auto d = m_->getData();
    // The header names the channels. Each row is a left bin edge followed by one count per
    // channel.
    out << tdcmeasure::csvHeader("counttrace", channels_) << '\n';
    for (std::size_t b = 0; b + 1 < d.edges.size(); ++b) {
      out << fmt::format("{}", d.edges[b]);
      for (const auto& row : d.counts) out << fmt::format(",{}", row[b]);
      out << "\n";
    }
  }

 private:
  std::vector<unsigned int> channels_;
  double width_;
  std::size_t bins_;
  std::optional<CountTrace> m_;
};

class CoincidenceJob : public Job {
 public:
  // Each group holds at least two different channels, checked by the factory. The window is in
  // seconds and includes its end.
  CoincidenceJob(std::vector<std::vector<unsigned int>> groups, double window)
      : groups_(std::move(groups)), window_(window) {}
  // Given to the Python side as keyword arguments, groups and window.
  nlohmann::json distributed() const override {
    return {{"measurement", "Coincidences"},
            {"kwargs", {{"groups", groups_}, {"window", window_}}}};
  }
  // The union of the groups' channels, sorted and without repeats: groups {1,2} and {2,3} read
  // {1,2,3}. The singles measurement and the printed singles use this same order.
  std::vector<unsigned int> channels() const override {
    std::vector<unsigned int> all;
    for (const auto& g : groups_) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }
  void build(TagStream& s, const std::function<Channel(unsigned int)>& at) override {
    std::vector<std::vector<Channel>> groups;
    for (const auto& g : groups_) {
      groups.emplace_back();
      for (unsigned int c : g) groups.back().push_back(at(c));
    }
    // A CountRate on the union runs beside the coincidences to give the singles rates. It is built
    // on the same stream, so both see the same tags.
    m_.emplace(s, groups, window_);
    const auto all = channels();
    singles_.emplace(s, std::vector<Channel>(all.begin(), all.end()));
  }
  void start() override {
    // Both are started together, before any tag is pushed.
    m_->start();
    singles_->start();
  }
  // Losses are taken from the coincidence measurement alone; the singles read the same stream.
  tdcmeasure::Losses losses() const override { return m_->losses(); }
  // Gives "1,2,3" for a group. It is the row label in the text and JSON and a quoted field in the
  // CSV.
  static std::string name(const std::vector<unsigned int>& g) {
    std::string n;
    for (unsigned int c : g) {
      if (!n.empty()) n += ',';
      n += std::to_string(c);
    }
    return n;
  }
  void print(std::ostream& os) const override {
    const auto d = m_->getData();
    const auto s = singles_->getData();
    const auto all = channels();
    os << fmt::format("Coincidences within {} (inclusive) over {} of tag time\n",
                      formatDuration(window_), formatDuration(d.duration));
    os << fmt::format("{:<12}  {:>14}  {:>12}\n", "GROUP", "COUNTS", "RATE");
    for (std::size_t i = 0; i < d.groups.size(); ++i) {
      os << fmt::format("{:<12}  {:>14}  {:>12}\n", name(groups_[i]), d.counts[i],
                        formatRate(d.rates[i]));
    }
    os << "Singles";
    for (std::size_t i = 0; i < s.channels.size(); ++i) {
      // s.channels follows the order of `all`, so all[i] labels the i-th rate.
      os << fmt::format("  {}: {}", all[i], formatRate(s.rates[i]));
    }
    os << "\n";
  }
  js::Object json() const override {
    const auto d = m_->getData();
    const auto s = singles_->getData();
    const auto all = channels();
    nlohmann::json list = nlohmann::json::array(), singles = nlohmann::json::array();
    for (std::size_t i = 0; i < d.groups.size(); ++i) {
      list.push_back({{"channels", groups_[i]}, {"count", d.counts[i]}, {"rate_hz", d.rates[i]}});
    }
    for (std::size_t i = 0; i < s.channels.size(); ++i) {
      singles.push_back({{"channel", all[i]}, {"count", s.counts[i]}, {"rate_hz", s.rates[i]}});
    }
    return js::Object(nlohmann::json{{"measurement", "coincidences"},
                                     {"window_s", window_},
                                     {"duration_s", d.duration},
                                     {"groups", list},
                                     {"singles", singles}});
  }
  void csv(std::ostream& out) const override {
    const auto d = m_->getData();
    out << tdcmeasure::csvHeader("coincidences") << '\n';
    for (std::size_t i = 0; i < d.groups.size(); ++i) {
      // The name is quoted because it contains commas.
      out << fmt::format("\"{}\",{},{}\n", name(groups_[i]), d.counts[i], d.rates[i]);
    }
  }

 private:
  std::vector<std::vector<unsigned int>> groups_;
  double window_;
  std::optional<Coincidences> m_;
  std::optional<CountRate> singles_;
};

class CorrelationJob : public Job {
 public:
  // The factory already raises `zero` to at least half the requested width; build raises it again
  // to half the width actually used.
  CorrelationJob(unsigned int a, unsigned int b, double range, double width, double zero)
      : a_(a), b_(b), range_(range), width_(width), zero_(zero) {}
  nlohmann::json distributed() const override {
    return {{"measurement", "Correlation"},
            {"kwargs", {{"a", a_}, {"b", b_}, {"range", range_}, {"bin_width", width_}}}};
  }
  std::vector<unsigned int> channels() const override { return {a_, b_}; }
  void build(TagStream& s, const std::function<Channel(unsigned int)>& at) override {
    try {
      // The stream channels of a and b go to the library. A range or width it refuses becomes a
      // usage error.
      m_.emplace(s, at(a_), at(b_), range_, width_);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string("--range/--bin-width: ") + e.what());
    }
    sayBinWidth(m_->binWidth(), width_);
    // From here on width_ is the width used and requested_ the width asked for. zero_ is kept at
    // half a used bin or more: with a 16 ps bin, at least 8 ps.
    requested_ = width_;
    width_ = m_->binWidth().seconds;
    zero_ = std::max(zero_, width_ / 2);
  }
  void start() override { m_->start(); }
  tdcmeasure::Losses losses() const override { return m_->losses(); }
  // g(2) at zero delay over the bins within +-zero_ of 0 (the library's rule).
  double g2AtZero(const Correlation::Data& d) const { return d.g2AtZero(zero_); }
  // Centre of the fullest bin.
  static double peak(const Correlation::Data& d) {
    // max_element gives the first of equally full bins. print returns before calling this, and
    // json writes null instead, whenever no pair was counted.
    const auto i = static_cast<std::size_t>(std::max_element(d.counts.begin(), d.counts.end()) -
                                            d.counts.begin());
    return (d.edges[i] + d.edges[i + 1]) / 2;
  }
  void print(std::ostream& os) const override {
    const auto d = m_->getData();
    // Summed in 64 bits, the counts' own type, so a large total does not wrap in a narrower
    // accumulator.
    const std::uint64_t total = std::accumulate(d.counts.begin(), d.counts.end(), std::uint64_t{0});
    os << fmt::format("Correlation  ch {} -> ch {}, {} to {}, {} bins of {}\n", a_, b_,
                      formatDuration(d.edges.front()), formatDuration(d.edges.back()),
                      d.counts.size(), formatDuration(width_));
    os << fmt::format("Tags         {} on ch {}, {} on ch {} over {}\n", d.countsA, a_, d.countsB,
                      b_, formatDuration(d.duration));
    if (!d.note.empty()) os << fmt::format("Note         {}\n", d.note);
    // With no pair in the range, the g(2) lines and the bin plot are left out.
    if (total == 0) {
      os << "Pairs        none within the range\n";
      return;
    }
    // The largest defined g(2). NaN bins are skipped; if every bin is NaN, NaN is printed.
    double g2max = std::nan("");
    for (double g : d.g2) {
      if (!std::isnan(g) && (std::isnan(g2max) || g > g2max)) g2max = g;
    }
    os << fmt::format("Pairs        {}; peak at {}, g(2) at the peak {:.4g}\n", total,
                      formatDuration(peak(d)), g2max);
    os << fmt::format("g(2)(0)      {:.4g} (bins within +-{} of 0)\n\n", g2AtZero(d),
                      formatDuration(zero_));
    // The text plot starts at the first edge, -range, and steps by the width used.
    printBinPlot(d.counts, d.edges.front(), width_);
  }
  js::Object json() const override {
    const auto data = shared(m_->getData());
    const auto& d = *data;
    // Undefined quantities become JSON null: the peak when there are no pairs, g2_zero when it is
    // NaN, and g2_note when it is empty.
    const std::uint64_t total = std::accumulate(d.counts.begin(), d.counts.end(), std::uint64_t{0});
    js::Object j(nlohmann::json{
        {"measurement", "correlation"},
        {"a", a_},
        {"b", b_},
        {"range_s", range_},
        {"bin_width_s", width_},
        {"bin_width_requested_s", requested_},
        {"bin_width_rounded", m_->binWidth().rounded},
        {"bin_width_units", m_->binWidth().ticks},
        {"duration_s", d.duration},
        {"counts_a", d.countsA},
        {"counts_b", d.countsB},
        {"pairs", total},
        {"peak_s", total ? nlohmann::json(peak(d)) : nlohmann::json()},
        {"g2_zero", std::isnan(g2AtZero(d)) ? nlohmann::json() : nlohmann::json(g2AtZero(d))},
        {"g2_zero_window_s", zero_},
        {"g2_note", d.note.empty() ? nlohmann::json() : nlohmann::json(d.note)}});
    j.set("bin_edges_s", js::numbers(data, d.edges));
    j.set("counts", js::numbers(data, d.counts));
    j.set("g2", js::numbers(data, d.g2));
    return j;
  }
  void csv(std::ostream& out) const override {
    const auto d = m_->getData();
    csvBins(out, d.edges, d.counts, &d.g2);
  }
  bool drawable() const override { return true; }
  void draw(const std::string& path) const override {
    const auto d = m_->getData();
    // Normalised only when both channels had tags over a positive duration. Otherwise raw counts
    // are drawn and there is no g(2) = 1 line.
    const bool normalised = d.countsA != 0 && d.countsB != 0 && d.duration > 0;
    const auto y = [&](std::size_t i) {
      return normalised ? d.g2[i] : static_cast<double>(d.counts[i]);
    };
    PlotExtras extras;
    if (normalised) extras.reference = 1;  // uncorrelated light
    drawHistogram(path, d.edges, y,
                  fmt::format("Correlation of channel {} to channel {}: {} pairs", a_, b_,
                              std::accumulate(d.counts.begin(), d.counts.end(), std::uint64_t{0})),
                  fmt::format("t(ch {}) - t(ch {})", b_, a_), normalised ? "g(2)" : "Counts",
                  extras);
  }

 private:
  unsigned int a_, b_;
  double range_, width_, zero_;
  double requested_ = 0;
  std::optional<Correlation> m_;
};

class LifetimeJob : public Job {
 public:
  // `fit` is the number of exponential components (0 means no fit; the factory allows at most 4).
  // `fitFrom` is the delay past the histogram's peak where the fit starts.
  LifetimeJob(unsigned int start, unsigned int stop, double width, double range,
              StartStop::Mode mode, std::size_t fit, double fitFrom)
      : start_(start),
        stop_(stop),
        width_(width),
        range_(range),
        mode_(mode),
        fit_(fit),
        fitFrom_(fitFrom) {}
  // The fit settings travel beside args and kwargs for the Python side.
  nlohmann::json distributed() const override {
    return {{"measurement", "StartStop"},
            {"args", {start_, stop_}},
            {"kwargs",
             {{"bin_width", width_},
              {"range", range_},
              {"mode", mode_ == StartStop::Mode::MultiStart ? "multi" : "single"}}},
            {"fit", fit_},
            {"fit_from", fitFrom_}};
  }
  // The decay fitted from fitFrom_ past the peak to the end of the range, if asked for; no fit
  // and the reason when the histogram can't give one (too few bins there, no counts).
  struct Fitted {
    // Set only when the fit succeeded.
    std::optional<tdcmeasure::DecayFit> fit;
    // fitDecay's invalid_argument message when it refused. Empty both when no fit was asked for
    // and when the fit succeeded.
    std::string refused;
  };
  // Fits from the peak time plus fitFrom_ to the last edge: a peak at 2 ns with --fit-from 500ps
  // fits from 2.5 ns to the end of the range. print, json and draw each call this, so the fit is
  // computed once per output. A refusal becomes `refused` rather than an error, so the histogram
  // is still reported.
  Fitted fitted(const StartStop::Data& d) const {
    if (fit_ == 0) return {};
    try {
      const double from = tdcmeasure::peakTime(d.edges, d.counts) + fitFrom_;
      return {tdcmeasure::fitDecay(d.edges, d.counts, fit_, from, d.edges.back()), {}};
    } catch (const std::invalid_argument& e) {
      return {std::nullopt, e.what()};
    }
  }
  std::vector<unsigned int> channels() const override { return {start_, stop_}; }
  void build(TagStream& s, const std::function<Channel(unsigned int)>& at) override {
    try {
      // As many bins of the width used as cover the range.
      const BinWidth used = roundBinWidth(width_, s.unitSeconds());
      // Bins are counted in the width the library will use. A 100 ns range in 100 ps bins gives
      // exactly 1000, and the 1e-9 keeps float error in the ratio from adding a 1001st bin. A used
      // width of 96 ps gives ceil(1041.67) = 1042 bins, with the last edge at 100.032 ns. The
      // negated test refuses a NaN ratio too, and at least one bin is made.
      const double n = std::ceil(range_ / used.seconds - 1e-9);
      if (!(n <= 16777216)) throw ToolError(kUsage, "--range/--bin-width: at most 16777216 bins");
      bins_ = static_cast<std::size_t>(std::max(1.0, n));
      m_.emplace(s, at(start_), at(stop_), width_, bins_, mode_);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string("lifetime: ") + e.what());
    }
    sayBinWidth(m_->binWidth(), width_);
    requested_ = width_;
    // width_ now holds the width used, which the text, JSON and plot show. requested_ keeps the
    // width asked for.
    width_ = m_->binWidth().seconds;
  }
  void start() override { m_->start(); }
  tdcmeasure::Losses losses() const override { return m_->losses(); }
  void print(std::ostream& os) const override {
    const auto d = m_->getData();
    const std::uint64_t total = std::accumulate(d.counts.begin(), d.counts.end(), std::uint64_t{0});
    os << fmt::format("Lifetime     start ch {}, stop ch {}, {}, {} bins of {} (0 to {})\n", start_,
                      stop_, mode_ == StartStop::Mode::MultiStart ? "multi-start" : "single-start",
                      bins_, formatDuration(width_), formatDuration(d.edges.back()));
    os << fmt::format("Tags         {} starts, {} stops over {}: {} in the histogram\n", d.starts,
                      d.stops, formatDuration(d.duration), total);
    if (fit_ > 0) {
      // With a fit: one line per component, then the fit's range and quality. Without one: the
      // reason it was refused.
      const auto fitResult = fitted(d);
      if (const auto& f = fitResult.fit) {
        for (const auto& k : f->components) {
          os << fmt::format("Decay        tau {} +- {}, amplitude {:.4g} counts/bin\n",
                            formatDuration(k.tau), formatDuration(k.tauError), k.amplitude);
        }
        os << fmt::format(
            "Fit          from {} to {}, background {:.4g} counts/bin, "
            "chi2/dof {:.3g}{}\n",
            formatDuration(f->from), formatDuration(f->to), f->background, f->chi2PerDof,
            f->converged ? "" : " (not converged)");
      } else {
        os << fmt::format("Fit          none: {}\n", fitResult.refused);
      }
    }
    os << "\n";
    // The bin plot starts at 0, because start-stop delays begin there.
    printBinPlot(d.counts, 0, width_);
  }
  js::Object json() const override {
    const auto data = shared(m_->getData());
    const auto& d = *data;
    js::Object j(nlohmann::json{
        {"measurement", "lifetime"},
        {"start", start_},
        {"stop", stop_},
        {"mode", mode_ == StartStop::Mode::MultiStart ? "multi-start" : "single-start"},
        {"bin_width_s", width_},
        {"bin_width_requested_s", requested_},
        {"bin_width_rounded", m_->binWidth().rounded},
        {"bin_width_units", m_->binWidth().ticks},
        {"duration_s", d.duration},
        {"starts", d.starts},
        {"stops", d.stops},
        {"fit", fitJson(d)}});
    j.set("bin_edges_s", js::numbers(data, d.edges));
    j.set("counts", js::numbers(data, d.counts));
    return j;
  }
  // Three shapes: null when no fit was asked for, {"refused": reason} when fitting wasn't
  // possible, and the fitted parameters otherwise.
  nlohmann::json fitJson(const StartStop::Data& d) const {
    const auto fitResult = fitted(d);
    const auto& f = fitResult.fit;
    if (!f) {
      if (fitResult.refused.empty()) return nullptr;
      return {{"refused", fitResult.refused}};
    }
    nlohmann::json components = nlohmann::json::array();
    for (const auto& k : f->components) {
      components.push_back(
          {{"tau_s", k.tau}, {"tau_error_s", k.tauError}, {"amplitude", k.amplitude}});
    }
    return {{"components", components},
            {"background", f->background},
            {"from_s", f->from},
            {"to_s", f->to},
            {"chi2_per_dof", f->chi2PerDof},
            {"converged", f->converged}};
  }
  void csv(std::ostream& out) const override {
    const auto d = m_->getData();
    csvBins(out, d.edges, d.counts, nullptr);
  }
  bool drawable() const override { return true; }
  void draw(const std::string& path) const override {
    const auto d = m_->getData();
    const auto y = [&](std::size_t i) { return static_cast<double>(d.counts[i]); };
    // A decay on a log axis: exponentials are straight lines, the background a floor.
    PlotExtras extras;
    // Counts on a log axis. A fit adds its curve and legend lines; a refusal adds only a legend
    // line giving the reason.
    extras.logY = true;
    if (fit_ > 0) {
      const auto fitResult = fitted(d);
      if (const auto& f = fitResult.fit) {
        // The model is background plus each component's amplitude times exp(-(t - from)/tau).
        // Example: background 2 and one component of amplitude 100 with tau 1 ns give 2 + 100/e ≈
        // 38.8 counts per bin at 1 ns past `from`. The fit is copied in, so the function stays
        // valid after fitResult goes.
        extras.curve = [fit = *f](double t) {
          double v = fit.background;
          for (const auto& k : fit.components) {
            v += k.amplitude * std::exp(-(t - fit.from) / k.tau);
          }
          return v;
        };
        extras.curveFrom = f->from;
        extras.curveTo = f->to;
        for (const auto& k : f->components) {
          extras.legend.push_back(fmt::format("tau {} +- {}, amplitude {:.4g}",
                                              formatDuration(k.tau), formatDuration(k.tauError),
                                              k.amplitude));
        }
        extras.legend.push_back(fmt::format("background {:.4g}, chi2/dof {:.3g}{}", f->background,
                                            f->chi2PerDof, f->converged ? "" : " (not converged)"));
      } else {
        extras.legend.push_back("no fit: " + fitResult.refused);
      }
    }
    drawHistogram(path, d.edges, y,
                  fmt::format("Start channel {}, stop channel {}: {} events", start_, stop_,
                              std::accumulate(d.counts.begin(), d.counts.end(), std::uint64_t{0})),
                  "Time from start to stop", "Counts (log)", extras);
  }

 private:
  unsigned int start_, stop_;
  double width_, range_;
  double requested_ = 0;
  std::size_t bins_ = 0;
  StartStop::Mode mode_;
  std::size_t fit_;
  double fitFrom_;
  std::optional<StartStop> m_;
};

// ---------------------------------------------------------------------------------------------
// Multi-tau correlation, counts between markers and FLIM images.

// g(2) or counts against the lag on a logarithmic time axis: positive lags and, for
// cross-correlations, the negative ones by their size.
// point(i) gives the i-th of `count` (lag, value) pairs; NaN values (undefined) are left out,
// NaN lags are not drawn at all.
// `reference`: a horizontal line (g(2) = 1), NaN for none. Written to the file as it is drawn.
void drawLogLags(const std::string& path, std::size_t count,
                 const std::function<std::pair<double, double>(std::size_t)>& point,
                 const std::string& title, const std::string& yLabel,
                 double reference = std::nan("")) {
  // The same canvas size and margins as drawHistogram.
  constexpr double kW = 800, kH = 450, kLeft = 90, kRight = 30, kTop = 40, kBottom = 60;
  // `lo` and `hi` are the smallest and largest nonzero |lag| among all points, whether their
  // values are defined or not. `pos` and `neg` record whether either sign has a defined value, and
  // so a curve to draw. `top` is the largest defined value.
  double lo = 0, hi = 0, top = 0;
  bool pos = false, neg = false;
  for (std::size_t i = 0; i < count; ++i) {
    const auto [lag, value] = point(i);
    const double x = std::abs(lag);
    if (!(x > 0)) continue;
    lo = lo == 0 ? x : std::min(lo, x);
    hi = std::max(hi, x);
    if (std::isfinite(value)) {
      top = std::max(top, value);
      (lag > 0 ? pos : neg) = true;
    }
  }
  if (std::isfinite(reference)) top = std::max(top, reference);
  // A single lag, or none, gets a decade above it so the log axis has a span. With no nonzero lag
  // at all, the next line falls back to 1e-12 to 1.
  if (!(hi > lo)) hi = lo * 10 + 1e-300;
  if (lo <= 0) lo = 1e-12, hi = 1;
  svg::Document doc(kW, kH, path);
  const svg::Axis x{lo, hi, kLeft, kW - kRight, true};
  // The value axis is linear from 0, with 5 % of headroom.
  const svg::Axis y{0, std::max(1e-300, top * 1.05), kH - kBottom, kTop, false};
  if (std::isfinite(reference)) {
    const double py = y.map(reference);
    doc.line(x.pixel0, py, x.pixel1, py, "#777777", 1, "stroke-dasharray=\"6,4\"");
    doc.text(x.pixel1 - 4, py - 4, fmt::format("{} = {:g}", yLabel, reference), "end", 11);
  }
  // The lags of one sign as a line.
  const auto curve = [&](bool positive, const char* colour) {
    // Points are joined in index order. Lag 0 belongs to neither sign and is left out of both
    // curves.
    doc.beginPath();
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
      const auto [lag, value] = point(i);
      if (lag == 0 || (lag > 0) != positive || !std::isfinite(value)) continue;
      doc.pathData(
          fmt::format("{}{:.2f},{:.2f}", first ? "M" : " L", x.map(std::abs(lag)), y.map(value)));
      first = false;
    }
    doc.endPath(colour);
  };
  // Negative lags are drawn first, so the positive curve lies over them where they meet.
  if (neg) curve(false, "#c8641e");
  if (pos) curve(true, "#1f5fa8");
  // Frame, decades on the lag axis, linear ticks on the value axis.
  doc.path(fmt::format("M{0:.1f},{1:.1f} L{0:.1f},{2:.1f} L{3:.1f},{2:.1f}", x.pixel0, y.pixel1,
                       y.pixel0, x.pixel1),
           "black");
  // A tick at each power of ten inside [lo, hi]: lo 3e-9 and hi 2e-6 give 10 ns, 100 ns and 1 us.
  // The 1e-9 margins keep an exact power of ten at either end from being lost to rounding in
  // log10.
  for (double e = std::ceil(std::log10(lo) - 1e-9); e <= std::log10(hi) + 1e-9; ++e) {
    const double px = x.map(std::pow(10.0, e));
    doc.line(px, y.pixel0, px, y.pixel0 + 4, "black");
    doc.text(px, y.pixel0 + 16, formatDuration(std::pow(10.0, e)), "middle", 11);
  }
  // Four ticks are requested from svg::ticks for the linear value axis.
  for (double v : svg::ticks(y.from, y.to, 4)) {
    const double py = y.map(v);
    doc.line(x.pixel0 - 4, py, x.pixel0, py, "black");
    doc.text(x.pixel0 - 6, py + 4, fmt::format("{:.4g}", v), "end", 11);
  }
  // The colour key is given only when negative lags are drawn; otherwise the axis is labelled
  // simply as the lag.
  doc.text((x.pixel0 + x.pixel1) / 2, y.pixel0 + 32,
           neg ? "|Lag| (log): blue b after a, orange a after b" : "Lag (log)", "middle", 12);
  const double my = (y.pixel0 + y.pixel1) / 2, lx = x.pixel0 - 46;
  doc.text(lx, my, yLabel, "middle", 12,
           fmt::format("transform=\"rotate(-90 {:.1f} {:.1f})\"", lx, my));
  doc.text(kW / 2, 24, title, "middle", 14);
  doc.finish();
}

class MultiTauJob : public Job {
 public:
  // maxLag is the longest lag. The options give the finest width (0 means one tick), the lags per
  // octave and the linear fine bins.
  MultiTauJob(unsigned int a, unsigned int b, double maxLag, MultiTau::Options o)
      : a_(a), b_(b), maxLag_(maxLag), o_(o) {}
  std::vector<unsigned int> channels() const override { return {a_, b_}; }
  void build(TagStream& s, const std::function<Channel(unsigned int)>& at) override {
    try {
      // When A equals B, the same stream channel is passed twice, which makes an autocorrelation.
      m_.emplace(s, at(a_), a_ == b_ ? at(a_) : at(b_), maxLag_, o_);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string("multitau: ") + e.what());
    }
    // A --base the library rounded to whole ticks is reported when it moved by more than a
    // relative 1e-9. A base of 0 means one tick and is never reported.
    if (o_.baseSeconds != 0 && std::abs(m_->baseWidth() - o_.baseSeconds) > 1e-9 * o_.baseSeconds) {
      std::cerr << fmt::format("tdc: --base {} rounded to whole ticks: {}\n",
                               formatDuration(o_.baseSeconds), formatDuration(m_->baseWidth()));
    }
  }
  void start() override { m_->start(); }
  tdcmeasure::Losses losses() const override { return m_->losses(); }
  void print(std::ostream& os) const override {
    const auto d = m_->getData();
    os << fmt::format("Multi-tau    ch {} -> ch {}, base {}, {} lags per octave, to {}\n", a_, b_,
                      formatDuration(d.baseWidth), o_.lagsPerOctave, formatDuration(d.lags.back()));
    os << fmt::format("Tags         {} on ch {}, {} on ch {} over {}\n", d.countsA, a_, d.countsB,
                      b_, formatDuration(d.duration));
    if (!d.note.empty()) os << fmt::format("Note         {}\n", d.note);
    os << "\n";
    os << fmt::format("{:>12}  {:>12}  {:>14}  {:>10}\n", "LAG", "WIDTH", "PAIRS", "g(2)");
    for (std::size_t i = 0; i < d.lags.size(); ++i) {
      os << fmt::format("{:>12}  {:>12}  {:>14}  {:>10.4f}\n", formatDuration(d.lags[i]),
                        formatDuration(d.widths[i]), d.counts[i], d.g2[i]);
    }
  }
  js::Object json() const override {
    const auto data = shared(m_->getData());
    const auto& d = *data;
    js::Object j(
        nlohmann::json{{"measurement", "multitau"},
                       {"a", a_},
                       {"b", b_},
                       {"base_width_s", d.baseWidth},
                       {"lags_per_octave", o_.lagsPerOctave},
                       {"duration_s", d.duration},
                       {"counts_a", d.countsA},
                       {"counts_b", d.countsB},
                       {"g2_note", d.note.empty() ? nlohmann::json() : nlohmann::json(d.note)}});
    j.set("lag_s", js::numbers(data, d.lags));
    j.set("bin_width_s", js::numbers(data, d.widths));
    j.set("counts", js::numbers(data, d.counts));
    j.set("g2", js::numbers(data, d.g2));
    j.set("G", js::numbers(data, d.G));
    return j;
  }
  void csv(std::ostream& out) const override {
    const auto d = m_->getData();
    out << tdcmeasure::csvHeader("multitau") << '\n';
    for (std::size_t i = 0; i < d.lags.size(); ++i) {
      out << fmt::format("{},{},{},{},{}\n", d.lags[i], d.widths[i], d.counts[i], d.g2[i], d.G[i]);
    }
  }
  bool drawable() const override { return true; }
  void draw(const std::string& path) const override {
    const auto d = m_->getData();
    const bool normalised = d.countsA != 0 && d.countsB != 0 && d.duration > 0;
    // g(2) only where a bin expects enough pairs to show it (>= 10 for uncorrelated channels):
    // the finest bins of a long correlation hold a pair now and then, far off the scale.
    const auto shown = [&](std::size_t i) {
      // The expected pairs of uncorrelated channels in bin i are countsA × countsB × width /
      // duration. Example: 1e5 tags on each channel over 10 s give 1e10 × 1e-9 / 10 = 1 expected
      // pair in a 1 ns bin (hidden) and 1e6 in a 1 ms bin (shown). Unnormalised data shows every
      // bin.
      return !normalised || static_cast<double>(d.countsA) * static_cast<double>(d.countsB) *
                                    d.widths[i] / d.duration >=
                                10;
    };
    bool any = false;
    // Stops at the first shown bin. shown() is true for every bin of unnormalised data, so `any`
    // is false only for normalised data where no bin expects 10 pairs.
    for (std::size_t i = 0; i < d.counts.size() && !any; ++i) any = shown(i);
    // Without such bins, g(2) at every lag.
    const auto point = [&](std::size_t i) -> std::pair<double, double> {
      // In that case every lag's g(2) is drawn; drawLogLags leaves out undefined values.
      if (!any) return {d.lags[i], d.g2[i]};
      // A NaN lag and value keep the point out of both the axis range and the curves.
      if (!shown(i)) return {std::nan(""), std::nan("")};
      return {d.lags[i], normalised ? d.g2[i] : static_cast<double>(d.counts[i])};
    };
    // The g(2) = 1 line is drawn only for normalised data.
    drawLogLags(path, d.counts.size(), point,
                fmt::format("Multi-tau correlation of channel {} to channel {}", a_, b_),
                normalised ? "g(2)" : "Pairs", normalised ? 1.0 : std::nan(""));
  }

 private:
  unsigned int a_, b_;
  double maxLag_;
  MultiTau::Options o_;
  std::optional<MultiTau> m_;
};

class MarkersJob : public Job {
 public:
  // Either `end` (windows between markers) or `length` (fixed windows after each begin marker) is
  // used; the factory refuses both and neither. `keep` is how many of the newest windows are kept,
  // at least 1.
  MarkersJob(std::vector<unsigned int> channels, unsigned int begin,
             std::optional<unsigned int> end, double length, std::size_t keep)
      : channels_(std::move(channels)), begin_(begin), end_(end), length_(length), keep_(keep) {}
  // Exactly one of end and length goes into kwargs, matching the kind of window.
  nlohmann::json distributed() const override {
    nlohmann::json kwargs = {{"max_windows", keep_}};
    if (end_) {
      kwargs["end"] = *end_;
    } else {
      kwargs["length"] = length_;
    }
    return {{"measurement", "MarkerCounts"}, {"args", {channels_, begin_}}, {"kwargs", kwargs}};
  }
  // The marker channels are read too, so checkChannels and the enabled inputs include them.
  std::vector<unsigned int> channels() const override {
    auto all = channels_;
    all.push_back(begin_);
    if (end_) all.push_back(*end_);
    return all;
  }
  void build(TagStream& s, const std::function<Channel(unsigned int)>& at) override {
    std::vector<Channel> list;
    for (unsigned int c : channels_) list.push_back(at(c));
    // Both kinds of window take the stream's channels, so delayed markers are honoured.
    const auto w = end_ ? MarkerCounts::between(at(begin_), at(*end_))
                        : MarkerCounts::after(at(begin_), length_);
    try {
      m_.emplace(s, list, w, keep_);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string("markers: ") + e.what());
    }
    // A fixed length the library rounded to whole ticks is reported when it moved by more than a
    // relative 1e-9.
    if (!end_ && std::abs(m_->windowLength() - length_) > 1e-9 * length_) {
      std::cerr << fmt::format("tdc: --window {} rounded to whole ticks: {}\n",
                               formatDuration(length_), formatDuration(m_->windowLength()));
    }
  }
  void start() override { m_->start(); }
  tdcmeasure::Losses losses() const override { return m_->losses(); }
  // The window kind in words, shared by the text header and the plot title. A fixed length is
  // shown as the length actually used.
  std::string windows() const {
    return end_ ? fmt::format("from ch {} to ch {}", begin_, *end_)
                : fmt::format("{} after ch {}", formatDuration(m_->windowLength()), begin_);
  }
  void print(std::ostream& os) const override {
    const auto d = m_->getData();
    os << fmt::format("Windows      {}: {} closed, the newest {} kept\n", windows(), d.windows,
                      d.starts.size());
    constexpr std::size_t kShown = 40;
    // Only the last 40 kept windows are printed: with 100 kept, rows 60 to 99. CSV and JSON carry
    // all of them.
    const std::size_t first = d.starts.size() > kShown ? d.starts.size() - kShown : 0;
    if (first > 0) os << fmt::format("(the newest {}; --csv gives all)\n", kShown);
    os << fmt::format("{:>14}  {:>12}", "START", "LENGTH");
    for (unsigned int c : channels_) os << fmt::format("  {:>10}", fmt::format("CH {}", c));
    os << "\n";
    for (std::size_t w = first; w < d.starts.size(); ++w) {
      os << fmt::format("{:>14}  {:>12}", formatDuration(d.starts[w]),
                        formatDuration(d.lengths[w]));
      for (const auto& c : d.counts) os << fmt::format("  {:>10}", c[w]);
      os << "\n";
    }
  }
  js::Object json() const override {
    const auto d = shared(m_->getData());
    js::Object j(nlohmann::json{{"measurement", "markers"},
                                {"channels", channels_},
                                {"begin", begin_},
                                {"windows", d->windows}});
    j.set("start_s", js::numbers(d, d->starts));
    j.set("length_s", js::numbers(d, d->lengths));
    // One row per channel, each holding a count per kept window.
    j.set("counts", js::rows(d, d->counts));
    if (end_) {
      j.set("end", *end_);
    } else {
      j.set("window_s", m_->windowLength());
    }
    return j;
  }
  void csv(std::ostream& out) const override {
    const auto d = m_->getData();
    out << tdcmeasure::csvHeader("markers", channels_) << '\n';
    for (std::size_t w = 0; w < d.starts.size(); ++w) {
      out << fmt::format("{},{}", d.starts[w], d.lengths[w]);
      for (const auto& c : d.counts) out << fmt::format(",{}", c[w]);
      out << "\n";
    }
  }
  bool drawable() const override { return true; }
  void draw(const std::string& path) const override {
    const auto d = m_->getData();
    constexpr double kW = 800, kH = 450, kLeft = 90, kRight = 30, kTop = 40, kBottom = 60;
    svg::Document doc(kW, kH, path);
    // `top` starts at 1, so an all-zero trace still gets an axis of nonzero height.
    double top = 1;
    for (const auto& c : d.counts) {
      for (auto v : c) top = std::max(top, static_cast<double>(v));
    }
    // With no windows the axis runs from 0 to 1. With one window it ends at that window's start
    // plus 1e-12, so the span is never zero.
    const double from = d.starts.empty() ? 0 : d.starts.front();
    const double to = d.starts.empty() ? 1 : std::max(d.starts.back(), from + 1e-12);
    const auto [scale, unit] = axisUnit(std::max(std::abs(from), std::abs(to)));
    const svg::Axis x{from, to, kLeft, kW - kRight, false};
    const svg::Axis y{0, top * 1.05, kH - kBottom, kTop, false};
    // Channels past the fourth reuse these four colours in turn.
    const char* colours[] = {"#1f5fa8", "#c8641e", "#2e8b57", "#8b2e8b"};
    for (std::size_t c = 0; c < d.counts.size(); ++c) {
      // With no windows no path is begun, leaving only the axes and the title.
      if (d.starts.empty()) continue;
      doc.beginPath();
      for (std::size_t w = 0; w < d.starts.size(); ++w) {
        doc.pathData(fmt::format("{}{:.2f},{:.2f}", w == 0 ? "M" : " L", x.map(d.starts[w]),
                                 y.map(static_cast<double>(d.counts[c][w]))));
      }
      doc.endPath(colours[c % 4]);
    }
    doc.axes(x, y, fmt::format("Window start ({})", unit), "Counts per window", scale);
    std::string names;
    for (unsigned int c : channels_) names += fmt::format("{}{}", names.empty() ? "" : ", ", c);
    doc.text(kW / 2, 24, fmt::format("Counts on ch {} in windows {}", names, windows()), "middle",
             14);
    doc.finish();
  }

 private:
  std::vector<unsigned int> channels_;
  unsigned int begin_;
  std::optional<unsigned int> end_;
  double length_;
  std::size_t keep_;
  std::optional<MarkerCounts> m_;
};

class FlimJob : public Job {
 public:
  // Channels in the config are those of the command line; build() maps them.
  explicit FlimJob(FlimImage::Config c) : c_(c) {}
  std::vector<unsigned int> channels() const override {
    // All five configured channels are read, and like any measurement's they are checked and
    // enabled.
    return {c_.pixel, c_.line, c_.frame, c_.photon, c_.sync};
  }
  void build(TagStream& s, const std::function<Channel(unsigned int)>& at) override {
    // A copy gets the stream channels, so c_ keeps the command line's numbers for the text and the
    // JSON.
    auto c = c_;
    c.pixel = at(c_.pixel);
    c.line = at(c_.line);
    c.frame = at(c_.frame);
    c.photon = at(c_.photon);
    c.sync = at(c_.sync);
    try {
      m_.emplace(s, c);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string("flim: ") + e.what());
    }
    // The histogram bin width is reported only when per-pixel histograms were asked for.
    if (c_.histogramBins != 0) sayBinWidth(m_->histogramBinWidth(), c_.histogramBinSeconds);
  }
  void start() override { m_->start(); }
  tdcmeasure::Losses losses() const override { return m_->losses(); }
  // Tests m_ so that a job that was never built gives no note.
  std::string emptyNote() const override { return m_ ? m_->getData().note : std::string(); }
  void print(std::ostream& os) const override {
    const auto d = m_->getData();
    os << fmt::format("FLIM         {} x {} pixels, markers pixel ch {}, line ch {}, frame ch {}\n",
                      d.pixels, d.lines, c_.pixel, c_.line, c_.frame);
    os << fmt::format("Photons      {} on ch {} in {} frames (SYNC ch {}); {} outside the image\n",
                      d.photons, c_.photon, d.frames, c_.sync, d.outside);
    // The range of mean arrival times over pixels that have one. Pixels without photons are NaN
    // and skipped; with none at all the line is left out.
    double lo = INFINITY, hi = -INFINITY;
    for (double m : d.meanArrival) {
      if (std::isfinite(m)) lo = std::min(lo, m), hi = std::max(hi, m);
    }
    if (std::isfinite(lo)) {
      os << fmt::format("Mean arrival {} to {} after SYNC\n", formatDuration(lo),
                        formatDuration(hi));
    }
  }
  js::Object json() const override {
    const auto data = shared(m_->getData());
    const auto& d = *data;
    js::Object j(nlohmann::json{{"measurement", "flim"},
                                {"pixels", d.pixels},
                                {"lines", d.lines},
                                {"pixel", c_.pixel},
                                {"line", c_.line},
                                {"frame", c_.frame},
                                {"photon", c_.photon},
                                {"sync", c_.sync},
                                {"frames", d.frames},
                                {"photons", d.photons},
                                {"outside", d.outside},
                                {"frame_markers", d.frameMarkers}});
    j.set("counts", js::numbers(data, d.counts));
    j.set("mean_arrival_s", js::numbers(data, d.meanArrival));
    j.set("frame_counts", js::numbers(data, d.frameCounts));
    j.set("frame_mean_arrival_s", js::numbers(data, d.frameMeanArrival));
    if (!d.note.empty()) j.set("note", d.note);
    if (!d.histogramEdges.empty()) {
      j.set("histogram_edges_s", js::numbers(data, d.histogramEdges));
      j.set("histograms", js::numbers(data, d.histograms));
    }
    return j;
  }
  void csv(std::ostream& out) const override {
    const auto d = m_->getData();
    out << tdcmeasure::csvHeader("flim") << '\n';
    for (std::size_t i = 0; i < d.counts.size(); ++i) {
      auto num = [](double v) { return std::isfinite(v) ? fmt::format("{}", v) : std::string(); };
      out << fmt::format("{},{},{},{},{},{}\n", i % d.pixels, i / d.pixels, d.counts[i],
                         num(d.meanArrival[i]), d.frameCounts[i], num(d.frameMeanArrival[i]));
    }
  }
  bool drawable() const override { return true; }
  // Two images side by side: photon counts (grey) and mean arrival time (colour).
  void draw(const std::string& path) const override {
    const auto d = m_->getData();
    constexpr double kPanel = 380, kGap = 40, kTop = 50, kSide = 20;
    // One cell size for both axes, set by the longer side: 32x32 gives 11.875 px cells and 64x16
    // gives 5.9375 px. The image keeps its aspect ratio and fits the 380 px panel.
    const double cell = kPanel / std::max(d.pixels, d.lines);
    svg::Document doc(2 * kPanel + kGap + 2 * kSide, kPanel + kTop + 40, path);
    // The most photons in any one pixel, at least 1, is drawn white. The counts must not be empty
    // for max_element to be read.
    const double most =
        std::max(1.0, static_cast<double>(*std::max_element(d.counts.begin(), d.counts.end())));
    double lo = INFINITY, hi = -INFINITY;
    for (double m : d.meanArrival) {
      if (std::isfinite(m)) lo = std::min(lo, m), hi = std::max(hi, m);
    }
    // When the earliest and latest means are equal, they are given a span of 1e-12 so the colour
    // fraction below is not 0/0.
    if (!(hi > lo)) hi = lo + 1e-12;
    for (std::size_t i = 0; i < d.counts.size(); ++i) {
      const double x = kSide + static_cast<double>(i % d.pixels) * cell;
      const double y = kTop + static_cast<double>(i / d.pixels) * cell;
      // A pixel's grey level is 255 × count / most: 50 photons with a most of 200 give 63.
      const int g = static_cast<int>(255 * static_cast<double>(d.counts[i]) / most);
      doc.rect(x, y, cell, cell, fmt::format("#{:02x}{:02x}{:02x}", g, g, g));
      std::string colour = "#808080";
      if (std::isfinite(d.meanArrival[i])) {
        // f runs from 0 at the earliest mean to 1 at the latest. Red rises and blue falls with it
        // while green stays at 64, matching the "blue, red" legend above the panel. Pixels without
        // photons keep the fixed fallback colour.
        const double f = (d.meanArrival[i] - lo) / (hi - lo);
        colour = fmt::format("#{:02x}{:02x}{:02x}", static_cast<int>(255 * f), 64,
                             static_cast<int>(255 * (1 - f)));
      }
      doc.rect(x + kPanel + kGap, y, cell, cell, colour);
    }
    doc.text(kSide + kPanel / 2, kTop - 10,
             fmt::format("Photons (black 0, white {})", static_cast<std::uint64_t>(most)), "middle",
             12);
    doc.text(kSide + kPanel * 1.5 + kGap, kTop - 10,
             std::isfinite(lo) ? fmt::format("Mean arrival (blue {}, red {})", formatDuration(lo),
                                             formatDuration(hi))
                               : std::string("Mean arrival (no photons)"),
             "middle", 12);
    doc.text(
        kSide + kPanel + kGap / 2, 22,
        fmt::format("FLIM {} x {}, {} frames, {} photons", d.pixels, d.lines, d.frames, d.photons),
        "middle", 14);
    doc.finish();
  }

 private:
  FlimImage::Config c_;
  std::optional<FlimImage> m_;
};

class StabilityJob : public Job {
 public:
  // `period` is the nominal period in seconds. `keep` is how many edges are kept; the factory
  // allows 3 to 2^28.
  StabilityJob(unsigned int channel, double period, std::size_t keep)
      : channel_(channel), period_(period), keep_(keep) {}
  std::vector<unsigned int> channels() const override { return {channel_}; }
  void build(TagStream& s, const std::function<Channel(unsigned int)>& at) override {
    try {
      m_.emplace(s, at(channel_), period_, keep_);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string("stability: ") + e.what());
    }
  }
  void start() override { m_->start(); }
  tdcmeasure::Losses losses() const override { return m_->losses(); }
  void print(std::ostream& os) const override {
    const auto d = m_->getData();
    // Here d.edges is a count of all edges seen, while d.phase holds only the kept ones.
    os << fmt::format("Stability    ch {}, nominal period {}, {} edges ({} kept)\n", channel_,
                      formatDuration(period_), d.edges, d.phase.size());
    if (!d.frequency.empty()) {
      // The mean of the fractional frequency trace, printed with its sign.
      const double mean = std::accumulate(d.frequency.begin(), d.frequency.end(), 0.0) /
                          static_cast<double>(d.frequency.size());
      os << fmt::format("Frequency    {:+.4g} (fractional, against the nominal period)\n", mean);
      os << fmt::format("Period       {} measured (the time between the edges, least squares)\n",
                        formatDuration(d.measuredPeriod));
    }
    if (!d.note.empty()) os << fmt::format("Note         {}\n", d.note);
    os << "\n";
    // An empty tau list ends the text before the deviation table.
    if (d.taus.empty()) {
      os << "No averaging time: the edges span less than three periods\n";
      return;
    }
    os << fmt::format("{:>12}  {:>12}  {:>12}  {:>12}\n", "TAU", "ADEV", "MDEV", "TDEV");
    for (std::size_t i = 0; i < d.taus.size(); ++i) {
      // ADEV and MDEV are fractional and printed in exponent form. TDEV is a time and printed as a
      // duration.
      os << fmt::format("{:>12}  {:>12.4e}  {:>12.4e}  {:>12}\n", formatDuration(d.taus[i]),
                        d.adev[i], d.mdev[i], formatDuration(d.tdev[i]));
    }
  }
  js::Object json() const override {
    const auto data = shared(m_->getData());
    const auto& d = *data;
    js::Object j(
        nlohmann::json{{"measurement", "stability"},
                       {"channel", channel_},
                       {"period_s", period_},
                       {"measured_period_s", d.measuredPeriod},
                       {"note", d.note.empty() ? nlohmann::json() : nlohmann::json(d.note)},
                       {"edges", d.edges},
                       {"tau_s", d.taus},
                       {"adev", d.adev},
                       {"mdev", d.mdev},
                       {"tdev_s", d.tdev},
                       {"terms", d.terms}});
    j.set("phase_s", js::numbers(data, d.phase));
    j.set("frequency", js::numbers(data, d.frequency));
    return j;
  }
  // The deviations; --json also has the phase and frequency traces.
  void csv(std::ostream& out) const override {
    // One row per averaging time; the traces are left to JSON.
    const auto d = m_->getData();
    out << tdcmeasure::csvHeader("stability") << '\n';
    for (std::size_t i = 0; i < d.taus.size(); ++i) {
      out << fmt::format("{},{},{},{}\n", d.taus[i], d.adev[i], d.mdev[i], d.tdev[i]);
    }
  }
  bool drawable() const override { return true; }
  // The three deviations against tau on log-log axes.
  void draw(const std::string& path) const override {
    // Only ADEV and MDEV are drawn, as the title says. The value range ignores TDEV.
    const auto d = m_->getData();
    constexpr double kW = 800, kH = 450, kLeft = 90, kRight = 30, kTop = 40, kBottom = 60;
    // The document is built in memory and written with write(path) at the end.
    svg::Document doc(kW, kH);
    // The value range covers the positive ADEV and MDEV values. With no tau or no positive value,
    // it falls back to 1e-12 to 1.
    double lo = INFINITY, hi = 0;
    for (const auto* v : {&d.adev, &d.mdev}) {
      for (double x : *v) {
        if (x > 0) lo = std::min(lo, x), hi = std::max(hi, x);
      }
    }
    if (d.taus.empty() || !(hi > 0)) {
      lo = 1e-12;
      hi = 1;
    }
    // Both ends widen to whole decades: 3e-11 and 2e-9 become 1e-11 and 1e-8. A lone value exactly
    // on a power of ten gets hi = 10 × lo on the next line.
    lo = std::pow(10.0, std::floor(std::log10(lo)));
    hi = std::pow(10.0, std::ceil(std::log10(hi)));
    if (!(hi > lo)) hi = lo * 10;
    // The tau axis runs from the first tau to the last, at least a factor of 2 wide. Without taus
    // it runs from the nominal period to ten times it.
    const double t0 = d.taus.empty() ? period_ : d.taus.front();
    const double t1 = d.taus.empty() ? period_ * 10 : std::max(d.taus.back(), t0 * 2);
    const svg::Axis x{t0, t1, kLeft, kW - kRight, true};
    const svg::Axis y{lo, hi, kH - kBottom, kTop, true};
    auto curve = [&](const std::vector<double>& v, const char* colour) {
      std::string p;
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Non-positive values can't sit on a log axis and are skipped. A curve without any
        // positive value draws no path.
        if (!(v[i] > 0)) continue;
        p += fmt::format("{}{:.2f},{:.2f}", p.empty() ? "M" : " L", x.map(d.taus[i]), y.map(v[i]));
      }
      if (!p.empty()) doc.path(p, colour);
    };
    curve(d.adev, "#1f5fa8");
    curve(d.mdev, "#c8641e");
    doc.path(fmt::format("M{0:.1f},{1:.1f} L{0:.1f},{2:.1f} L{3:.1f},{2:.1f}", x.pixel0, y.pixel1,
                         y.pixel0, x.pixel1),
             "black");
    for (double e = std::ceil(std::log10(t0) - 1e-9); e <= std::log10(t1) + 1e-9; ++e) {
      const double px = x.map(std::pow(10.0, e));
      doc.line(px, y.pixel0, px, y.pixel0 + 4, "black");
      doc.text(px, y.pixel0 + 16, formatDuration(std::pow(10.0, e)), "middle", 11);
    }
    // A tick at each decade from lo to hi, labelled "1e" plus the exponent. lo and hi are powers
    // of ten here, so the loop starts exactly on one.
    for (double e = std::log10(lo); e <= std::log10(hi) + 1e-9; ++e) {
      const double py = y.map(std::pow(10.0, e));
      doc.line(x.pixel0 - 4, py, x.pixel0, py, "black");
      doc.text(x.pixel0 - 6, py + 4, fmt::format("1e{}", e), "end", 11);
    }
    doc.text((x.pixel0 + x.pixel1) / 2, y.pixel0 + 32, "Averaging time tau (log)", "middle", 12);
    doc.text(kW / 2, 24,
             fmt::format("Stability of ch {}: Allan deviation (blue), modified (orange)", channel_),
             "middle", 14);
    doc.write(path);
  }

 private:
  unsigned int channel_;
  double period_;
  std::size_t keep_;
  std::optional<FrequencyStability> m_;
};

// A 2-D array as an image: value(r, c), row 0 at the top, grey from 0 (black) to the largest
// value (white). Written to the file as it is drawn.
void drawImage(const std::string& path, std::size_t columns, std::size_t rows,
               const std::function<std::uint64_t(std::size_t, std::size_t)>& value,
               const std::string& title, const std::string& xLabel, const std::string& yLabel) {
  // Canvas and margins in SVG pixels.
  constexpr double kW = 800, kH = 600, kLeft = 70, kRight = 20, kTop = 40, kBottom = 50;
  svg::Document doc(kW, kH, path);
  std::uint64_t largest = 0;
  // value() is walked twice: this pass finds the largest value for the grey scale, and the next
  // one draws.
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) largest = std::max(largest, value(r, c));
  }
  const double most = std::max<double>(1, static_cast<double>(largest));
  // Cells fill the plot area: 250 columns over 710 px give cells 2.84 px wide.
  const double cw = (kW - kLeft - kRight) / static_cast<double>(columns);
  const double ch = (kH - kTop - kBottom) / static_cast<double>(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      const auto v = value(r, c);
      // Cells holding 0 get no rectangle, so a sparse image writes one element per nonzero cell.
      if (v == 0) continue;
      const int g = static_cast<int>(255 * static_cast<double>(v) / most);
      doc.rect(kLeft + static_cast<double>(c) * cw, kTop + static_cast<double>(r) * ch, cw, ch,
               fmt::format("#{:02x}{:02x}{:02x}", g, g, g));
    }
  }
  // A closed frame around the plot area.
  doc.path(
      fmt::format("M{0},{1} L{0},{2} L{3},{2} L{3},{1} Z", kLeft, kTop, kH - kBottom, kW - kRight),
      "black");
  doc.text((kLeft + kW - kRight) / 2, kH - kBottom + 30, xLabel, "middle", 12);
  const double my = (kTop + kH - kBottom) / 2, lx = kLeft - 20;
  doc.text(lx, my, yLabel, "middle", 12,
           fmt::format("transform=\"rotate(-90 {:.1f} {:.1f})\"", lx, my));
  // The title states the count that white stands for.
  doc.text(kW / 2, 24, fmt::format("{} (white: {})", title, static_cast<std::uint64_t>(most)),
           "middle", 14);
  doc.finish();
}

class Hist2dJob : public Job {
 public:
  // One start channel and two stop channels. Each axis has its own width and bin count; the
  // factory copies x's values when y's are not given.
  Hist2dJob(unsigned int start, unsigned int x, unsigned int y, double xWidth, std::size_t xBins,
            double yWidth, std::size_t yBins)
      : start_(start),
        x_(x),
        y_(y),
        xWidth_(xWidth),
        yWidth_(yWidth),
        xBins_(xBins),
        yBins_(yBins) {}
  // Positional arguments in constructor order.
  nlohmann::json distributed() const override {
    return {{"measurement", "Histogram2D"},
            {"args", {start_, x_, y_, xWidth_, xBins_, yWidth_, yBins_}}};
  }
  std::vector<unsigned int> channels() const override { return {start_, x_, y_}; }
  void build(TagStream& s, const std::function<Channel(unsigned int)>& at) override {
    try {
      m_.emplace(s, at(start_), at(x_), at(y_), xWidth_, xBins_, yWidth_, yBins_);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string("hist2d: ") + e.what());
    }
    sayBinWidth(m_->xBinWidth(), xWidth_);
    // With equal widths the x notice covers both axes, so the y width is reported only when it
    // differs.
    if (yWidth_ != xWidth_) sayBinWidth(m_->yBinWidth(), yWidth_);
  }
  void start() override { m_->start(); }
  tdcmeasure::Losses losses() const override { return m_->losses(); }
  void print(std::ostream& os) const override {
    const auto d = m_->getData();
    // `binned` is the histogram's total, printed beside the library's count of missed starts.
    const auto binned = std::accumulate(d.counts.begin(), d.counts.end(), std::uint64_t{0});
    os << fmt::format(
        "2-D histogram start ch {}, x ch {} ({} bins of {}), y ch {} ({} bins of {})\n", start_, x_,
        xBins_, formatDuration(m_->xBinWidth().seconds), y_, yBins_,
        formatDuration(m_->yBinWidth().seconds));
    os << fmt::format("Starts       {} over {}: {} binned, {} missed\n", d.starts,
                      formatDuration(d.duration), binned, d.missed);
    if (binned != 0) {
      // Counts are stored x-major: index i holds x bin i / yBins and y bin i % yBins. With 256 y
      // bins, i = 513 is x bin 2, y bin 1. Of equal maxima, the first is shown.
      const auto i = static_cast<std::size_t>(std::max_element(d.counts.begin(), d.counts.end()) -
                                              d.counts.begin());
      os << fmt::format("Peak         x {}, y {}: {} counts\n",
                        formatDuration((d.xEdges[i / yBins_] + d.xEdges[i / yBins_ + 1]) / 2),
                        formatDuration((d.yEdges[i % yBins_] + d.yEdges[i % yBins_ + 1]) / 2),
                        d.counts[i]);
    }
  }
  js::Object json() const override {
    const auto data = shared(m_->getData());
    const auto& d = *data;
    js::Object j(nlohmann::json{{"measurement", "hist2d"},
                                {"start", start_},
                                {"x", x_},
                                {"y", y_},
                                {"duration_s", d.duration},
                                {"starts", d.starts},
                                {"missed", d.missed}});
    j.set("x_edges_s", js::numbers(data, d.xEdges));
    j.set("y_edges_s", js::numbers(data, d.yEdges));
    // Rows are the x bins, each holding yBins counts.
    j.set("counts", js::rows(data, d.counts, xBins_, yBins_));
    return j;
  }
  void csv(std::ostream& out) const override {
    const auto d = m_->getData();
    out << tdcmeasure::csvHeader("hist2d") << '\n';
    for (std::size_t i = 0; i < d.counts.size(); ++i) {
      // The same index split as for the peak: the x centre comes from i / yBins and the y centre
      // from i % yBins.
      out << fmt::format("{},{},{}\n", (d.xEdges[i / yBins_] + d.xEdges[i / yBins_ + 1]) / 2,
                         (d.yEdges[i % yBins_] + d.yEdges[i % yBins_ + 1]) / 2, d.counts[i]);
    }
  }
  bool drawable() const override { return true; }
  // x across, y up the image.
  void draw(const std::string& path) const override {
    const auto d = m_->getData();
    // Row r of the image is y bin yBins_ - 1 - r.
    const auto image = [&](std::size_t r, std::size_t x) {
      // Image row r shows y bin yBins - 1 - r, so short delays sit at the bottom: with 256 y bins,
      // row 0 is y bin 255.
      return d.counts[x * yBins_ + (yBins_ - 1 - r)];
    };
    drawImage(path, xBins_, yBins_, image,
              fmt::format("Start ch {}: first stops on ch {} and ch {}", start_, x_, y_),
              fmt::format("ch {} delay, 0 to {}", x_, formatDuration(d.xEdges.back())),
              fmt::format("ch {} delay, 0 to {}", y_, formatDuration(d.yEdges.back())));
  }

 private:
  unsigned int start_, x_, y_;
  double xWidth_, yWidth_;
  std::size_t xBins_, yBins_;
  std::optional<Histogram2D> m_;
};

class TimediffJob : public Job {
 public:
  // rows × bins histograms. `after` says whether a sweep past the last row wraps to row 0 or stops
  // filling.
  TimediffJob(unsigned int start, unsigned int stop, unsigned int sweep, double width,
              std::size_t bins, std::size_t rows, TimeDifferences::AfterLastRow after)
      : start_(start),
        stop_(stop),
        sweep_(sweep),
        width_(width),
        bins_(bins),
        rows_(rows),
        after_(after) {}
  std::vector<unsigned int> channels() const override { return {start_, stop_, sweep_}; }
  void build(TagStream& s, const std::function<Channel(unsigned int)>& at) override {
    try {
      m_.emplace(s, at(start_), at(stop_), at(sweep_), width_, bins_, rows_, after_);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string("timediff: ") + e.what());
    }
    sayBinWidth(m_->binWidth(), width_);
  }
  void start() override { m_->start(); }
  tdcmeasure::Losses losses() const override { return m_->losses(); }
  void print(std::ostream& os) const override {
    const auto d = m_->getData();
    os << fmt::format(
        "Sweeps       start ch {}, stop ch {}, sweep ch {}: {} rows of {} bins of {}\n", start_,
        stop_, sweep_, rows_, bins_, formatDuration(m_->binWidth().seconds));
    os << fmt::format("Tags         {} starts, {} sweeps over {}{}\n", d.starts, d.sweeps,
                      formatDuration(d.duration),
                      d.startsAfterLastRow
                          ? fmt::format("; {} starts after the last row", d.startsAfterLastRow)
                          : std::string());
    os << fmt::format("{:>6}  {:>12}  {:>12}\n", "ROW", "STARTS", "COUNTS");
    // Counts are row-major: row r is the slice from r × bins to (r + 1) × bins, summed here to one
    // number per row.
    for (std::size_t r = 0; r < rows_; ++r) {
      os << fmt::format(
          "{:>6}  {:>12}  {:>12}\n", r, d.rowStarts[r],
          std::accumulate(d.counts.begin() + static_cast<std::ptrdiff_t>(r * bins_),
                          d.counts.begin() + static_cast<std::ptrdiff_t>((r + 1) * bins_),
                          std::uint64_t{0}));
    }
  }
  js::Object json() const override {
    const auto data = shared(m_->getData());
    const auto& d = *data;
    js::Object j(nlohmann::json{
        {"measurement", "timediff"},
        {"start", start_},
        {"stop", stop_},
        {"sweep", sweep_},
        {"after_last_row", after_ == TimeDifferences::AfterLastRow::Wrap ? "wrap" : "stop"},
        {"duration_s", d.duration},
        {"starts", d.starts},
        {"sweeps", d.sweeps},
        {"starts_after_last_row", d.startsAfterLastRow}});
    j.set("row_starts", js::numbers(data, d.rowStarts));
    j.set("bin_edges_s", js::numbers(data, d.edges));
    // rows_ rows, each of bins_ counts.
    j.set("counts", js::rows(data, d.counts, rows_, bins_));
    return j;
  }
  void csv(std::ostream& out) const override {
    const auto d = m_->getData();
    out << tdcmeasure::csvHeader("timediff") << '\n';
    for (std::size_t i = 0; i < d.counts.size(); ++i) {
      // Row i / bins and the centre of bin i % bins: with 250 bins, i = 251 is row 1, bin 1.
      out << fmt::format("{},{},{}\n", i / bins_, (d.edges[i % bins_] + d.edges[i % bins_ + 1]) / 2,
                         d.counts[i]);
    }
  }
  bool drawable() const override { return true; }
  void draw(const std::string& path) const override {
    const auto d = m_->getData();
    // Image row r is data row r, so row 0 is at the top.
    drawImage(
        path, bins_, rows_, [&](std::size_t r, std::size_t c) { return d.counts[r * bins_ + c]; },
        fmt::format("Start ch {}, stops on ch {}, a row per sweep of ch {}", start_, stop_, sweep_),
        fmt::format("Time from start, 0 to {}", formatDuration(d.edges.back())),
        fmt::format("Row (0 at the top, {} rows)", rows_));
  }

 private:
  unsigned int start_, stop_, sweep_;
  double width_;
  std::size_t bins_, rows_;
  TimeDifferences::AfterLastRow after_;
  std::optional<TimeDifferences> m_;
};

// --log-bins of lifetime and correlation: bins spaced evenly in log from --bin-width to --range.
class LogBinsJob : public Job {
 public:
  // `first` is the first edge (from --bin-width) and `last` is the range. The same class serves
  // both correlation and lifetime, chosen by `correlation`.
  LogBinsJob(bool correlation, unsigned int a, unsigned int b, double first, double last,
             std::size_t bins)
      : correlation_(correlation), a_(a), b_(b), first_(first), last_(last), bins_(bins) {}
  // LogCorrelation or LogStartStop, with positional arguments in constructor order.
  nlohmann::json distributed() const override {
    return {{"measurement", correlation_ ? "LogCorrelation" : "LogStartStop"},
            {"args", {a_, b_, first_, last_, bins_}}};
  }
  std::vector<unsigned int> channels() const override { return {a_, b_}; }
  void build(TagStream& s, const std::function<Channel(unsigned int)>& at) override {
    try {
      // Only the optional of the chosen kind is ever filled, and every later method dispatches on
      // correlation_ the same way.
      if (correlation_) {
        corr_.emplace(s, at(a_), at(b_), first_, last_, bins_);
      } else {
        ss_.emplace(s, at(a_), at(b_), first_, last_, bins_);
      }
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage,
                      fmt::format("{}: {}", correlation_ ? "correlation" : "lifetime", e.what()));
    }
  }
  void start() override { correlation_ ? corr_->start() : ss_->start(); }
  tdcmeasure::Losses losses() const override {
    return correlation_ ? corr_->losses() : ss_->losses();
  }
  // One shape for both kinds. na and nb are the tags on a and b for a correlation, and the starts
  // and stops for a lifetime, whose g2 and note stay empty.
  struct Result {
    std::vector<double> edges, g2;
    std::vector<std::uint64_t> counts;
    std::uint64_t na = 0, nb = 0;
    double duration = 0;
    std::string note;  // why g(2) is undefined
  };
  Result data() const {
    if (correlation_) {
      auto d = corr_->getData();
      return {std::move(d.edges), std::move(d.g2), std::move(d.counts), d.countsA,
              d.countsB,          d.duration,      std::move(d.note)};
    }
    auto d = ss_->getData();
    // A lifetime has no g(2), so print and csv index g2 only when correlation_ is true.
    return {std::move(d.edges), {}, std::move(d.counts), d.starts, d.stops, d.duration, {}};
  }
  void print(std::ostream& os) const override {
    const auto d = data();
    os << fmt::format("{}  ch {} -> ch {}, {} log bins from {} to {}{}\n",
                      correlation_ ? "Correlation" : "Lifetime   ", a_, b_, bins_,
                      formatDuration(first_), formatDuration(last_),
                      correlation_ ? " on either side of a central bin" : ", and one from 0");
    os << fmt::format("Tags         {} on ch {}, {} on ch {} over {}\n", d.na, a_, d.nb, b_,
                      formatDuration(d.duration));
    if (!d.note.empty()) os << fmt::format("Note         {}\n", d.note);
    os << "\n";
    os << fmt::format("{:>12}  {:>12}  {:>14}{}\n", "FROM", "TO", "COUNTS",
                      correlation_ ? "        g(2)" : "");
    for (std::size_t i = 0; i < d.counts.size(); ++i) {
      os << fmt::format("{:>12}  {:>12}  {:>14}", formatDuration(d.edges[i]),
                        formatDuration(d.edges[i + 1]), d.counts[i]);
      if (correlation_) os << fmt::format("  {:>10.4f}", d.g2[i]);
      os << "\n";
    }
  }
  js::Object json() const override {
    const auto data = shared(this->data());
    const auto& d = *data;
    // The linear measurement names stay. The log_bins key is what makes checkDeclaredFields look
    // up the "log" declaration.
    js::Object j(nlohmann::json{{"measurement", correlation_ ? "correlation" : "lifetime"},
                                {"log_bins", bins_},
                                {"first_edge_s", first_},
                                {"range_s", last_},
                                {"duration_s", d.duration}});
    j.set("bin_edges_s", js::numbers(data, d.edges));
    j.set("counts", js::numbers(data, d.counts));
    // The channel keys differ by kind: a, b and their counts for a correlation; start, stop,
    // starts and stops for a lifetime.
    if (correlation_) {
      j.set("a", a_);
      j.set("b", b_);
      j.set("counts_a", d.na);
      j.set("counts_b", d.nb);
      j.set("g2", js::numbers(data, d.g2));
      j.set("g2_note", d.note.empty() ? nlohmann::json() : nlohmann::json(d.note));
    } else {
      j.set("start", a_);
      j.set("stop", b_);
      j.set("starts", d.na);
      j.set("stops", d.nb);
    }
    return j;
  }
  void csv(std::ostream& out) const override {
    const auto d = data();
    out << tdcmeasure::csvHeader(correlation_ ? "logcorrelation" : "loglifetime") << '\n';
    for (std::size_t i = 0; i < d.counts.size(); ++i) {
      out << fmt::format("{},{},{}", d.edges[i], d.edges[i + 1], d.counts[i]);
      out << (correlation_ ? fmt::format(",{}\n", d.g2[i]) : std::string("\n"));
    }
  }
  bool drawable() const override { return true; }
  // Counts per second of delay (lifetime) or g(2) (correlation) on a log axis of the delay.
  void draw(const std::string& path) const override {
    const auto d = data();
    std::vector<double> x, y;
    for (std::size_t i = 0; i < d.counts.size(); ++i) {
      // The central bin straddling zero has no place on a log axis and is skipped.
      const double lo = d.edges[i], hi = d.edges[i + 1];
      if (lo < 0 && hi > 0) continue;  // the central bin
      // Each bin sits at the geometric mean of its edges: 2 ns to 4 ns at 2.83 ns, and -4 ns to -2
      // ns at -2.83 ns. The lifetime's bin starting at 0 uses first_/2 as its lower edge, so with
      // first_ at 1 ns the bin 0 to 1 ns sits at 0.71 ns.
      x.push_back(lo >= 0 ? std::sqrt(std::max(lo, first_ / 2) * hi) : -std::sqrt(lo * hi));
      // A lifetime shows counts per second of delay so wide log bins compare fairly with narrow
      // ones: 100 counts in a 1 ns bin give 1e11.
      y.push_back(correlation_ ? d.g2[i] : static_cast<double>(d.counts[i]) / (hi - lo));
    }
    // The g(2) = 1 line is drawn only for a correlation whose g(2) is defined, that is, one with
    // no note.
    drawLogLags(
        path, x.size(), [&](std::size_t i) { return std::make_pair(x[i], y[i]); },
        fmt::format("{} of channel {} to channel {}, {} log bins",
                    correlation_ ? "Correlation" : "Start-stop histogram", a_, b_, bins_),
        correlation_ ? "g(2)" : "Counts per second of delay",
        correlation_ && d.note.empty() ? 1.0 : std::nan(""));
  }

 private:
  bool correlation_;
  unsigned int a_, b_;
  double first_, last_;
  std::size_t bins_;
  std::optional<LogStartStop> ss_;
  std::optional<LogCorrelation> corr_;
};

// ---------------------------------------------------------------------------------------------

// A virtual channel of the command line: --combine, --gate or --divide, named with as=V.
struct VirtualDef {
  // Which option made the definition; it decides which of the fields below are read.
  enum Kind { Combine, Gate, Divide } kind;
  std::vector<unsigned int> in;  // combined channels; {channel, gate}; {channel}
  // Gate only: how long after a gate tag a tag of the channel is passed, in seconds.
  double window = 0;
  // Divide only: every n-th tag is kept, n from 1 to kMaxDivider.
  unsigned int n = 0;
  // The number the command line measures the channel as, 128 to 255.
  unsigned int as = 0;
};

// "1,2:as=130": the definition and V.
std::pair<std::string, unsigned int> splitAs(const std::string& text, const char* option,
                                             const char* example) {
  // The last colon splits off "as=V", so a body containing colons keeps them: "2:0:10ns:as=131"
  // gives "2:0:10ns" and 131.
  const auto colon = text.rfind(':');
  const std::string usage = fmt::format("{}: '{}' is not of the form {}", option, text, example);
  if (colon == std::string::npos || text.compare(colon + 1, 3, "as=") != 0) {
    throw ToolError(kUsage, usage);
  }
  const auto v = parseUnsigned(text.substr(colon + 4), 10, 255);
  // V must be from FIRST_VIRTUAL to 255; both "as=7" and "as=300" are refused.
  if (!v || *v < TagStream::FIRST_VIRTUAL) {
    throw ToolError(kUsage, fmt::format("{}: '{}': a virtual channel is named 128 to 255 (as=V)",
                                        option, text));
  }
  return {text.substr(0, colon), static_cast<unsigned int>(*v)};
}

// Splits at each separator with getline: "1,2" gives {"1", "2"}, "1,,2" gives an empty middle
// part, and an empty text gives no part at all, which --combine refuses as naming no channel.
std::vector<std::string> splitOn(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// The virtual channels in the order they are built: --combine, then --gate, then --divide, each
// in the order given. A virtual channel may read inputs and virtual channels defined before it.
std::vector<VirtualDef> virtualChannels(const Common& common) {
  // Parsed anew at every call, by inputsOf and then by delayed, so both see the same definitions
  // and any error is raised at the first call.
  std::vector<VirtualDef> defs;
  for (const auto& c : common.combine) {
    const auto [body, as] = splitAs(c, "--combine", "CH,CH[,...]:as=V (e.g. 1,2:as=130)");
    VirtualDef d{VirtualDef::Combine, {}, 0, 0, as};
    // Inputs may themselves be virtual channels; inputsOf checks that each one is defined earlier.
    for (const auto& part : splitOn(body, ',')) d.in.push_back(channelNumber(part, "--combine"));
    if (d.in.empty()) throw ToolError(kUsage, "--combine: '" + c + "' names no channel");
    defs.push_back(d);
  }
  for (const auto& g : common.gate) {
    const char* example = "CH:GATE:WINDOW:as=V (e.g. 2:0:10ns:as=131)";
    const auto [body, as] = splitAs(g, "--gate", example);
    const auto parts = splitOn(body, ':');
    // Exactly channel, gate and window: "2:0:10ns" passes and "2:10ns" does not.
    if (parts.size() != 3) {
      throw ToolError(kUsage, fmt::format("--gate: '{}' is not of the form {}", g, example));
    }
    VirtualDef d{VirtualDef::Gate,
                 {channelNumber(parts[0], "--gate"), channelNumber(parts[1], "--gate")},
                 seconds(parts[2], "--gate window"),
                 0,
                 as};
    // A gate on its own channel is refused here. Two different numbers pass even when both are
    // virtual, and inputsOf checks their definitions.
    if (d.in[0] == d.in[1])
      throw ToolError(kUsage, "--gate: '" + g + "': a channel can't gate itself");
    defs.push_back(d);
  }
  for (const auto& v : common.divide) {
    const char* example = "CH:N:as=V (e.g. 0:100:as=132)";
    const auto [body, as] = splitAs(v, "--divide", example);
    const auto parts = splitOn(body, ':');
    // N is parsed only when there are exactly two parts. Any other shape, a value above
    // kMaxDivider, and 0 all give the same message.
    const auto n = parts.size() == 2
                       ? parseUnsigned(parts[1], 10, tdcmeasure::TagStream::kMaxDivider)
                       : std::nullopt;
    if (!n || *n == 0) {
      throw ToolError(kUsage, fmt::format("--divide: '{}' is not of the form {} (N from 1 to 2^30)",
                                          v, example));
    }
    defs.push_back({VirtualDef::Divide,
                    {channelNumber(parts[0], "--divide")},
                    0,
                    static_cast<unsigned int>(*n),
                    as});
  }
  return defs;
}

// The inputs (0-127) the measurement reads, directly or through virtual channels; every
// virtual channel used must be defined (before the one that reads it).
std::vector<unsigned int> inputsOf(const Job& job, const Common& common) {
  std::vector<unsigned int> inputs;
  // One flag per channel number from 0 to 255, the whole range that channelNumber and splitAs
  // allow.
  std::vector<bool> defined(256, false);
  // An input is recorded. A virtual channel must already be marked defined, or the error names who
  // read it.
  const auto use = [&](unsigned int c, const std::string& by) {
    if (c < TagStream::FIRST_VIRTUAL) {
      inputs.push_back(c);
    } else if (!defined[c]) {
      throw ToolError(kUsage, fmt::format("{}: channel {} is not defined (virtual channels are "
                                          "made with --combine, --gate or --divide ...:as={})",
                                          by, c, c));
    }
  };
  // The inputs of every definition are collected, even for virtual channels the measurement
  // doesn't read. A definition's inputs are checked before the definition itself is marked, so it
  // can read only earlier ones: "--combine 1,131:as=130 --gate 2:0:10ns:as=131" is refused because
  // combines are built before gates.
  for (const auto& d : virtualChannels(common)) {
    for (unsigned int c : d.in) use(c, fmt::format("virtual channel {}", d.as));
    if (defined[d.as]) throw ToolError(kUsage, fmt::format("channel {} is defined twice", d.as));
    defined[d.as] = true;
  }
  for (unsigned int c : job.channels()) use(c, "measurement");
  // Sorted and without repeats.
  std::sort(inputs.begin(), inputs.end());
  inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
  return inputs;
}

// Inputs 0 to count - 1: what a source of that many channels carries.
std::vector<Channel> inputRange(unsigned int count) {
  std::vector<Channel> all;
  // Stops at 128 even for larger counts: a count of 200 gives inputs 0 to 127.
  for (unsigned int c = 0; c < count && c < TagStream::FIRST_VIRTUAL; ++c) {
    all.push_back(static_cast<Channel>(c));
  }
  return all;
}

// Inputs the measurement and the virtual channels read must exist; virtual channels (128 and
// up) must be defined.
void checkChannels(const Job& job, const Common& common, unsigned int count) {
  // With an 8-channel source, reading input 9, directly or through a virtual channel, raises
  // channelError. Undefined virtual channels are refused by inputsOf before this loop runs.
  for (unsigned int c : inputsOf(job, common)) {
    if (c >= count) throw channelError(c, count);
  }
}

// A delay of either sign: "-5ns" is 5 ns earlier.
double signedDuration(const std::string& text, const std::string& what) {
  // A leading '-' is removed before parseDuration sees the text and put back on the result: "-5ns"
  // gives -5e-9.
  const bool negative = !text.empty() && text.front() == '-';
  try {
    const double t = parseDuration(negative ? text.substr(1) : text);
    return negative ? -t : t;
  } catch (const std::invalid_argument& e) {
    std::string message = e.what();
    // Name what was given, sign included.
    if (negative) {
      // parseDuration's message quotes the text without its sign. It is rewritten to quote what
      // was given, e.g. '-5xs' instead of '5xs'.
      const std::string bare = "'" + text.substr(1) + "'";
      if (const auto at = message.find(bare); at != std::string::npos) {
        message.replace(at, bare.size(), "'" + text + "'");
      }
    }
    throw ToolError(kUsage, what + ": " + message);
  }
}

// The stream's channels for the command line's: an input delayed with --delay CH:TIME is
// replaced by a virtual channel that delays its tags (either way); --combine, --gate and
// --divide add virtual channels read from the (delayed) inputs.
std::function<Channel(unsigned int)> delayed(TagStream& stream, const Common& common) {
  // Maps a command-line channel number to the stream channel that carries it. Numbers without an
  // entry map to themselves.
  std::map<unsigned int, Channel> alias;
  for (const auto& d : common.delays) {
    const auto colon = d.find(':');
    if (colon == std::string::npos) {
      throw ToolError(kUsage, "--delay: '" + d + "' is not CH:TIME (e.g. 1:5ns or 1:-5ns)");
    }
    // channelNumber accepts up to 255, but only inputs may be delayed, so virtual numbers are
    // refused here.
    const unsigned int channel = channelNumber(d.substr(0, colon), "--delay");
    if (channel >= TagStream::FIRST_VIRTUAL) {
      throw ToolError(kUsage, "--delay: " + d + ": only inputs 0 to 127 are delayed");
    }
    const double t = signedDuration(d.substr(colon + 1), "--delay");
    // The negated test refuses NaN as well as any delay of 1e6 s or more either way.
    if (!(std::abs(t) < 1e6)) {
      throw ToolError(kUsage, "--delay: " + d + ": at most 1000000 s either way");
    }
    if (alias.count(channel)) throw ToolError(kUsage, "--delay: channel " + d + " given twice");
    // addDelayed returns a new channel. From here on, the measurement and the virtual channels
    // read it in place of the input.
    alias[channel] = stream.addDelayed(static_cast<Channel>(channel), t);
  }
  // Reads `alias` by reference, so each virtual channel sees the delays and the virtual channels
  // made before it.
  const auto at = [&alias](unsigned int c) {
    const auto it = alias.find(c);
    return it != alias.end() ? it->second : static_cast<Channel>(c);
  };
  try {
    // Built in the order virtualChannels returns (combine, then gate, then divide). Each is
    // recorded under its as=V number right away, so later definitions can read it.
    for (const auto& d : virtualChannels(common)) {
      std::vector<Channel> in;
      for (unsigned int c : d.in) in.push_back(at(c));
      Channel made = 0;
      switch (d.kind) {
        case VirtualDef::Combine:
          made = stream.addCombined(in);
          break;
        case VirtualDef::Gate:
          made = stream.addGated(in[0], in[1], d.window);
          break;
        case VirtualDef::Divide:
          made = stream.addDivided(in[0], d.n);
          break;
      }
      alias[d.as] = made;
    }
  } catch (const std::invalid_argument& e) {
    // The library's refusal of a definition becomes a usage error.
    throw ToolError(kUsage, std::string("virtual channel: ") + e.what());
  }
  // The returned function holds a copy of the map, because `alias` ends with this function. This
  // is the mapping each Job's build receives.
  return [alias](unsigned int c) {
    const auto it = alias.find(c);
    return it != alias.end() ? it->second : static_cast<Channel>(c);
  };
}

// What the acquisition of a command gave, said with each result.
struct Acquired {
  // `tags` is what the source delivered. `missed` is counted only for --subscribe and `reordered`
  // only for --from; `late` is the tags beyond the reorder window.
  std::uint64_t tags = 0, missed = 0, reordered = 0, late = 0;
  double elapsed = 0;
  bool interrupted = false;
  // Empty when the acquisition ended normally. runMeasurements prints it before the results and
  // fails the command after them.
  std::string groupError;  // why a group's acquisition ended early (an instrument went away)
};

// A measurement of the command line: its name, its job, and its options (those of the source,
// shared by every measurement of the command, and its own outputs).
struct Planned {
  std::string name;
  std::unique_ptr<Job> job;
  // A copy of the measurement's options with the shared ones already copied in, taken after make()
  // ran.
  Common common;
};

// The measurements of one command on one stream. One runs on the stream itself; several each
// on a branch of a FanOut, on a thread of its own (the first on the thread that feeds the
// stream), with the same tags in the same order and the losses of the source.
class Jobs {
 public:
  // Holds a reference, so the list must outlive the Jobs object, as it does in runMeasurements.
  explicit Jobs(std::vector<Planned>& list) : list_(list) {}

  // Each measurement's outputs, before anything is measured; no file written twice.
  void checkOutputs(const Common& common) const {
    // Keyed by canonical absolute path, so "out.svg" and "./out.svg" count as the same file.
    std::map<std::string, std::string> written;  // file -> what writes it
    for (const Planned& p : list_) {
      named(p, [&] {
        const Common& own = p.common;
        // --plot on a measurement without a drawing (count rates, count trace, coincidences) is
        // refused before anything is measured.
        if (!own.plot.empty()) {
          if (!p.job->drawable()) {
            throw ToolError(kUsage, "--plot: this measurement has no histogram");
          }
          checkOutputPath(own.plot, "--plot");
        }
        // "--csv" alone or "--csv -" means stdout; any other value names a file.
        const bool csvFile = own.csvGiven && !own.csv.empty() && own.csv != "-";
        if (csvFile) checkOutputPath(own.csv, "--csv");
        // runMeasurements prints no "== name ==" header before a CSV result, so several CSV tables
        // on stdout could not be told apart.
        if (own.csvGiven && !csvFile && list_.size() > 1) {
          throw ToolError(kUsage,
                          "--csv: with several measurements each CSV goes to a file of its own "
                          "(--csv FILE)");
        }
        // An output that would overwrite one of the --from files is refused before anything is
        // read.
        for (const auto& f : common.from) {
          if (!own.plot.empty()) refuseOverwritingInput(f, own.plot, "--plot");
          if (csvFile) refuseOverwritingInput(f, own.csv, "--csv");
        }
        const auto claim = [&](const std::string& path, const char* option) {
          std::error_code ec;
          const auto absolute = std::filesystem::absolute(path, ec);
          // weakly_canonical resolves symlinks and "..", even for a file that doesn't exist yet.
          // If it fails, the absolute path is only normalised lexically.
          auto key = std::filesystem::weakly_canonical(absolute, ec).string();
          if (ec) key = absolute.lexically_normal().string();
          const std::string by = fmt::format("{} of {}", option, p.name);
          // A second claim on the same path fails and names the option and measurement that
          // claimed it first.
          const auto [it, fresh] = written.emplace(key, by);
          if (!fresh) {
            throw ToolError(kUsage, fmt::format("{}: '{}' is written by {} already: give each "
                                                "output a file of its own",
                                                option, path, it->second));
          }
        };
        if (!own.plot.empty()) claim(own.plot, "--plot");
        if (csvFile) claim(own.csv, "--csv");
      });
    }
  }

  // The inputs every measurement reads must exist.
  void checkChannels(const Common& common, unsigned int count) const {
    // Run once the source's channel count is known, before the stream is built.
    for (const Planned& p : list_) named(p, [&] { tdctool::checkChannels(*p.job, common, count); });
  }

  // The inputs the measurements read, directly or through virtual channels.
  std::vector<unsigned int> inputs(const Common& common) const {
    // The union of every measurement's inputs, sorted and without repeats. The group and live
    // branches enable these; the live branch also enables delayed inputs.
    std::vector<unsigned int> all;
    for (const Planned& p : list_) {
      named(p, [&] {
        const auto in = inputsOf(*p.job, common);
        all.insert(all.end(), in.begin(), in.end());
      });
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }

  // Builds and starts the measurements on `stream`, each with the delays and virtual channels
  // of the command line (on its branch: made on its thread).
  void build(TagStream& stream, const Common& common) {
    // A single measurement reads the stream directly; several get a FanOut with one branch each.
    if (list_.size() > 1) fan_ = std::make_unique<FanOut>(stream, list_.size());
    for (std::size_t i = 0; i < list_.size(); ++i) {
      TagStream& on = fan_ ? fan_->branch(i) : stream;
      // Delays and virtual channels are made on each stream, so every FanOut branch gets its own
      // and no measurement shares them with another.
      named(list_[i], [&] { list_[i].job->build(on, delayed(on, common)); });
    }
    // No job starts until all of them are built.
    for (Planned& p : list_) p.job->start();
  }

  // Once the stream is flushed: every measurement has every tag.
  void finish() {
    if (fan_) fan_->drain();
  }

 private:
  // Runs `f`; with several measurements a refusal names the measurement it concerns.
  template <class F>
  void named(const Planned& p, F&& f) const {
    // With one measurement, errors pass unchanged. With several, a ToolError is rethrown with the
    // measurement's name in front ("lifetime: --fit: ...") and its code kept; other exceptions
    // pass unchanged.
    if (list_.size() == 1) {
      f();
      return;
    }
    try {
      f();
    } catch (const ToolError& e) {
      throw ToolError(e.code, p.name + ": " + e.what());
    }
  }

  std::vector<Planned>& list_;
  std::unique_ptr<FanOut> fan_;
};

// Runs the measurements on the instrument or the recording until the source ends, the time
// is up or Ctrl-C; says what came late or out of order.
Acquired acquire(const GlobalOptions& options, const Common& common, Jobs& jobs) {
  // An unreadable window becomes a usage error naming the option.
  const double reorder = [&] {
    try {
      return parseDuration(common.reorderWindow);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string("--reorder-window: ") + e.what());
    }
  }();
  // The negated test refuses NaN as well as negative windows.
  if (!(reorder >= 0)) throw ToolError(kUsage, "--reorder-window: must not be negative");
  // Set before any job is built, so the limit applies to the measurements' arrays from the start.
  if (!common.memoryLimit.empty()) {
    try {
      setMemoryLimit(parseSize(common.memoryLimit));
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, std::string("--memory-limit: ") + e.what());
    }
  }
  // --from runs to the recording's end, so the time is parsed only for the other sources.
  const double time = common.from.empty() ? seconds(common.time, "--time") : 0;
  // Output paths are checked before any source is opened.
  jobs.checkOutputs(common);
  // The progress line is drawn only when stderr is a terminal, and never with --json.
  const bool tty = isatty(STDERR_FILENO) != 0 && !options.json;
  InterruptGuard interrupt;
  bool interrupted = false;
  std::unique_ptr<TagStream> stream;
  std::uint64_t tags = 0;
  double elapsed = 0;
  const auto begin = std::chrono::steady_clock::now();
  // "\r" rewrites one stderr line in place. A known total adds a percentage: 2.5e6 of 1e7 records
  // shows 25.0%.
  auto progress = [&](std::uint64_t n, double total) {
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::string line = fmt::format("\r{:>8} {:>14} tags {:>12}", formatDuration(t), n,
                                   formatRate(t > 0 ? static_cast<double>(n) / t : 0));
    if (total > 0) line += fmt::format(" {:>5.1f}%", 100.0 * static_cast<double>(n) / total);
    std::cerr << line << std::flush;
  };

  std::uint64_t missed = 0, reordered = 0;
  std::string groupError;
  if (!common.subscribe.empty()) {
    if (!common.from.empty()) throw ToolError(kUsage, "--subscribe and --from: give one of them");
    const auto sub = startSubscriber(options, common.subscribe, "--subscribe");
    // The stream is built with the time unit of the first batch; it runs for --time, until the
    // published acquisition ends, or until Ctrl-C.
    const auto deadline = deadlineAfter(begin, time);
    // Set by an End message that arrives after tags.
    bool ended = false;
    // Losses are reported relative to this, so what the publisher lost before this subscriber's
    // first batch does not count.
    std::optional<std::uint64_t> lostBefore;  // the publisher's lost count at the first batch
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || ended) break;
      if (InterruptGuard::interrupted()) {
        interrupted = true;
        break;
      }
      std::optional<tdcpublish::Message> m;
      try {
        // Waits at most 200 ms or the time left, so Ctrl-C and the deadline are checked at least
        // that often.
        m = sub->next(std::min<std::chrono::milliseconds>(
            std::chrono::milliseconds(200),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
      } catch (const std::system_error& e) {
        throw ToolError(kFailure, std::string("--subscribe: ") + e.what());
      }
      if (!m) continue;
      if (const auto* end = std::get_if<tdcpublish::End>(&*m)) {
        // An End that arrives before any batch does not end the loop. After tags, it ends the loop
        // at the next check.
        ended = stream != nullptr;  // an end before any tags belongs to an earlier acquisition
        // The total lost since the first batch, clamped at 0: a lost count of 80 at the end
        // against 50 at the first batch notes 30. A total below the first gives 0 instead of
        // wrapping.
        if (stream) stream->noteLostTotal(end->lost - std::min(end->lost, lostBefore.value_or(0)));
        continue;
      }
      auto* batch = std::get_if<tdcpublish::TagBatch>(&*m);
      if (!batch) continue;
      // The first batch fixes the setup: channels are checked against its count (at most 128), its
      // unit in picoseconds becomes the stream's unit (1 ps gives 1e-12 s), and the jobs are built
      // before its tags are pushed.
      if (!stream) {
        jobs.checkChannels(common, std::min<unsigned int>(batch->channelCount, 128));
        stream = std::make_unique<TagStream>(batch->unitPs * 1e-12, reorder);
        stream->setInputs(inputRange(std::min<unsigned int>(batch->channelCount, 128)));
        jobs.build(*stream, common);
      }
      // The publisher counts from its acquisition's start: only what it lost from now on.
      if (!lostBefore) lostBefore = batch->lost;
      // noteLostTotal receives the running total since the first batch, not this batch's increase.
      stream->noteLostTotal(batch->lost - std::min(batch->lost, *lostBefore));
      stream->push(batch->tags);
      tags += batch->tags.size();
      if (tty) progress(tags, 0);
    }
    // No batch arrived before the deadline, an end or Ctrl-C.
    if (!stream) {
      if (interrupted) throw ToolError(kInterrupted, "interrupted");
      throw ToolError(kFailure,
                      fmt::format("--subscribe: no time tags from {} in {}: is an acquisition "
                                  "publishing there (tdc timetag ... --publish), and does --keys "
                                  "hold the publisher's server.public?",
                                  common.subscribe, formatDuration(time)));
    }
    // Tags that did not reach this subscriber are lost to the measurement as well.
    missed = sub->tagsMissed();
    // Tags the publisher dropped for this subscriber count as lost, like tags the instrument lost.
    stream->addLost(missed);
    // Flushed before jobs.finish() below, which expects a flushed stream.
    stream->flush();
    if (missed != 0) {
      std::cerr << fmt::format(
          "tdc: warning: {} tags published while this measurement listened did not reach it "
          "(the publisher's queue for it was full)\n",
          missed);
    }
  } else if (!common.from.empty()) {
    std::optional<tdcformats::Series> series;
    std::optional<Recording> rec;
    try {
      // Binary time-tag files or Photon-HDF5, by their content: a rotated series by its files,
      // the writer's pattern or a glob. The recording is only read (no index is left beside it).
      tdcformats::Series::Options read;
      // No index file is written beside the recording.
      read.writeIndex = false;
      // Files missing from the middle of a series are refused, or said (--skip-missing).
      read.skipMissing = common.skipMissing;
      // expandRecording turns the --from arguments (files, a writer's pattern or a glob) into the
      // file list the Series reads.
      series.emplace(tdcformats::expandRecording(common.from), read);
      for (const auto& w : series->warnings()) std::cerr << "tdc: warning: " << w << '\n';
      Recording::Source source;
      source.header = series->header();
      source.unitSeconds = series->unitSeconds();
      source.names = series->names();
      source.records = series->count();
      // A binary recording's last file tells, in its final header, what the instrument lost.
      if (!series->names().empty() && !tdcformats::isHdf5File(series->names().back())) {
        // Only the last file of a binary series is read for this, and only a final header counts.
        // HDF5 recordings give no lost count here.
        const TTMFileReader last(series->names().back());
        if (last.get_header().final) source.lostEvents = last.get_header().lostEvents;
      }
      // Reads through `series`, which is declared before `rec` in this branch and so outlives it.
      source.read = [&series](std::vector<TTMModule::measurement>& out, std::size_t max) {
        return series->read(out, max);
      };
      rec.emplace(std::move(source));
    } catch (const tdcformats::MissingFilesError& e) {
      // The usage error for a gap in a series tells which option reads past it.
      throw ToolError(
          kUsage, std::string(e.what()) + "; pass --skip-missing to read the files that are there");
    } catch (const TTMFileError& e) {
      throw ToolError(kUsage, e.what());
    } catch (const tdcformats::RecordingError& e) {
      throw ToolError(kUsage, e.what());
    }
    // Channels are capped at 128, the inputs a TagStream has.
    jobs.checkChannels(common, static_cast<unsigned int>(
                                   std::min<std::uint64_t>(rec->header().channelCount, 128)));
    stream = std::make_unique<TagStream>(rec->unitSeconds(), reorder);
    stream->setInputs(inputRange(
        static_cast<unsigned int>(std::min<std::uint64_t>(rec->header().channelCount, 128))));
    jobs.build(*stream, common);
    // Set from the progress callback when Ctrl-C is pressed and handed to replay through the
    // options. It also becomes `interrupted` after the replay.
    std::atomic<bool> cancel{false};
    Recording::Options o;
    o.realTime = common.realTime;
    o.cancel = &cancel;
    const double records = static_cast<double>(rec->recordCount());
    auto last = std::chrono::steady_clock::now();
    // replay calls this with the records read so far. Ctrl-C is checked at every call, while the
    // progress line is redrawn at most every 200 ms.
    o.progress = [&](std::uint64_t n) {
      if (InterruptGuard::interrupted()) cancel = true;
      const auto now = std::chrono::steady_clock::now();
      if (tty && now - last > std::chrono::milliseconds(200)) {
        last = now;
        progress(n, records);
      }
    };
    try {
      // Returns the tags delivered. A read failure becomes a failure error, and a malformed
      // recording a usage error.
      tags = rec->replay(*stream, o);
    } catch (const TTMFileError& e) {
      throw ToolError(kFailure, e.what());
    } catch (const tdcformats::BadRecording& e) {
      throw ToolError(kUsage, e.what());
    } catch (const tdcformats::RecordingError& e) {
      throw ToolError(kFailure, e.what());
    }
    interrupted = cancel;
    // Records that came after a later record: put back in order within the reorder window, left
    // out beyond it.
    reordered = rec->reordered();
    if (reordered != 0 && !options.json) {
      std::cerr << fmt::format(
          "tdc: {} records of the recording came after a later record: put back in time order "
          "within the reorder window, left out beyond it\n",
          reordered);
    }
  } else if (auto* group = openedGroup()) {
    // Several instruments as one: their merged stream in the group's time base.
    const std::size_t count = group->size() * group->channels().stride();
    // Channels are counted as instruments × stride (2 instruments with a stride of 16 give 32) and
    // capped at 128 like the other sources.
    jobs.checkChannels(common, static_cast<unsigned int>(std::min<std::size_t>(count, 128)));
    stream = std::make_unique<TagStream>(group->unitSeconds(), reorder);
    // Each input the measurements read is enabled on rising edges, and the stream is given the
    // same set.
    std::map<Channel, tdc::TimeTag::Edge> edges;
    std::vector<Channel> enabled;
    for (unsigned int c : jobs.inputs(common)) {
      edges[static_cast<Channel>(c)] = tdc::TimeTag::RISING;
      enabled.push_back(static_cast<Channel>(c));
    }
    stream->setInputs(enabled);
    jobs.build(*stream, common);
    try {
      // From here the group feeds the stream. An edge map the group refuses is a usage error.
      group->start(edges, *stream);
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, e.what());
    }
    const auto deadline = deadlineAfter(begin, time);
    // Tags delivered so far, summed over the group's instruments.
    const auto tagged = [group] {
      std::uint64_t n = 0;
      for (const auto& s : group->status()) n += s.tags;
      return n;
    };
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline || group->ended()) break;
      if (InterruptGuard::interrupted()) {
        interrupted = true;
        break;
      }
      if (tty) progress(tagged(), 0);
      // Waits until the group ends, for at most 100 ms. The extra millisecond keeps the wait above
      // zero when less than a millisecond is left, which the cast to milliseconds would otherwise
      // truncate to 0.
      group->waitEnded(std::min(std::chrono::milliseconds(100),
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - now + std::chrono::milliseconds(1))));
    }
    // Everything delivered before an instrument went away is measured; the error is said after
    // the results.
    try {
      // An error from stopping, such as an instrument that went away, is kept rather than thrown,
      // so the tags delivered before it are still measured and reported.
      group->stop();
    } catch (const tdc::Error& e) {
      groupError = e.what();
    }
    tags = tagged();
  } else {
    Session session(options);
    TTMModule& ttm = session.module<TTMModule>(common.ttm);
    TDCModule& tdc = session.module<TDCModule>();
    // The module's channel count, capped at 128.
    jobs.checkChannels(common, std::min(tdc.ch_num, 128u));
    // The stream's unit is the TDC's LSB in seconds scaled by 2 to the power of the TTM module's
    // exponent: an LSB of 1e-12 with exponent 3 gives 8e-12 s.
    stream = std::make_unique<TagStream>(
        std::ldexp(tdc.LSB_s, static_cast<int>(ttm.lsb_exponent())), reorder);
    // Only the inputs the measurements read are enabled, each on rising edges.
    std::map<std::uint8_t, TDCChannel::edgeTrigger_type> edges;
    std::vector<Channel> enabled;
    for (unsigned int c : jobs.inputs(common)) {
      edges[static_cast<std::uint8_t>(c)] = TDCChannel::RISING;
      enabled.push_back(static_cast<Channel>(c));
    }
    // Delays of inputs the measurement does not read are harmless: the stream carries them.
    for (const auto& d : common.delays) {
      // A delayed input is added to the stream's inputs even when nothing reads it. Text that
      // doesn't parse is skipped here; delayed() refuses it when the jobs are built.
      const auto v = parseUnsigned(d.substr(0, d.find(':')), 10, TagStream::FIRST_VIRTUAL - 1);
      if (v) enabled.push_back(static_cast<Channel>(*v));
    }
    stream->setInputs(enabled);
    jobs.build(*stream, common);
    // From here the module delivers tags through the stream's callback.
    ttm.enable(stream->callback(ttm), TTMModule::HW_LSB, edges, TDCChannel::NONE);
    // On any early exit, including an exception from the loop or a disconnection, the destructor
    // disables the module and waits up to 2 s for its queue. Its own errors are swallowed so they
    // don't replace the one already on its way.
    struct Stop {
      TTMModule& ttm;
      bool active = true;
      ~Stop() {
        if (!active) return;
        try {
          ttm.disable();
          ttm.queue_waitEmpty(std::chrono::milliseconds(2000));
        } catch (const std::exception&) {
        }
      }
    } stop{ttm};
    const auto deadline = deadlineAfter(begin, time);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      if (InterruptGuard::interrupted()) {
        interrupted = true;
        break;
      }
      // A lost connection ends the command with the session's error; the guard above stops the
      // module on the way out.
      if (session.disconnected()) throw Session::disconnectedError();
      if (tty) progress(ttm.captured_events(), 0);
      // Wakes at least every 100 ms, or at the deadline, to check Ctrl-C and the connection.
      std::this_thread::sleep_until(std::min(deadline, now + std::chrono::milliseconds(100)));
    }
    // The normal path stops the module itself and then drains the remaining tags, so the guard is
    // switched off first.
    stop.active = false;
    ttm.disable();
    drainTimeTags(ttm, session, tty);
    // The module's lost count is passed as a total; it becomes the losses reported with each
    // result.
    stream->noteLostTotal(ttm.lost_events());
    stream->flush();
    tags = ttm.captured_events();
  }
  // Lets the FanOut branches, if there are any, take the last tags before the results are read.
  jobs.finish();
  elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (tty) std::cerr << "\n";
  // Tags that came beyond the reorder window, counted by the stream whatever the source.
  const std::uint64_t late = stream->outOfOrder();
  if (late != 0 && !options.json) {
    std::cerr << fmt::format(
        "tdc: warning: {} tags came later than the reorder window allows and were left out\n",
        late);
  }
  return Acquired{tags, missed, reordered, late, elapsed, interrupted, groupError};
}

// Prints (or writes) the result of `job` as the command of that measurement alone would,
// with what the acquisition gave.
void report(const GlobalOptions& options, const Common& common, Job& job,
            const Acquired& acquired) {
  // The same acquisition figures go with every measurement of the command.
  const auto& [tags, missed, reordered, late, elapsed, interrupted, groupError] = acquired;
  // Only a live group has group details; recordings and subscriptions show none.
  const auto* group = common.from.empty() && common.subscribe.empty() ? openedGroup() : nullptr;

  const Losses losses = job.losses();
  // This warning goes to stderr in every output form, and the text output repeats it after the
  // result.
  if (losses.tags != 0) {
    std::cerr << fmt::format(
        "tdc: warning: the instrument lost {} tags: about {} of tag time, left out of the "
        "result's duration and normalisation (estimated)\n",
        losses.tags, formatDuration(losses.seconds));
  }

  // The plot is drawn before the result is printed, in every output form, JSON included.
  if (!common.plot.empty()) job.draw(common.plot);
  if (options.json) {
    js::Object j = job.json();
    j.set("lost_tags", losses.tags);
    j.set("lost_time_s", losses.seconds);
    j.set("lost_time_exact", losses.exact);
    // "source" may be set up to three times, and the last matching case wins: a group gives
    // "group", a subscription gives its endpoint, and otherwise it is "instrument" or the --from
    // list.
    j.set("source",
          common.from.empty() ? nlohmann::json("instrument") : nlohmann::json(common.from));
    if (group != nullptr) {
      j.set("source", "group");
      j.set("group", groupJson(*group));
    }
    if (!common.subscribe.empty()) {
      j.set("source", common.subscribe);
      j.set("missed_tags", missed);
    }
    j.set("tags", tags);
    j.set("out_of_order", late);
    // Reordered records exist only for recordings.
    if (!common.from.empty()) j.set("reordered_records", reordered);
    j.set("elapsed_s", elapsed);
    j.set("interrupted", interrupted);
    // Checked after every key is set and before any of this result is written.
    checkDeclaredFields(j);
    j.write(std::cout);
    std::cout << std::endl;
  } else if (common.csvGiven) {
    // "--csv" alone or "--csv -" writes to stdout; a file name writes that file and says so on
    // stderr.
    if (common.csv.empty() || common.csv == "-") {
      job.csv(std::cout);
      checkStandardOutput();
    } else {
      writeOutputFile(common.csv, [&job](std::ostream& out) { job.csv(out); });
      std::cerr << fmt::format("CSV written to {}\n", common.csv);
    }
  } else {
    job.print(std::cout);
    if (losses.tags != 0) {
      std::cout << fmt::format(
          "Lost         {} tags by the instrument: about {} of tag time left out (estimated)\n",
          losses.tags, formatDuration(losses.seconds));
    }
    // Group status follows the text result only.
    if (group != nullptr) std::cout << groupText(*group);
    checkStandardOutput();
  }
  // With JSON on stdout, the plot is written without a message.
  if (!common.plot.empty() && !options.json) {
    std::cerr << fmt::format("plot written to {}\n", common.plot);
  }
  // A measurement's note on why its result is empty comes last, in every output form.
  if (const std::string why = job.emptyNote(); !why.empty()) note(why);
}

// A measurement of `tdc measure` as the command line gave it.
struct Registered {
  // Shared with the subcommand's option bindings, which write into it during parsing.
  std::shared_ptr<Common> common;  // its options
  // The --csv option itself; its count tells "--csv" with no value apart from no --csv.
  CLI::Option* csv = nullptr;
  // Builds the Job from the measurement's own arguments once parsing is done; it may throw a usage
  // error.
  std::function<std::unique_ptr<Job>()> make;
  // Options of other measurements, caught here to name the mistake: option -> its measurements.
  std::map<CLI::Option*, std::pair<std::string, std::string>> misplaced;
};

// The measurements of `tdc measure`, by their subcommand.
std::map<const CLI::App*, Registered>& registered() {
  // One entry per measurement subcommand. Entries are added as the options are declared and read
  // when the command runs, and the map lives for the whole program.
  static std::map<const CLI::App*, Registered> all;
  return all;
}

// The options of the source and the stream, which every measurement of a command shares: given
// once, after any of the measurements' names. Each copies its value from one Common to another.
struct SharedOption {
  // The long name as declared by subcommand(), used to look the option up on each measurement.
  const char* name;
  void (*copy)(Common& to, const Common& from);
};
// Each of these is declared on every measurement but may be given to only one of them.
// runMeasurements copies it from that one to all the others.
constexpr SharedOption kShared[] = {
    {"--time", [](Common& t, const Common& f) { t.time = f.time; }},
    {"--from", [](Common& t, const Common& f) { t.from = f.from; }},
    {"--skip-missing", [](Common& t, const Common& f) { t.skipMissing = f.skipMissing; }},
    {"--reorder-window", [](Common& t, const Common& f) { t.reorderWindow = f.reorderWindow; }},
    {"--delay", [](Common& t, const Common& f) { t.delays = f.delays; }},
    {"--combine", [](Common& t, const Common& f) { t.combine = f.combine; }},
    {"--gate", [](Common& t, const Common& f) { t.gate = f.gate; }},
    {"--divide", [](Common& t, const Common& f) { t.divide = f.divide; }},
    {"--real-time", [](Common& t, const Common& f) { t.realTime = f.realTime; }},
    {"--subscribe", [](Common& t, const Common& f) { t.subscribe = f.subscribe; }},
    {"--ttm", [](Common& t, const Common& f) { t.ttm = f.ttm; }},
    {"--memory-limit", [](Common& t, const Common& f) { t.memoryLimit = f.memoryLimit; }},
    {"--scheduler", [](Common& t, const Common& f) { t.scheduler = f.scheduler; }},
};

// Runs one measurement of a recording on a Dask cluster (--scheduler), through the Python package.
void runDistributed(const GlobalOptions& options, const Common& common, const Job& job);

// Runs the measurements `tdc measure` was given, in the order given, on one stream, and reports
// each result as the command of that measurement alone would: one after the other for people,
// one JSON object with a key per measurement (--json).
void runMeasurements(const GlobalOptions& options, const CLI::App& measure,
                     const std::vector<std::string>& stray) {
  // The measurements given on the command line.
  const auto chosen = measure.get_subcommands();
  std::string names;
  // Every measurement subcommand, chosen or not, listed in the error messages.
  for (const CLI::App* cmd : measure.get_subcommands([](const CLI::App*) { return true; })) {
    names += (names.empty() ? "" : ", ") + cmd->get_name();
  }
  if (!stray.empty()) {
    // A word no measurement took: a measurement's name given twice, a mistyped one, or one
    // value too many for the measurement before it.
    for (const CLI::App* cmd : chosen) {
      // The stray word is the name of a chosen measurement, so that measurement was given twice.
      if (cmd->get_name() == stray.front()) {
        throw ToolError(kUsage, fmt::format("{}: given twice: a measurement runs once per command",
                                            stray.front()));
      }
    }
    // Otherwise the word names no measurement, or is one value too many for the last measurement
    // given.
    throw ToolError(kUsage, fmt::format("'{}' is not a measurement ({}){}", stray.front(), names,
                                        chosen.empty() ? ""
                                                       : fmt::format(", nor a value {} takes",
                                                                     chosen.back()->get_name())));
  }
  if (chosen.empty()) throw ToolError(kUsage, "name a measurement: " + names);
  for (const CLI::App* cmd : chosen) {
    // A caught option of another measurement that was given is refused, naming the measurement it
    // belongs to.
    for (const auto& [option, what] : registered().at(cmd).misplaced) {
      if (option->count() == 0) continue;
      throw ToolError(kUsage, fmt::format("{}: not an option of {} but of {}: a measurement's "
                                          "options follow its name",
                                          what.first, cmd->get_name(), what.second));
    }
  }
  Common shared;
  // Which measurement each shared option was given to: given to two it would be ambiguous.
  std::map<std::string, const CLI::App*> givenTo;
  // Each shared option given is copied from its measurement into `shared`. A second measurement
  // giving the same option is refused, naming both.
  for (const CLI::App* cmd : chosen) {
    const Registered& r = registered().at(cmd);
    for (const SharedOption& o : kShared) {
      if (cmd->get_option(o.name)->count() == 0) continue;
      const auto [it, fresh] = givenTo.emplace(o.name, cmd);
      if (!fresh) {
        throw ToolError(kUsage, fmt::format("{}: given to {} and to {}: it is an option of the "
                                            "source, which every measurement of the command "
                                            "shares: give it once",
                                            o.name, it->second->get_name(), cmd->get_name()));
      }
      o.copy(shared, *r.common);
    }
  }
  // A group is opened before the measurements are made, since their "i:c" channel numbers depend
  // on it.
  if (isGroup(options)) {
    if (!shared.from.empty() || !shared.subscribe.empty()) {
      throw ToolError(kUsage,
                      "a group of instruments (--address given more than once, --group) "
                      "is measured live: not with --from or --subscribe");
    }
    // Opened first: the measurements' "i:c" channels are numbered by the group.
    openGroup(options);
  }
  // The group closes with the command, before anything static goes.
  struct CloseGroup {
    // Closes the group when runMeasurements ends, including when it throws.
    ~CloseGroup() { closeGroup(); }
  } closeAtEnd;
  std::vector<Planned> list;
  for (const CLI::App* cmd : chosen) {
    const Registered& r = registered().at(cmd);
    // Each measurement sees the shared options as if they were its own.
    for (const SharedOption& o : kShared) o.copy(*r.common, shared);
    // The count of the --csv option tells "--csv" with no value apart from no --csv at all.
    r.common->csvGiven = r.csv->count() > 0;
    std::unique_ptr<Job> job;
    try {
      // The measurement's arguments are parsed here, after all options are in. With several
      // measurements, an error is prefixed with the measurement's name.
      job = r.make();
    } catch (const ToolError& e) {
      if (chosen.size() == 1) throw;
      throw ToolError(e.code, cmd->get_name() + ": " + e.what());
    }
    // Planned takes a copy of the options as they now stand.
    list.push_back(Planned{cmd->get_name(), std::move(job), *r.common});
  }
  if (!shared.scheduler.empty()) {
    // On a cluster each measurement is a computation of its own.
    if (list.size() > 1) {
      // A cluster runs one measurement per command.
      throw ToolError(kUsage, "--scheduler: one measurement per command on a cluster");
    }
    // Hands the work to the Python package and returns before any local acquisition.
    runDistributed(options, list.front().common, *list.front().job);
    return;
  }
  Jobs jobs(list);
  // One acquisition serves all the measurements.
  const Acquired acquired = acquire(options, shared, jobs);
  // The group's error is printed before the results of the tags that came before it.
  if (!acquired.groupError.empty()) {
    // The results of what came before are reported; the command still fails.
    std::cerr << "tdc: " << acquired.groupError << '\n';
  }
  const bool several = list.size() > 1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    Planned& p = list[i];
    // With several measurements and --json, the output is one object: "{" before the first name,
    // "," before each later one, and "}" after the last, with each value being that measurement's
    // report.
    if (several && options.json) {
      std::cout << (i == 0 ? "{" : ",") << nlohmann::json(p.name).dump() << ":";
    } else if (several && !(p.common.csvGiven)) {
      std::cout << (i == 0 ? "" : "\n") << "== " << p.name << " ==\n";
    }
    report(options, p.common, *p.job, acquired);
  }
  if (several && options.json) {
    std::cout << "}" << std::endl;
    checkStandardOutput();
  }
  // Failures are raised only after every result is out: a lost group first, then Ctrl-C.
  if (!acquired.groupError.empty()) throw ToolError(kDisconnected, acquired.groupError);
  if (acquired.interrupted) throw ToolError(kInterrupted, "interrupted");
}

// --from FILES --scheduler ADDR: the recording measured split by time on a Dask cluster by the
// Python package (python3 -m tdc.distributed, or $TDC_PYTHON), which prints the result as JSON.
void runDistributed(const GlobalOptions& options, const Common& common, const Job& job) {
  // Every refusal is a usage error prefixed with --scheduler.
  const auto refuse = [](const std::string& why) {
    throw ToolError(kUsage, "--scheduler: " + why);
  };
  if (common.from.empty()) refuse("measures a recording split by time: give --from FILES");
  if (!options.json) refuse("the result comes as JSON: add --json");
  if (common.csvGiven || !common.plot.empty()) refuse("not with --csv or --plot");
  if (!common.delays.empty() || !common.combine.empty() || !common.gate.empty() ||
      !common.divide.empty()) {
    refuse("not with virtual channels (--delay, --combine, --gate, --divide)");
  }
  if (common.realTime || !common.subscribe.empty()) refuse("not with --real-time or --subscribe");
  // The job's description for tdc.distributed. Jobs that don't override distributed() give null
  // and are refused below.
  const nlohmann::json request = job.distributed();
  if (request.is_null()) {
    refuse(
        "this measurement cannot be split by time exactly (help(tdc.distributed) in Python says "
        "why); measure it without --scheduler");
  }
  double reorder = 0;
  try {
    // Passed on as seconds with 17 significant digits, enough for the double to be read back
    // unchanged.
    reorder = parseDuration(common.reorderWindow);
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, std::string("--reorder-window: ") + e.what());
  }
  const char* env = std::getenv("TDC_PYTHON");
  // $TDC_PYTHON when it is set and not empty, otherwise python3, which posix_spawnp looks up on
  // PATH.
  const std::string python = env != nullptr && *env != '\0' ? env : "python3";
  std::vector<std::string> args = {python,
                                   "-m",
                                   "tdc.distributed",
                                   "--request",
                                   request.dump(),
                                   "--scheduler",
                                   common.scheduler,
                                   "--reorder-window",
                                   fmt::format("{:.17g}", reorder)};
  if (common.skipMissing) args.push_back("--skip-missing");
  // "--" ends the options, so file names that start with '-' are passed as files.
  args.push_back("--");
  args.insert(args.end(), common.from.begin(), common.from.end());
  std::vector<char*> argv;
  // argv points into `args`, which lives until the child is spawned. The array ends with a null
  // pointer, as exec-style calls require.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Flushed so anything this process has written comes before the child's JSON.
  std::cout.flush();
  pid_t pid = 0;
  if (posix_spawnp(&pid, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw ToolError(kFailure, fmt::format("--scheduler: can't run {} (the Python package tdc "
                                          "and Dask measure on a cluster)",
                                          python));
  }
  int status = 0;
  // Waits again when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw ToolError(kFailure, "--scheduler: lost the Python process");
  }
  // The child's exit code, or 128 plus the signal number when a signal ended it: SIGINT (2) gives
  // 130.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // An exit code equal to this tool's own interrupted code counts as an interrupt, and so does
  // death by SIGINT.
  if (code == kInterrupted || (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)) {
    throw ToolError(kInterrupted, "interrupted");
  }
  // Any other nonzero code fails the command, and the message points to the child's own output.
  if (code != 0) {
    throw ToolError(kFailure, fmt::format("--scheduler: {} -m tdc.distributed ended with {} "
                                          "(its message above)",
                                          python, code));
  }
}

CLI::App* subcommand(CLI::App& parent, GlobalOptions& options, const std::shared_ptr<Common>& c,
                     const char* name, const char* help,
                     std::function<std::unique_ptr<Job>()> make) {
  // Every measurement gets the same set of options, bound to its own Common `c`.
  auto* cmd = parent.add_subcommand(name, help);
  // Global options (--sim, --json ...) may follow the measurement's name.
  cmd->fallthrough();
  // Options write directly into fields of *c. The shared ones are later copied between
  // measurements through kShared.
  cmd->add_option("--time,-t", c->time, "How long to measure on the instrument (e.g. 2s)")
      ->capture_default_str();
  cmd->add_option("--from", c->from,
                  "Measure on a recording instead: binary time-tag files or Photon-HDF5 (the files "
                  "of one recording, or their pattern such as run_{:03d}.ttm)")
      ->expected(1, -1);
  cmd->add_flag("--skip-missing", c->skipMissing,
                "--from: read a series with files missing in its middle (a warning says what "
                "is left out); without it such a series is refused");
  // expected(0, 1) lets --csv be given without a value, which means stdout.
  auto* csv = cmd->add_option("--csv", c->csv, "Print CSV, or write it to FILE")->expected(0, 1);
  cmd->add_option("--plot", c->plot, "Draw the histogram to an SVG file");
  cmd->add_option("--reorder-window", c->reorderWindow,
                  "How late a tag may come and still be put in time order")
      ->capture_default_str();
  cmd->add_option("--delay", c->delays,
                  "Delay an input's tags before measuring: CH:TIME, either way (e.g. 1:5ns or "
                  "1:-5ns)");
  cmd->add_option("--combine", c->combine,
                  "Virtual channel V with the tags of all of the channels: CH,CH[,...]:as=V, V "
                  "from 128 to 255 (e.g. 1,2:as=130); measure it as channel V");
  cmd->add_option("--gate", c->gate,
                  "Virtual channel V with the tags of CH at most WINDOW after a tag of GATE: "
                  "CH:GATE:WINDOW:as=V (e.g. 2:0:10ns:as=131)");
  cmd->add_option("--divide", c->divide,
                  "Virtual channel V with every N-th tag of CH: CH:N:as=V (e.g. 0:100:as=132). "
                  "Virtual channels are built after the delays: --combine, then --gate, then "
                  "--divide; each may read those before it");
  cmd->add_flag("--real-time", c->realTime, "With --from: replay at the pace of the recording");
  cmd->add_option("--subscribe", c->subscribe,
                  "Measure on the tags a `tdc timetag --publish` publishes at this endpoint");
  cmd->add_option("--ttm", c->ttm, "Which time-tag module (instance index)")->capture_default_str();
  cmd->add_option("--memory-limit", c->memoryLimit,
                  "Most memory the measurement's arrays and the copy of its result may take "
                  "(default 1GiB): larger settings are refused up front");
  cmd->add_option("--scheduler", c->scheduler,
                  "With --from: measure the recording split by time on the Dask cluster at this "
                  "address (tcp://HOST:8786; 'local': this machine's cores), through the Python "
                  "package tdc; the result is JSON (--json)");
  (void)options;
  // Registered with an empty misplaced map; addMeasureCommand fills it once every subcommand
  // exists.
  registered()[cmd] = Registered{c, csv, std::move(make), {}};
  return cmd;
}

// tdc measure multitau, markers, flim, stability, hist2d, timediff.
// FLIM on the virtual instrument: the pixel, line and frame markers and the image size that the
// command line leaves out are those of the instrument's scanner (`options` and `values` in that
// order), said in a note. A description that can't be read is left to the session to report.
void useScannerDefaults(const std::string& sim, const std::vector<CLI::Option*>& options,
                        const std::vector<std::shared_ptr<std::string>>& values) {
  tdcsim::Scanner scanner;
  try {
    // A description that can't be read leaves every value as it is.
    scanner = tdcsim::presetOrFile(sim).signals.scanner;
  } catch (const std::exception&) {
    return;
  }
  // Needs exactly four options and four values, in the order pixel, line, frame, size.
  if (!scanner.enabled || options.size() != 4 || values.size() != 4) return;
  // The scanner's settings as the text the options hold: three marker channels and "PIXELSxLINES".
  const std::string fromScanner[] = {
      std::to_string(scanner.pixel_channel), std::to_string(scanner.line_channel),
      std::to_string(scanner.frame_channel), fmt::format("{}x{}", scanner.pixels, scanner.lines)};
  bool changed = false;
  for (std::size_t i = 0; i < 4; ++i) {
    // An option given on the command line keeps its value. A default that already equals the
    // scanner's value is neither replaced nor reported.
    if (options[i]->count() > 0 || *values[i] == fromScanner[i]) continue;
    *values[i] = fromScanner[i];
    changed = true;
  }
  if (changed) {
    // The note lists all four values as they now stand, given ones included.
    note(
        fmt::format("the virtual instrument's scanner: pixel marker ch {}, line ch {}, frame ch "
                    "{}, {} pixels",
                    *values[0], *values[1], *values[2], *values[3]));
  }
}

void addMoreMeasurements(CLI::App& measure, GlobalOptions& options) {
  {
    // Each block makes the measurement's Common and its own values as shared pointers. The options
    // write into them during parsing, and the factory, which captures them by value, reads them
    // when the command runs.
    auto c = std::make_shared<Common>();
    auto a = std::make_shared<std::string>(), b = std::make_shared<std::string>();
    auto maxLag = std::make_shared<std::string>("1s"), base = std::make_shared<std::string>();
    auto perOctave = std::make_shared<unsigned int>(8);
    auto fine = std::make_shared<std::size_t>(0);
    auto* cmd = subcommand(
        measure, options, c, "multitau",
        "Auto- or cross-correlation over many decades of lag (multi-tau), with g(2)", [=] {
          MultiTau::Options o;
          // An empty --base means one tick, passed to the library as 0.
          o.baseSeconds = base->empty() ? 0.0 : seconds(*base, "--base");
          if (*perOctave < 1 || *perOctave > 1024) {
            throw ToolError(kUsage, "--lags-per-octave: must be from 1 to 1024");
          }
          o.lagsPerOctave = *perOctave;
          // At most 1048576 fine bins; 0 leaves the default the help text describes.
          if (*fine > (std::size_t{1} << 20)) {
            throw ToolError(kUsage, "--fine: at most 1048576 bins");
          }
          o.fineBins = *fine;
          return std::make_unique<MultiTauJob>(channelNumber(*a, "A"), channelNumber(*b, "B"),
                                               seconds(*maxLag, "--max-lag"), o);
        });
    cmd->add_option("A", *a, "First channel")->required();
    cmd->add_option("B", *b, "Second channel (the same as A: autocorrelation)")->required();
    cmd->add_option("--max-lag", *maxLag, "Longest lag")->capture_default_str();
    cmd->add_option("--base", *base,
                    "Width of the finest bins, rounded to whole ticks (default: one tick)");
    cmd->add_option("--lags-per-octave", *perOctave, "Lags per doubling of the lag")
        ->capture_default_str();
    cmd->add_option("--fine", *fine,
                    "Linear lags of the finest width near zero (default: twice the lags per "
                    "octave)");
  }
  {
    auto c = std::make_shared<Common>();
    auto chans = std::make_shared<std::vector<std::string>>();
    auto begin = std::make_shared<std::string>(), end = std::make_shared<std::string>(),
         window = std::make_shared<std::string>();
    auto keep = std::make_shared<std::size_t>(1'000'000);
    auto* cmd = subcommand(
        measure, options, c, "markers",
        "Counts in windows that markers open and close (or of a fixed length after a marker)", [=] {
          std::vector<unsigned int> list;
          for (const auto& t : *chans) list.push_back(channelNumber(t, "channel"));
          // Exactly one of --end and --window: giving both or neither is refused.
          if (end->empty() == window->empty()) {
            throw ToolError(kUsage, "markers: give one of --end and --window");
          }
          if (*keep < 1) throw ToolError(kUsage, "--keep: at least 1");
          std::optional<unsigned int> e;
          if (!end->empty()) e = channelNumber(*end, "--end");
          // With --end, the length is 0 and not used.
          const double w = window->empty() ? 0.0 : seconds(*window, "--window");
          return std::make_unique<MarkersJob>(list, channelNumber(*begin, "--begin"), e, w, *keep);
        });
    cmd->add_option("channels", *chans, "Channels to count")->required();
    cmd->add_option("--begin", *begin, "Marker channel that opens a window")->required();
    cmd->add_option("--end", *end,
                    "Marker channel that closes it (the same as --begin: windows back to back)");
    cmd->add_option("--window", *window, "Or: windows of this length after each --begin marker");
    cmd->add_option("--keep", *keep, "How many of the newest windows are kept")
        ->capture_default_str();
  }
  {
    auto c = std::make_shared<Common>();
    // Defaults as text. On the virtual instrument, the marker channels and size that were not
    // given may be replaced by its scanner's.
    auto pixel = std::make_shared<std::string>("3"), line = std::make_shared<std::string>("4"),
         frame = std::make_shared<std::string>("5"), photon = std::make_shared<std::string>("1"),
         sync = std::make_shared<std::string>("0"), size = std::make_shared<std::string>("32x32"),
         binWidth = std::make_shared<std::string>("100ps");
    auto bins = std::make_shared<std::size_t>(0);
    // The marker options, to tell a default from a value given.
    auto given = std::make_shared<std::vector<CLI::Option*>>();
    auto* cmd = subcommand(
        measure, options, c, "flim",
        "Fluorescence-lifetime image from scanner markers: photon counts and mean arrival time "
        "after SYNC per pixel",
        [=, &options] {
          // On the virtual instrument the markers and the size not given are its scanner's.
          if (options.sim && c->from.empty() && c->subscribe.empty()) {
            // Applied only on the virtual instrument measured live, not to a recording or a
            // subscription.
            useScannerDefaults(*options.sim, *given, {pixel, line, frame, size});
          }
          FlimImage::Config cfg;
          cfg.pixel = static_cast<Channel>(channelNumber(*pixel, "--pixel"));
          cfg.line = static_cast<Channel>(channelNumber(*line, "--line"));
          cfg.frame = static_cast<Channel>(channelNumber(*frame, "--frame"));
          cfg.photon = static_cast<Channel>(channelNumber(*photon, "--photon"));
          cfg.sync = static_cast<Channel>(channelNumber(*sync, "--sync"));
          // "32x32" gives 32 and 32. A missing 'x', or a side of 0 or above 65536, is refused.
          const auto x = size->find('x');
          const auto w =
              x == std::string::npos ? std::nullopt : parseUnsigned(size->substr(0, x), 10, 65536);
          const auto h =
              x == std::string::npos ? std::nullopt : parseUnsigned(size->substr(x + 1), 10, 65536);
          if (!w || !h || *w == 0 || *h == 0) {
            throw ToolError(kUsage, "--size: '" + *size +
                                        "' is not PIXELSxLINES, each 1 to 65536 (e.g. 32x32)");
          }
          cfg.pixels = static_cast<std::uint32_t>(*w);
          cfg.lines = static_cast<std::uint32_t>(*h);
          // Per-pixel histograms are made only when --histogram-bins is not 0, and --bin-width is
          // parsed only then.
          if (*bins != 0) {
            cfg.histogramBins = *bins;
            cfg.histogramBinSeconds = seconds(*binWidth, "--bin-width");
          }
          return std::make_unique<FlimJob>(cfg);
        });
    // The four options whose count tells a default from a given value, pushed in the order
    // useScannerDefaults expects: pixel, line, frame, size.
    given->push_back(
        cmd->add_option("--pixel", *pixel, "Pixel marker channel (--sim: the scanner's)")
            ->capture_default_str());
    given->push_back(cmd->add_option("--line", *line, "Line marker channel (--sim: the scanner's)")
                         ->capture_default_str());
    given->push_back(
        cmd->add_option("--frame", *frame, "Frame marker channel (--sim: the scanner's)")
            ->capture_default_str());
    cmd->add_option("--photon", *photon, "Photon (detector) channel")->capture_default_str();
    cmd->add_option("--sync", *sync, "Laser SYNC channel")->capture_default_str();
    given->push_back(
        cmd->add_option("--size", *size, "Pixels per line x lines per frame (--sim: the scanner's)")
            ->capture_default_str());
    cmd->add_option("--histogram-bins", *bins,
                    "Per-pixel arrival-time histograms of this many bins (JSON only)")
        ->capture_default_str();
    cmd->add_option("--bin-width", *binWidth, "Bin width of the per-pixel histograms")
        ->capture_default_str();
  }
  {
    auto c = std::make_shared<Common>();
    auto channel = std::make_shared<std::string>(), period = std::make_shared<std::string>();
    // 2^24 edges are kept by default; the factory accepts 3 to 2^28.
    auto keep = std::make_shared<std::size_t>(std::size_t{1} << 24);
    auto* cmd = subcommand(
        measure, options, c, "stability",
        "Frequency stability of a periodic input: Allan, modified Allan and time deviation", [=] {
          if (*keep < 3 || *keep > (std::size_t{1} << 28)) {
            throw ToolError(kUsage, "--keep: must be from 3 to 268435456");
          }
          return std::make_unique<StabilityJob>(channelNumber(*channel, "CH"),
                                                seconds(*period, "--period"), *keep);
        });
    cmd->add_option("CH", *channel, "The periodic input")->required();
    cmd->add_option("--period", *period, "Its nominal period (e.g. 1us)")->required();
    cmd->add_option("--keep", *keep, "Edges kept (later ones are counted only)")
        ->capture_default_str();
  }
  {
    auto c = std::make_shared<Common>();
    auto start = std::make_shared<std::string>(), x = std::make_shared<std::string>(),
         y = std::make_shared<std::string>(), width = std::make_shared<std::string>("100ps"),
         yWidth = std::make_shared<std::string>();
    auto bins = std::make_shared<std::size_t>(256), yBins = std::make_shared<std::size_t>(0);
    auto* cmd = subcommand(
        measure, options, c, "hist2d",
        "2-D start-stop histogram: the delays to the first stop on two channels after each start",
        [=] {
          const double w = seconds(*width, "--bin-width");
          // The y axis takes x's width and bin count unless given its own; --y-bins 0 means the
          // same as --bins.
          const double yw = yWidth->empty() ? w : seconds(*yWidth, "--y-bin-width");
          const std::size_t yn = *yBins == 0 ? *bins : *yBins;
          // Each axis has 1 to 4096 bins. A y count of 0 has already been replaced by --bins.
          if (*bins < 1 || *bins > 4096 || yn > 4096) {
            throw ToolError(kUsage, "--bins/--y-bins: 1 to 4096 bins per axis");
          }
          return std::make_unique<Hist2dJob>(channelNumber(*start, "START"), channelNumber(*x, "X"),
                                             channelNumber(*y, "Y"), w, *bins, yw, yn);
        });
    cmd->add_option("START", *start, "Start channel")->required();
    cmd->add_option("X", *x, "First stop channel (across)")->required();
    cmd->add_option("Y", *y, "Second stop channel (up)")->required();
    cmd->add_option("--bin-width", *width, "Bin width")->capture_default_str();
    cmd->add_option("--bins", *bins, "Bins per axis")->capture_default_str();
    cmd->add_option("--y-bin-width", *yWidth, "Bin width of the Y axis (default: --bin-width)");
    cmd->add_option("--y-bins", *yBins, "Bins of the Y axis (default: --bins)");
  }
  {
    auto c = std::make_shared<Common>();
    auto start = std::make_shared<std::string>(), stop = std::make_shared<std::string>(),
         sweep = std::make_shared<std::string>(), width = std::make_shared<std::string>("100ps");
    auto bins = std::make_shared<std::size_t>(250), rows = std::make_shared<std::size_t>(16);
    auto noWrap = std::make_shared<bool>(false);
    auto* cmd = subcommand(
        measure, options, c, "timediff",
        "Start-multistop histograms, a row per sweep marker (rows x bins)", [=] {
          const double w = seconds(*width, "--bin-width");
          if (*rows < 1 || *rows > 65536) throw ToolError(kUsage, "--rows: 1 to 65536");
          // At most 2^26 counts in all: 16 rows of 250 bins is 4000.
          if (*bins < 1 || *rows * *bins > (std::size_t{1} << 26)) {
            throw ToolError(kUsage, "--bins: at least 1, and rows x bins at most 67108864");
          }
          // --no-wrap stops filling after the last row; the default wraps back to row 0.
          return std::make_unique<TimediffJob>(
              channelNumber(*start, "START"), channelNumber(*stop, "STOP"),
              channelNumber(*sweep, "SWEEP"), w, *bins, *rows,
              *noWrap ? TimeDifferences::AfterLastRow::Stop : TimeDifferences::AfterLastRow::Wrap);
        });
    cmd->add_option("START", *start, "Start channel (0: SYNC)")->required();
    cmd->add_option("STOP", *stop, "Stop channel")->required();
    cmd->add_option("SWEEP", *sweep, "Sweep marker channel: the next row")->required();
    cmd->add_option("--bin-width", *width, "Bin width")->capture_default_str();
    cmd->add_option("--bins", *bins, "Bins per row")->capture_default_str();
    cmd->add_option("--rows", *rows, "Rows")->capture_default_str();
    cmd->add_flag("--no-wrap", *noWrap,
                  "After the last row stop filling (default: wrap round to the first row)");
  }
}

}  // namespace

void addMeasureCommand(CLI::App& app, GlobalOptions& options) {
  auto* measure =
      app.add_subcommand("measure",
                         "Measure on time tags, live or from recorded files (--from); several "
                         "measurements on one stream: tdc measure A ARGS... B ARGS... --from F");
  // Several measurements on one stream: each name starts the options of that measurement.
  measure->require_subcommand(0, 0);
  // A hidden positional option that collects words no measurement took, so runMeasurements can
  // name the mistake.
  auto stray = std::make_shared<std::vector<std::string>>();
  measure->add_option("stray", *stray)->group("");
  // Runs once parsing is complete, after every chosen measurement's options are set.
  measure->callback([&options, measure, stray] { runMeasurements(options, *measure, *stray); });

  {
    auto c = std::make_shared<Common>();
    auto chans = std::make_shared<std::vector<std::string>>();
    auto* cmd = subcommand(*measure, options, c, "countrate", "Count rate per channel", [chans] {
      std::vector<unsigned int> list;
      for (const auto& t : *chans) list.push_back(channelNumber(t, "channel"));
      // With no channel given, inputs 0 to 7 are measured.
      if (list.empty()) list = {0, 1, 2, 3, 4, 5, 6, 7};
      return std::make_unique<CountRateJob>(list);
    });
    cmd->add_option("channels", *chans, "Channels (default 0-7)");
  }
  {
    auto c = std::make_shared<Common>();
    auto chans = std::make_shared<std::vector<std::string>>();
    auto width = std::make_shared<std::string>("10ms");
    auto bins = std::make_shared<std::size_t>(100);
    auto* cmd = subcommand(*measure, options, c, "counttrace",
                           "Counts per channel in consecutive bins of tag time", [=] {
                             std::vector<unsigned int> list;
                             for (const auto& t : *chans)
                               list.push_back(channelNumber(t, "channel"));
                             // Between 1 and 16777216 bins are kept.
                             if (*bins == 0 || *bins > 16777216) {
                               throw ToolError(kUsage, "--bins: from 1 to 16777216");
                             }
                             return std::make_unique<CountTraceJob>(
                                 list, seconds(*width, "--bin-width"), *bins);
                           });
    cmd->add_option("channels", *chans, "Channels")->required();
    cmd->add_option("--bin-width", *width,
                    "Bin width, rounded to whole time units of the data (e.g. 10ms)")
        ->capture_default_str();
    cmd->add_option("--bins", *bins, "How many of the newest bins to keep")->capture_default_str();
  }
  {
    auto c = std::make_shared<Common>();
    auto groups = std::make_shared<std::vector<std::string>>();
    auto window = std::make_shared<std::string>("1ns");
    auto* cmd = subcommand(
        *measure, options, c, "coincidences",
        "N-fold coincidences of channel groups within a window", [groups, window] {
          std::vector<std::vector<unsigned int>> list;
          for (const auto& g : *groups) {
            std::vector<unsigned int> members;
            std::stringstream in(g);
            std::string part;
            // Members keep the order given. A sorted copy below finds repeats, so "1,1" is
            // refused, and so is a single channel.
            while (std::getline(in, part, ','))
              members.push_back(channelNumber(part, "group " + g));
            auto sorted = members;
            std::sort(sorted.begin(), sorted.end());
            if (members.size() < 2 ||
                std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
              throw ToolError(kUsage,
                              "group " + g + ": needs at least two different channels, e.g. 1,2");
            }
            list.push_back(members);
          }
          const double w = [&] {
            try {
              return parseDuration(*window);
            } catch (const std::invalid_argument& e) {
              throw ToolError(kUsage, std::string("--window: ") + e.what());
            }
          }();
          // The test is written so that NaN fails too. A window of 0 is allowed.
          if (!(w >= 0 && w < 1e6)) {
            throw ToolError(
                kUsage, fmt::format("--window: {} is out of range: from 0 s to 1e6 s", *window));
          }
          return std::make_unique<CoincidenceJob>(list, w);
        });
    cmd->add_option("groups", *groups, "Channel groups: CH,CH[,CH...] (e.g. 1,2 1,2,3)")
        ->required();
    cmd->add_option("--window", *window, "Coincidence window, its end included (e.g. 1ns)")
        ->capture_default_str();
  }
  {
    auto c = std::make_shared<Common>();
    auto a = std::make_shared<std::string>(), b = std::make_shared<std::string>();
    auto range = std::make_shared<std::string>("10ns"),
         width = std::make_shared<std::string>("10ps"), zero = std::make_shared<std::string>();
    auto logBins = std::make_shared<std::size_t>(0);
    auto* cmd =
        subcommand(*measure, options, c, "correlation",
                   "Cross-correlation of two channels, with g(2)", [=]() -> std::unique_ptr<Job> {
                     // The width is parsed first. --log-bins makes a LogBinsJob, which ignores
                     // --zero.
                     const double w = seconds(*width, "--bin-width");
                     if (*logBins != 0) {
                       return std::make_unique<LogBinsJob>(true, channelNumber(*a, "A"),
                                                           channelNumber(*b, "B"), w,
                                                           seconds(*range, "--range"), *logBins);
                     }
                     // --zero defaults to 0. It is raised to half the requested width here and to
                     // half the used width in build.
                     const double z = zero->empty() ? 0.0 : seconds(*zero, "--zero");
                     return std::make_unique<CorrelationJob>(
                         channelNumber(*a, "A"), channelNumber(*b, "B"), seconds(*range, "--range"),
                         w, std::max(z, w / 2));
                   });
    cmd->add_option("--log-bins", *logBins,
                    "N bins spaced evenly in log from --bin-width to --range on either side of "
                    "a central bin");
    cmd->add_option("--zero", *zero,
                    "g(2)(0) from the bins within +-ZERO of 0 (default: the bin at 0)");
    cmd->add_option("A", *a, "First channel (start of the time difference)")->required();
    cmd->add_option("B", *b, "Second channel")->required();
    cmd->add_option("--range", *range, "Time differences from -RANGE to +RANGE")
        ->capture_default_str();
    cmd->add_option("--bin-width", *width,
                    "Bin width, rounded to whole time units of the data (e.g. 10ps)")
        ->capture_default_str();
  }
  {
    auto c = std::make_shared<Common>();
    auto start = std::make_shared<std::string>(), stop = std::make_shared<std::string>();
    auto range = std::make_shared<std::string>("100ns"),
         width = std::make_shared<std::string>("100ps");
    auto single = std::make_shared<bool>(false);
    auto fit = std::make_shared<std::size_t>(0);
    auto fitFrom = std::make_shared<std::string>("500ps");
    auto logBins = std::make_shared<std::size_t>(0);
    auto* cmd = subcommand(
        *measure, options, c, "lifetime", "Start-stop histogram (TCSPC: SYNC channel 0 as start)",
        [=]() -> std::unique_ptr<Job> {
          const double w = seconds(*width, "--bin-width");
          const double r = seconds(*range, "--range");
          if (*logBins != 0) {
            // Log bins have no single-start mode and no fit.
            if (*single || *fit != 0) {
              throw ToolError(kUsage, "--log-bins: not with --single-start or --fit");
            }
            return std::make_unique<LogBinsJob>(false, channelNumber(*start, "START"),
                                                channelNumber(*stop, "STOP"), w, r, *logBins);
          }
          if (*fit > 4) throw ToolError(kUsage, "--fit: at most 4 components");
          const double from = seconds(*fitFrom, "--fit-from");
          // The negated test refuses NaN as well.
          if (!(from >= 0)) throw ToolError(kUsage, "--fit-from: must not be negative");
          return std::make_unique<LifetimeJob>(
              channelNumber(*start, "START"), channelNumber(*stop, "STOP"), w, r,
              *single ? StartStop::Mode::SingleStart : StartStop::Mode::MultiStart, *fit, from);
        });
    cmd->add_option("--log-bins", *logBins,
                    "N bins spaced evenly in log from --bin-width to --range (and one from 0)");
    cmd->add_option("--fit", *fit, "Fit a decay of N exponential components (1 to 4) past the peak")
        ->capture_default_str();
    cmd->add_option("--fit-from", *fitFrom,
                    "Start of the fit after the peak, past the rise of the timing response")
        ->capture_default_str();
    cmd->add_option("START", *start, "Start channel (0: SYNC)")->required();
    cmd->add_option("STOP", *stop, "Stop channel")->required();
    cmd->add_option("--range", *range, "Longest start-stop time histogrammed")
        ->capture_default_str();
    cmd->add_option("--bin-width", *width,
                    "Bin width, rounded to whole time units of the data (e.g. 16ps)")
        ->capture_default_str();
    cmd->add_flag("--single-start", *single,
                  "Each start takes only the first stop after it (default: every stop against "
                  "every start within the range)");
  }
  addMoreMeasurements(*measure, options);

  // An option of one measurement given to another is caught there (hidden) and named.
  std::map<std::string, std::vector<std::pair<const CLI::App*, const CLI::Option*>>> byName;
  // Every measurement subcommand, each with every option it has.
  const auto all = measure->get_subcommands([](CLI::App*) { return true; });
  for (const CLI::App* cmd : all) {
    for (const CLI::Option* o : cmd->get_options()) {
      // Options are grouped by their first long name, each with the measurements that declare it.
      if (!o->get_lnames().empty()) byName["--" + o->get_lnames().front()].emplace_back(cmd, o);
    }
  }
  for (CLI::App* app : all) {
    Registered& r = registered().at(app);
    for (const auto& [name, owners] : byName) {
      // An option the measurement has itself is left alone; only other measurements' options are
      // caught.
      if (app->get_option_no_throw(name) != nullptr) continue;
      std::string who;
      for (const auto& [owner, o] : owners) who += (who.empty() ? "" : ", ") + owner->get_name();
      // The catch takes as many values as the first owner's option, or is a flag when that option
      // takes none. Parsing then goes on, and runMeasurements can name the mistake instead of the
      // parser reporting an unknown option.
      CLI::Option* caught =
          owners.front().second->get_expected_max() == 0
              ? app->add_flag(name)
              : app->add_option(name)->expected(1, owners.front().second->get_expected_max());
      caught->group("");
      // Records the option's name and the measurements it belongs to, for the message.
      r.misplaced[caught] = {name, who};
    }
  }
}

}  // namespace tdctool
