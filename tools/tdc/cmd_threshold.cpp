// tdc threshold: the comparator threshold of every TDC channel (volts, range, power state, the
// DAC output behind it), setting one, and the automatic threshold search with a progress bar
// per channel, a result table and a chart of count rate against threshold.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "commands.h"
#include "interrupt.h"
#include "modules/virtual/programmableThreshold.h"
#include "svgplot.h"
#include "units.h"

namespace tdctool {
namespace {

using PT = ProgrammableThreshold;
using ScanPoint = PT::ScanPoint;

// With --auto, args are the channels to search; otherwise they are CH and VOLTS. timeout is parsed
// only by the search.
struct ThresholdArgs {
  std::vector<std::string> args;  // [CH [VOLTS]], or the channels to search
  bool autoSearch = false;
  unsigned int module = 0;
  bool clamp = false;
  std::string plot;
  std::string timeout = "5s";
};

// "0.25", "250mV", "1.2V", "-100 mV".
double parseVolts(const std::string& text) {
  // stod reads the number and the rest is the unit, with leading spaces removed. Example: "-100
  // mV" gives -100 and "mV", which is -0.1.
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  std::string unit = text.substr(used);
  unit.erase(0, unit.find_first_not_of(' '));
  static const std::pair<const char*, double> kUnits[] = {
      {"", 1.0}, {"V", 1.0}, {"mV", 1e-3}, {"uV", 1e-6}, {"\u00b5V", 1e-6}};
  for (const auto& [name, factor] : kUnits) {
    // used > 0 rejects a unit with no number, and isfinite rejects "inf" and "nan". Any trailing
    // text, spaces included, makes it no voltage.
    if (used > 0 && unit == name && std::isfinite(value)) return value * factor;
  }
  throw ToolError(kUsage, fmt::format("'{}' is not a voltage (e.g. 0.25, 250mV, 1.2V)", text));
}

// Rejects non-numbers and channels at or above the count, so the 16-bit result is a valid index.
std::uint16_t parseChannel(const std::string& text, unsigned int channels) {
  const auto channel = parseUnsigned(text);
  if (!channel) throw ToolError(kUsage, fmt::format("'{}' is not a channel number", text));
  if (*channel >= channels) throw channelError(static_cast<unsigned long>(*channel), channels);
  return static_cast<std::uint16_t>(*channel);
}

// NaN, meaning not read, prints as "-".
std::string volts(double v) {
  return std::isfinite(v) ? fmt::format("{:.4f} V", v) : "-";
}

// --- listing ---------------------------------------------------------------------------------

struct ChannelState {
  // volts stays NaN when the read fails, with the error in code. range is read only for DAC-backed
  // or fixed channels. power is set only when the DAC status read succeeds.
  std::uint16_t channel;
  std::error_code code;
  double volts;
  PT::Mapping mapping;
  std::optional<DACModule::OutRange> range;
  std::optional<DACModule::Status> power;
};

// Each value is read separately, so a failed status read leaves power empty without losing the
// voltage.
ChannelState stateOf(PT& t, std::uint16_t channel) {
  ChannelState s{channel, {}, NAN, t.mapping(channel), std::nullopt, std::nullopt};
  std::tie(s.code, s.volts) = t.getVoltage(channel);
  if (s.mapping.dac != nullptr || s.mapping.fixed) s.range = t.getRange(channel);
  if (s.mapping.dac != nullptr) {
    const auto [ec, status] = t.getChannelStatus(channel);
    if (!ec) s.power = status;
  }
  return s;
}

std::string powerName(const ChannelState& s) {
  // Fixed is checked first, because a fixed channel has no DAC status.
  if (s.mapping.fixed) return "fixed";
  if (!s.power) return "-";
  return *s.power == DACModule::NORMAL ? "normal" : "power-down";
}

std::string dacName(const ChannelState& s) {
  // A fixed channel shows "-", a channel with neither a DAC nor a fixed value shows "none".
  if (s.mapping.dac == nullptr) return s.mapping.fixed ? "-" : "none";
  return fmt::format("{} #{} output {}", s.mapping.dac->name(), s.mapping.dac->index,
                     s.mapping.output);
}

// All states are read first, so the JSON and the table come from the same readings.
void printStates(PT& t, bool json) {
  std::vector<ChannelState> states;
  for (std::uint16_t c = 0; c < t.channelCount(); ++c) states.push_back(stateOf(t, c));
  if (json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : states) {
      // A NaN threshold becomes JSON null, because JSON has no NaN.
      nlohmann::json j{{"channel", s.channel},
                       {"threshold_v", std::isfinite(s.volts) ? nlohmann::json(s.volts) : nullptr},
                       {"power", powerName(s)},
                       {"scale", s.mapping.scale}};
      if (s.code) j["error"] = s.code.message();
      if (s.range) {
        j["range"] = {{"min_v", s.range->min}, {"max_v", s.range->max}, {"bits", s.range->bits}};
      }
      if (s.mapping.dac != nullptr) {
        j["dac"] = {{"name", s.mapping.dac->name()},
                    {"index", s.mapping.dac->index},
                    {"output", s.mapping.output}};
      }
      list.push_back(j);
    }
    printJson({{"channels", list}});
    return;
  }
  std::cout << fmt::format("{:>4}  {:>10}  {:<22} {:<11} {:<6} {}\n", "CH", "THRESHOLD", "RANGE",
                           "POWER", "SCALE", "DAC");
  for (const auto& s : states) {
    const std::string range =
        s.range ? fmt::format("{:.4g} to {:.4g} V", s.range->min, s.range->max) : "-";
    // A read error shows "error" in the threshold column, not a value.
    std::cout << fmt::format("{:>4}  {:>10}  {:<22} {:<11} {:<6} {}\n", s.channel,
                             s.code ? "error" : volts(s.volts), range, powerName(s),
                             fmt::format("{:g}", s.mapping.scale), dacName(s));
  }
}

// --- the automatic search ----------------------------------------------------------------------

struct Scan {
  // Built from the scan callback's points. progress runs 0..1, phase and volts come from the
  // latest point, and low and high are the last points marked as plateau ends.
  std::vector<ScanPoint> points;
  double progress = 0;
  ScanPoint::Phase phase = ScanPoint::COARSE;
  double volts = NAN;
  std::optional<ScanPoint> low, high;  // the plateau's ends
};

struct Outcome {
  std::uint16_t channel;
  std::error_code code;
  double volts;
  Scan scan;
};

// Values outside the four phases print "?".
const char* phaseName(ScanPoint::Phase p) {
  switch (p) {
    case ScanPoint::COARSE:
      return "coarse";
    case ScanPoint::UP:
      return "up";
    case ScanPoint::DOWN:
      return "down";
    case ScanPoint::CHECK:
      return "check";
  }
  return "?";
}

// Maps the search's error codes to short words. An io_error is split by its points: none means the
// DAC failed, points that are all zero mean no signal, and some counts mean no plateau was found.
std::string resultName(const Outcome& o) {
  if (!o.code) return "ok";
  if (o.code == std::errc::operation_not_permitted) return "fixed";
  if (o.code == std::errc::invalid_argument) return "invalid";
  if (o.code == std::errc::timed_out) return "no counter data";
  if (o.code == std::errc::operation_canceled) return "aborted";
  if (o.code == std::errc::no_such_device) return "no counter";
  if (o.code == std::errc::io_error) {
    const bool anyEvent = std::any_of(o.scan.points.begin(), o.scan.points.end(),
                                      [](const ScanPoint& p) { return p.count != 0; });
    if (o.scan.points.empty()) return "DAC error";
    return anyEvent ? "no plateau" : "no signal";
  }
  return o.code.message();
}

// A zero integration gives rate 0 rather than a division by zero.
double rateOf(const ScanPoint& p) {
  return p.integration > 0 ? p.count / p.integration : 0.0;
}

// On a redraw, ESC [ n A moves the cursor up one line per channel, so the bars overwrite
// themselves. ESC [ K clears what is left of each line. Everything goes to stderr, so stdout keeps
// only the table or JSON. Example: progress 0.5 fills 15 of the 30 cells.
void drawProgress(const std::map<std::uint16_t, Scan>& scans, bool redraw) {
  constexpr int kWidth = 30;
  std::string out;
  if (redraw) out += fmt::format("\x1b[{}A", scans.size());
  for (const auto& [channel, s] : scans) {
    const int filled = static_cast<int>(std::lround(std::clamp(s.progress, 0.0, 1.0) * kWidth));
    out +=
        fmt::format("\r  ch {:>3} [{}{}] {:>3.0f}%  {:<6} {:>10}\x1b[K\n", channel,
                    std::string(static_cast<std::size_t>(filled), '#'),
                    std::string(static_cast<std::size_t>(kWidth - filled), '.'), s.progress * 100,
                    s.progress >= 1 ? "done" : phaseName(s.phase), volts(s.volts));
  }
  std::cerr << out << std::flush;
}

// Channels without points are left out. More than one panel uses two columns: 5 panels make 2 by
// 3, 960 by 840 pixels.
void writePlot(const std::string& path, const std::vector<Outcome>& outcomes) {
  std::vector<const Outcome*> drawn;
  for (const auto& o : outcomes) {
    if (!o.scan.points.empty()) drawn.push_back(&o);
  }
  constexpr double kPanelW = 480, kPanelH = 280, kLeft = 80, kRight = 20, kTop = 34, kBottom = 52;
  const std::size_t columns = drawn.size() > 1 ? 2 : 1;
  const std::size_t rows = std::max<std::size_t>(1, (drawn.size() + columns - 1) / columns);
  svg::Document doc(kPanelW * static_cast<double>(columns), kPanelH * static_cast<double>(rows));
  if (drawn.empty()) doc.text(20, 30, "No channel was searched.");
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    const Outcome& o = *drawn[i];
    const double x0 = kPanelW * static_cast<double>(i % columns);
    const double y0 = kPanelH * static_cast<double>(i / columns);
    // rmax starts at 10, so the log axis spans at least one decade.
    double vmin = o.scan.points.front().volts, vmax = vmin, rmax = 10;
    for (const auto& p : o.scan.points) {
      vmin = std::min(vmin, p.volts);
      vmax = std::max(vmax, p.volts);
      rmax = std::max(rmax, rateOf(p));
    }
    // The voltage axis includes 0, and a single voltage widens to 1 V so the mapping never divides
    // by zero.
    vmin = std::min(vmin, 0.0);
    if (!(vmax > vmin)) vmax = vmin + 1;
    // Rates on a log axis from 1/s; zero counts sit on the axis.
    const double rmin = 1;
    // Headroom to the next power of ten above 1.5 times the peak: a 4000/s peak gives 6000, then
    // 10^4.
    const double rtop = std::pow(10.0, std::ceil(std::log10(rmax * 1.5)));
    const svg::Axis x{vmin, vmax, x0 + kLeft, x0 + kPanelW - kRight, false};
    const svg::Axis y{rmin, rtop, y0 + kPanelH - kBottom, y0 + kTop, true};
    // The plateau is shaded between its ends whichever end is lower.
    if (o.scan.low && o.scan.high) {
      const double a = x.map(std::min(o.scan.low->volts, o.scan.high->volts));
      const double b = x.map(std::max(o.scan.low->volts, o.scan.high->volts));
      doc.rect(a, y.pixel1, b - a, y.pixel0 - y.pixel1, "#e3f4e0");
    }
    doc.axes(x, y, "Threshold (V)", "Count rate (1/s)");
    for (const auto& p : o.scan.points) {
      // Rates below 1/s, including zero counts, sit on the axis.
      const double r = std::max(rateOf(p), rmin);
      doc.circle(x.map(p.volts), y.map(r), p.phase == ScanPoint::COARSE ? 2.0 : 2.5,
                 p.phase == ScanPoint::COARSE ? "#888888" : "#1f5fa8");
    }
    std::string title = fmt::format("Channel {}: {}", o.channel, resultName(o));
    // Only a successful search gets the red line at the chosen threshold and a title with its
    // value.
    if (!o.code) {
      const double px = x.map(o.volts);
      doc.line(px, y.pixel1, px, y.pixel0, "#c0392b", 1.5);
      title = fmt::format("Channel {}: threshold {:.4f} V", o.channel, o.volts);
    }
    doc.text(x0 + kLeft + (kPanelW - kLeft - kRight) / 2, y0 + 22, title, "middle", 14);
  }
  doc.write(path);
}

