/*
 * Runs tdc histogram on the older histogrammer when the instrument has only that one. It first
 * refuses options that have no meaning for this histogrammer. It then sets the module's channels,
 * offset, and either bin width or range, and installs a callback that copies each pushed block of
 * bins under a local mutex. One timed integration is started and awaited, and a forced push
 * confirms that the last block has arrived. The bins are then printed as JSON, CSV, or text with a
 * plot. The callback is cleared on every way out of the function.
 */
#include "histogram_legacy.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numeric>

#include "interrupt.h"
#include "modules/tdchistogrammermodule.h"
#include "modules/tdcoldhistogrammermodule.h"
#include "units.h"

namespace tdctool {
namespace {

using Old = TDCOldHistogrammerModule;
using seconds = Old::seconds;

// Returns an empty string when the option was not given. CLI11's get_option throws for a name the
// command does not define, so these names must match the histogram command's options.
std::string optionText(const CLI::App& cmd, const std::string& name) {
  const CLI::Option* o = cmd.get_option(name);
  return o->count() > 0 ? o->as<std::string>() : std::string();
}

bool given(const CLI::App& cmd, const std::string& name) {
  return cmd.get_option(name)->count() > 0;
}

double durationOf(const std::string& text, const char* what) {
  try {
    return parseDuration(text);
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, fmt::format("{}: {}", what, e.what()));
  }
}

void check(std::error_code ec, const char* what) {
  if (ec) throw ToolError(kFailure, fmt::format("{}: {}", what, ec.message()));
}

const char* edgeName(TDCChannel::edgeTrigger_type e) {
  // Only the low two bits of the edge value select its name.
  return TDCChannel::edgeTrigger_str[e & 3];
}

}  // namespace