nlohmann::json toJson(const Outcome& o) {
  nlohmann::json j{{"channel", o.channel},
                   {"result", resultName(o)},
                   // The generic code (errno), also for the search's own failures.
                   {"code", o.code.default_error_condition().value()},
                   {"message", o.code.message()},
                   {"threshold_v", std::isfinite(o.volts) ? nlohmann::json(o.volts) : nullptr}};
  // The plateau is written only when both ends exist. Its integration time is the low end's.
  if (o.scan.low && o.scan.high) {
    j["plateau"] = {{"low_v", o.scan.low->volts},
                    {"high_v", o.scan.high->volts},
                    {"low_count", o.scan.low->count},
                    {"high_count", o.scan.high->count},
                    {"integration_s", o.scan.low->integration}};
  }
  nlohmann::json scan = nlohmann::json::array();
  for (const auto& p : o.scan.points) {
    scan.push_back({{"phase", phaseName(p.phase)},
                    {"threshold_v", p.volts},
                    {"count", p.count},
                    {"integration_s", p.integration}});
  }
  j["scan"] = scan;
  return j;
}

void printOutcomes(const std::vector<Outcome>& outcomes) {
  std::cout << fmt::format("{:>4}  {:<10} {:>10}  {:>12} {:>12}  {:>15}\n", "CH", "RESULT",
                           "THRESHOLD", "PLATEAU LOW", "PLATEAU HIGH", "COUNTS / 100 ms");
  for (const auto& o : outcomes) {
    // The plateau columns fill only for a successful channel with both ends known.
    const bool ends = !o.code && o.scan.low && o.scan.high;
    std::cout << fmt::format(
        "{:>4}  {:<10} {:>10}  {:>12} {:>12}  {:>15}\n", o.channel, resultName(o),
        o.code ? "-" : volts(o.volts), ends ? volts(o.scan.low->volts) : "-",
        ends ? volts(o.scan.high->volts) : "-",
        ends ? fmt::format("{} / {}", o.scan.low->count, o.scan.high->count) : "-");
  }
}

int search(Session& session, PT& t, const ThresholdArgs& a) {
  std::vector<std::uint16_t> channels;
  // Channels are checked against the count before anything starts. None given means every channel.
  for (const auto& text : a.args) channels.push_back(parseChannel(text, t.channelCount()));
  if (channels.empty()) {
    for (std::uint16_t c = 0; c < t.channelCount(); ++c) channels.push_back(c);
  }
  try {
    // The timeout goes to the module in milliseconds: the default "5s" is 5000 ms.
    t.setCounterTimeout(std::chrono::milliseconds(std::llround(parseDuration(a.timeout) * 1e3)));
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, fmt::format("--counter-timeout: {}", e.what()));
  }

  std::mutex mutex;
  std::map<std::uint16_t, Scan> scans;
  // Every channel gets an entry before the first point, so each has a bar from the start, ordered
  // by channel number.
  for (auto c : channels) scans[c];
  // The callback and the drawing both lock mutex, since both touch scans.
  t.setScanCallback([&](const ScanPoint& p) {
    std::lock_guard<std::mutex> lock(mutex);
    Scan& s = scans[p.channel];
    s.points.push_back(p);
    s.progress = p.progress;
    s.phase = p.phase;
    s.volts = p.volts;
    if (p.edge == ScanPoint::LOW) s.low = p;
    if (p.edge == ScanPoint::HIGH) s.high = p;
  });
  // Declared after scans and mutex, so the callback is removed before they are destroyed.
  struct Uninstall {
    PT& t;
    ~Uninstall() { t.setScanCallback({}); }
  } uninstall{t};

  // Bars appear only when stderr is a terminal and the output is not JSON.
  const bool tty = isatty(fileno(stderr)) != 0 && !session.options().json;
  InterruptGuard interrupt;
  // One future per channel, waited on in order.
  auto futures = t.autoThreshold(channels);
  bool drawn = false, aborted = false;
  for (auto& f : futures) {
    while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      // Abort is requested once. The loop keeps waiting, so every future still finishes and
      // reports its own result.
      if (!aborted && (InterruptGuard::interrupted() || session.disconnected())) {
        aborted = true;
        t.abortAutoThreshold();
      }
      if (tty) {
        std::lock_guard<std::mutex> lock(mutex);
        // The first call prints the bars; later calls move up and overwrite them.
        drawProgress(scans, drawn);
        drawn = true;
      }
    }
  }
  std::vector<Outcome> outcomes;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Every future is ready here. Success forces progress to 1, so the final bar reads "done".
    for (auto& f : futures) {
      const auto [channel, code, v] = f.get();
      Scan& s = scans[channel];
      if (!code) s.progress = 1;
      outcomes.push_back({channel, code, v, s});
    }
    if (tty) drawProgress(scans, drawn);
  }
  // A lost connection is reported before any output, since the results may be incomplete.
  if (session.disconnected()) throw Session::disconnectedError();

  if (!a.plot.empty()) writePlot(a.plot, outcomes);
  if (session.options().json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& o : outcomes) list.push_back(toJson(o));
    printJson({{"channels", list}});
  } else {
    std::cout << fmt::format(
        "Automatic threshold search on {} channel{} (coarse {} steps of {}, fine {} ms "
        "integrations)\n\n",
        channels.size(), channels.size() == 1 ? "" : "s", tdc::threshold::Search::kCoarseSteps,
        formatDuration(tdc::threshold::Search::kCoarseIntegration),
        tdc::threshold::Search::kFineIntegration * 1e3);
    printOutcomes(outcomes);
    if (!a.plot.empty()) std::cerr << fmt::format("plot written to {}\n", a.plot);
  }
  // Partial results are printed first, then Ctrl-C still ends with the interrupted code.
  if (aborted) throw ToolError(kInterrupted, "interrupted");
  // Fixed channels are expected in a search of every channel; anything else is a failure.
  const bool failed = std::any_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) {
    return o.code && o.code != std::errc::operation_not_permitted;
  });
  return failed ? kFailure : kOk;
}