bool runLegacyHistogram(Session& session, const CLI::App& cmd) {
  // Returns false when the instrument has a current histogrammer, even if it also has a legacy
  // one, and when it has no legacy one.
  if (!session.modules<TDCHistogrammerModule>().empty()) return false;
  if (session.modules<Old>().empty()) return false;

  for (const char* name : {"--window", "--windows"}) {
    if (given(cmd, name)) {
      throw ToolError(kUsage, fmt::format("{} does not apply to the legacy histogrammer, which "
                                          "integrates once: use --time",
                                          name));
    }
  }
  if (given(cmd, "--plot")) {
    throw ToolError(kUsage, "--plot is not available with the legacy histogrammer");
  }
  const ChannelEdge ref =
      parseChannelEdge(optionText(cmd, "reference"), "reference channel", 0xFFFF, false);
  const ChannelEdge meas =
      parseChannelEdge(optionText(cmd, "measure"), "measure channel", 0xFFFF, false);
  const std::string leftText = optionText(cmd, "--left");
  // The text is checked for a leading '-' before parsing, because this histogrammer's window
  // cannot start before 0.
  if (!leftText.empty() && leftText.front() == '-') {
    throw ToolError(kUsage, "--left: the legacy histogrammer's window starts at 0 or later");
  }
  const double left = leftText.empty() ? 0.0 : durationOf(leftText, "--left");
  const std::string rightText = optionText(cmd, "--right");
  const std::string widthText = optionText(cmd, "--bin-width");
  // At least one of the two must be given to define the bins. When both are given, the bin width
  // wins and --right is ignored.
  if (rightText.empty() && widthText.empty()) {
    throw ToolError(kUsage, "give --right or --bin-width (the legacy window starts at --left)");
  }
  const std::string timeText = optionText(cmd, "--time");
  const double time = timeText.empty() ? 1.0 : durationOf(timeText, "--time");
  const unsigned int index = cmd.get_option("--histogrammer")->as<unsigned int>();

  Old& h = session.module<Old>(index);
  check(h.setRefCH(static_cast<std::uint16_t>(ref.channel), ref.edge), "reference channel");
  check(h.setMeasCH(static_cast<std::uint16_t>(meas.channel), meas.edge), "measure channel");
  check(h.setTimeOffset(seconds(left)), "--left");
  if (!widthText.empty()) {
    check(h.setBinW(seconds(durationOf(widthText, "--bin-width"))), "--bin-width");
  } else {
    const double right = durationOf(rightText, "--right");
    // The test is written as a negation so that a right equal to left is refused too: "--left 10ns
    // --right 10ns" fails.
    if (!(right > left)) throw ToolError(kUsage, "--right must lie after --left");
    check(h.setFSR(seconds(right - left)), "--right");
  }
  // The offset and bin width are read back from the module, and every centre and the right edge
  // below are computed from these values.
  const double offset = h.getTimeOffset().count();
  const double width = h.getBinW().count();

  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t calls = 0;
  std::vector<std::uint64_t> bins;
  // scoped_lock takes both the module's mutex and this function's mutex without risking deadlock.
  // It then copies the block, counts the call and wakes the waiter.
  h.setCallback([&](std::mutex& m, const std::vector<std::uint64_t>& b) {
    std::scoped_lock lock(m, mutex);
    bins = b;
    ++calls;
    cv.notify_all();
  });
  // Restore clears the callback on every exit, including thrown errors, so the module never calls
  // into this frame's locals after the function returns.
  struct Restore {
    Old& h;
    ~Restore() { h.setCallback({}); }
  } restore{h};

  InterruptGuard interrupt;
  check(h.resetBinsCount(), "reset");
  check(h.setTimeTrig(seconds(time)), "--time");
  // The second member of the time trigger is the integration time the module reports. It is used
  // in the message and the JSON.
  const double integration = h.getTimeTrig().second.count();
  const bool tty = isatty(STDERR_FILENO) != 0;
  if (tty) std::cerr << fmt::format("integrating {}...\n", formatDuration(integration));
  check(h.startIntegration(), "start");
  // Polls every 50 ms until `done` holds. On each timeout it checks for a disconnect, then for
  // Ctrl-C (pausing the integration), then whether the module still runs. The mutex is released
  // around each call to the module so the callback, which needs the mutex, is never blocked.
  const auto wait = [&](auto done) {
    std::unique_lock<std::mutex> lock(mutex);
    while (!cv.wait_for(lock, std::chrono::milliseconds(50), done)) {
      if (session.disconnected()) throw Session::disconnectedError();
      if (InterruptGuard::interrupted()) {
        lock.unlock();
        h.pauseIntegration();
        throw ToolError(kInterrupted, "interrupted");
      }
      lock.unlock();
      const bool running = h.isStarted(true);
      lock.lock();
      if (!running) return;
    }
  };
  // The predicate is always false, so the wait ends only when isStarted reports that the
  // integration has stopped.
  wait([] { return false; });  // until the time trigger ends the integration
  // A forced push behind the last one: once it is in, every block before it is too.
  std::uint64_t before = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The call count is taken before forcePush, so any later push, including the forced one,
    // raises it above `before`.
    before = calls;
  }
  check(h.forcePush(), "push");
  {
    std::unique_lock<std::mutex> lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return calls > before; })) {
      if (session.disconnected()) throw Session::disconnectedError();
      if (std::chrono::steady_clock::now() > deadline) {
        throw ToolError(kFailure, "the histogrammer pushed no data");
      }
    }
  }

  std::vector<std::uint64_t> counts;
  {
    std::lock_guard<std::mutex> lock(mutex);
    counts = bins;
  }
  const std::uint64_t total = std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
  // The right edge is offset plus width times the bin count: an offset of 0 with 1000 bins of 1 ns
  // gives 1 µs, and bin 0's centre is at 0.5 ns.
  const double right = offset + width * static_cast<double>(counts.size());
  auto centre = [&](std::size_t i) { return offset + (static_cast<double>(i) + 0.5) * width; };

  if (session.options().json) {
    std::vector<double> centres(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) centres[i] = centre(i);
    printJson({{"histogrammer", "legacy"},
               {"reference", {{"channel", ref.channel}, {"edge", edgeName(ref.edge)}}},
               {"measure", {{"channel", meas.channel}, {"edge", edgeName(meas.edge)}}},
               {"left_s", offset},
               {"bin_width_s", width},
               {"right_s", right},
               {"used_bins", counts.size()},
               {"acquisition_s", integration},
               {"windows", 1},
               {"total", total},
               {"bin_centres_s", centres},
               {"counts", counts}});
    return true;
  }
  if (given(cmd, "--csv")) {
    const std::string path = optionText(cmd, "--csv");
    std::ofstream file;
    std::ostream* out = &std::cout;
    // A bare --csv or "--csv -" writes to standard output. A file's write errors are checked once
    // it is closed.
    if (!path.empty() && path != "-") {
      file.open(path);
      out = &file;
    }
    *out << "bin_centre_s,count\n";
    for (std::size_t i = 0; i < counts.size(); ++i)
      *out << fmt::format("{:.6e},{}\n", centre(i), counts[i]);
    if (file.is_open()) {
      file.close();
      if (!file) throw ToolError(kFailure, fmt::format("can't write '{}'", path));
    }
    return true;
  }
  std::cout << fmt::format("Histogram   reference ch {} {}, measure ch {} {} (legacy)\n",
                           ref.channel, edgeName(ref.edge), meas.channel, edgeName(meas.edge));
  std::cout << fmt::format("Window      {} to {}, {} bins of {}\n", formatDuration(offset),
                           formatDuration(right), counts.size(), formatDuration(width));
  std::cout << fmt::format("Acquired    {}: {} events\n\n", formatDuration(integration), total);
  printBinPlot(counts, offset, width);
  return true;
}

}  // namespace tdctool