// Why a channel's threshold can't be set: the DAC behind it failed to load (its load error), or
// the channel has a fixed threshold or no DAC at all.
std::string noDacReason(const Session& session, PT& t, std::uint16_t channel) {
  // Compares the metadata word read for the channel with the session's module rows. A row at that
  // position with no module is a module that failed to load.
  const std::string plain = "its threshold is fixed or it has no DAC";
  if (t.mapping(channel).fixed) return plain;
  std::uint32_t handle = PT::Node::NULLALIAS;
  try {
    handle = t.node->getMetadata(4u * channel + 1);
  } catch (const std::exception&) {
    return plain;
  }
  for (const auto& row : session.moduleRows()) {
    if (row.position != handle || row.module != nullptr) continue;
    return fmt::format("its DAC ({} at module {}) failed to load: {}", row.name.value_or("module"),
                       handle, row.failureMessage.empty() ? "unknown error" : row.failureMessage);
  }
  return plain;
}

void run(const GlobalOptions& options, const ThresholdArgs& a) {
  // These checks come before the Session opens, so misuse fails without connecting.
  if (!a.plot.empty() && !a.autoSearch) throw ToolError(kUsage, "--plot needs --auto");
  if (!a.autoSearch && a.args.size() > 2) {
    throw ToolError(kUsage, "give CH VOLTS to set a threshold, or --auto [CH...]");
  }
  Session session(options);
  PT& t = session.module<PT>(a.module);
  if (a.autoSearch) {
    const int code = search(session, t, a);
    if (code != kOk) throw ToolError(code, "the search failed on some channels");
    return;
  }
  if (a.args.size() == 2) {
    const std::uint16_t channel = parseChannel(a.args[0], t.channelCount());
    double v = parseVolts(a.args[1]);
    // The DAC would quietly take the nearest end of its range instead.
    try {
      // Outside the channel's range, this throws unless --clamp is given. With --clamp it returns
      // the nearest end and a note, printed by note().
      const auto request = t.checkVoltage(channel, v, a.clamp);
      if (request.clamped) note(request.note);
      v = request.volts;
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, fmt::format("{}; --clamp sets the nearest end", e.what()));
    }
    // operation_not_supported is explained through the module rows; any other error gives its own
    // message.
    if (const std::error_code ec = t.setVoltage(channel, v)) {
      throw ToolError(kFailure, fmt::format("can't set channel {} to {}: {}", channel, volts(v),
                                            ec == std::errc::operation_not_supported
                                                ? noDacReason(session, t, channel)
                                                : ec.message()));
    }
  } else if (a.args.size() == 1) {
    // The channel is checked first, so a bad channel number reports that instead of the missing
    // voltage.
    parseChannel(a.args[0], t.channelCount());
    throw ToolError(kUsage, "give the threshold to set as well: CH VOLTS");
  }
  // Runs both for the plain listing and after a set, so the new threshold shows in the table.
  printStates(t, options.json);
}

}  // namespace

// The shared_ptr keeps the arguments alive in the callback. options is captured by reference and
// must outlive parsing.
void addThresholdCommand(CLI::App& app, GlobalOptions& options) {
  auto a = std::make_shared<ThresholdArgs>();
  auto* cmd = app.add_subcommand(
      "threshold", "Comparator thresholds: list them, set one (CH VOLTS), or search (--auto)");
  cmd->add_option("args", a->args,
                  "CH VOLTS to set a threshold (e.g. 3 250mV); with --auto the channels to "
                  "search (default: all)");
  cmd->add_flag("--auto", a->autoSearch,
                "Search each channel's threshold in the middle of its count-rate plateau");
  cmd->add_option("--plot", a->plot,
                  "With --auto: draw count rate against threshold to an SVG file");
  cmd->add_option("--counter-timeout", a->timeout,
                  "With --auto: give up when the counter sends no data for this long")
      ->capture_default_str();
  cmd->add_flag("--clamp", a->clamp,
                "Set a threshold outside the channel's range to the nearest end (said on stderr)");
  cmd->add_option("--module", a->module, "Which threshold module (instance index)")
      ->capture_default_str();
  cmd->callback([&options, a] { run(options, *a); });
}

}  // namespace tdctool
