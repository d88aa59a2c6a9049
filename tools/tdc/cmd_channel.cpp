// tdc channel CH: a TDC channel's settings; sets its dead time and virtual delay, and reads its
// calibration table.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>

#include "commands.h"
#include "interrupt.h"
#include "modules/tdcchannel.h"
#include "modules/virtual/tdcmodule.h"
#include "units.h"

namespace tdctool {
namespace {

// Filled by the options bound in addChannelCommand and read by run only after parsing. An empty
// deadTime or delay means that option was not given, while deadTimeEdge and ctTimeout start at
// "both" and "10s".
struct ChannelArgs {
  unsigned int channel = 0;
  unsigned int tdc = 0;
  std::string deadTime;
  std::string deadTimeEdge = "both";
  std::string delay;
  bool enableDelay = false;
  bool disableDelay = false;
  bool ct = false;
  std::string ctTimeout = "10s";
};

// A duration that may be negative ("-1.5ns").
double parseSignedDuration(const std::string& text) {
  // Only a leading '-' is handled here: it is stripped, the rest goes to parseDuration and the
  // result is negated, so "-1.5ns" gives -1.5e-9. Any other text, empty included, goes to
  // parseDuration unchanged.
  if (!text.empty() && text.front() == '-') return -parseDuration(text.substr(1));
  return parseDuration(text);
}

// Only the exact lowercase names match, so "Rising" is refused as a usage error naming
// --dead-time-edge.
TDCChannel::edgeTrigger_type parseEdge(const std::string& text) {
  if (text == "rising") return TDCChannel::RISING;
  if (text == "falling") return TDCChannel::FALLING;
  if (text == "both") return TDCChannel::BOTH;
  throw ToolError(kUsage,
                  fmt::format("--dead-time-edge: '{}' is not one of rising, falling, both", text));
}

// Runs f and returns its result. A std::invalid_argument from f becomes a usage error prefixed
// with the option name; any other exception passes through unchanged.
template <typename F>
auto usageErrors(const char* option, F&& f) {
  try {
    return f();
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, fmt::format("{}: {}", option, e.what()));
  }
}

// The timeout is parsed before anything is asked of the channel, so a bad --ct-timeout changes
// nothing. The progress line goes to stderr only when stderr is a terminal, so redirected stderr
// never holds it.
void dumpCT(Session& session, TDCChannel& ch, const ChannelArgs& args, bool json) {
  const double timeout = usageErrors("--ct-timeout", [&] { return parseDuration(args.ctTimeout); });
  InterruptGuard interrupt;
  if (isatty(fileno(stderr))) {
    std::cerr << fmt::format("Reading the calibration table of channel {} ...", args.channel)
              << std::endl;
  }
  // The timeout is rounded up to whole seconds before it is passed on: 2.5 s becomes 3 s and 0.2 s
  // becomes 1 s.
  auto future = ch.getCT(std::chrono::seconds(static_cast<long long>(std::ceil(timeout))));
  // Waiting in 100 ms slices lets an interrupt or a lost link be noticed while the table is still
  // being read.
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (InterruptGuard::interrupted() || session.disconnected()) {
      try {
        ch.abortCT();
      } catch (const std::exception&) {
        // The read-out ends with the link anyway.
      }
      // After the abort, the future is waited on before any error is thrown. A lost link is
      // checked first, so it is reported as a disconnection even when an interrupt came too.
      future.wait();
      if (session.disconnected()) throw Session::disconnectedError();
      throw ToolError(kInterrupted, "interrupted");
    }
  }
  std::vector<std::uint32_t> table;
  try {
    // get() rethrows a std::runtime_error from the read-out, which becomes a failure that names
    // the channel.
    table = future.get();
  } catch (const std::runtime_error& e) {
    throw ToolError(kFailure,
                    fmt::format("calibration table of channel {}: {}", args.channel, e.what()));
  }
  if (json) {
    printJson({{"channel", args.channel}, {"ct", table}});
    return;
  }
  std::cout << fmt::format("Calibration table of channel {} ({} entries)\n", args.channel,
                           table.size());
  std::cout << fmt::format("{:>6}  {:>10}\n", "INDEX", "VALUE");
  for (std::size_t i = 0; i < table.size(); ++i)
    std::cout << fmt::format("{:>6}  {:>10}\n", i, table[i]);
}

// All values are read from the module and channel first, then written either as one JSON object or
// as aligned text lines. The virtual delay range is asked for only when the TDC has a virtual
// delay.
void show(TDCModule& tdc, TDCChannel& ch, const ChannelArgs& args, bool json) {
  const double lsb = tdc.LSB_s;
  const auto edge = ch.getEdge(false);
  const double rising = ch.getDeadTime(TDCChannel::RISING).count();
  const double falling = ch.getDeadTime(TDCChannel::FALLING).count();
  const bool present = tdc.virtualDelayPresent();
  // Checking present first means a TDC without a virtual delay is never asked whether it is
  // enabled, and it reads as disabled.
  const bool enabled = present && tdc.virtualDelayEnabled();
  const int delay = ch.getVirtualDelayRaw();
  const std::uint64_t period = ch.getPeriod();
  const std::uint32_t il = ch.get(TDCChannel::IL_DIVIDER, false);
  const std::uint32_t bb = ch.get(TDCChannel::BB_DIVIDER, false);
  // Rounds a duration in seconds to a whole number of LSBs: with an LSB of 5 ps, a dead time of 10
  // ns gives 2000.
  const auto lsbs = [lsb](double s) { return static_cast<std::uint64_t>(std::llround(s / lsb)); };

  if (json) {
    nlohmann::json vd = {{"present", present}};
    if (present) {
      vd["enabled"] = enabled;
      vd["delay_s"] = delay * lsb;
      vd["delay_lsb"] = delay;
      vd["min_s"] = ch.getVirtualDelayRangeSet().first.count();
      vd["max_s"] = ch.getVirtualDelayRangeSet().second.count();
    }
    printJson({{"channel", args.channel},
               {"lsb_s", lsb},
               {"edge", TDCChannel::edgeTrigger_str[edge]},
               {"dead_time_s", {{"rising", rising}, {"falling", falling}}},
               {"dead_time_lsb", {{"rising", lsbs(rising)}, {"falling", lsbs(falling)}}},
               // As the text shows them: a divider of 1 counts every event.
               {"il_divider", std::uint64_t{il} + 1},
               {"bb_divider", std::uint64_t{bb} + 1},
               {"virtual_delay", vd},
               {"period_lsb", period},
               {"period_s", static_cast<double>(period) * lsb}});
    return;
  }
  const auto line = [](const char* what, const std::string& value) {
    std::cout << fmt::format("  {:<19} {}\n", what, value);
  };
  std::cout << fmt::format("Channel {} of TDC #{} ({} channels, LSB {})\n", args.channel, args.tdc,
                           tdc.ch_num, formatDuration(lsb));
  line("edge", TDCChannel::edgeTrigger_str[edge]);
  line("dead time rising", fmt::format("{} ({} LSB)", formatDuration(rising), lsbs(rising)));
  line("dead time falling", fmt::format("{} ({} LSB)", formatDuration(falling), lsbs(falling)));
  // The raw divider plus one, widened to 64 bits first so a raw 0xFFFFFFFF gives 4294967296
  // instead of wrapping to 0. A raw 0 reads "1 in 1".
  line("input divider", fmt::format("1 in {}", std::uint64_t{il} + 1));
  line("belt-bus divider", fmt::format("1 in {}", std::uint64_t{bb} + 1));
  if (!present) {
    line("virtual delay", "not available");
  } else {
    line("virtual delay",
         fmt::format("{} ({} LSB), {}; range {} .. {}", formatDuration(delay * lsb), delay,
                     enabled ? "enabled" : "disabled",
                     formatDuration(ch.getVirtualDelayRangeSet().first.count()),
                     formatDuration(ch.getVirtualDelayRangeSet().second.count())));
  }
  // A period of 0 is shown as "-" in text, while JSON reports the 0 as it is.
  line("period",
       period == 0
           ? std::string("-")
           : fmt::format("{} ({} LSB)", formatDuration(static_cast<double>(period) * lsb), period));
}

// Parses and cross-checks every option, opens the session, and checks the channel index, dead time
// and delay against the module before writing. It then disables or enables the delay, sets the
// dead time and the delay in that order, and finally prints the calibration table or the settings.
void run(const GlobalOptions& options, const ChannelArgs& args) {
  if (args.enableDelay && args.disableDelay)
    throw ToolError(kUsage, "--enable-delay and --disable-delay exclude each other");
  const auto edge = parseEdge(args.deadTimeEdge);
  std::optional<double> deadTime, delay;
  if (!args.deadTime.empty())
    deadTime = usageErrors("--dead-time", [&] { return parseDuration(args.deadTime); });
  if (!args.delay.empty())
    delay = usageErrors("--delay", [&] { return parseSignedDuration(args.delay); });

  Session session(options);
  TDCModule& tdc = session.module<TDCModule>(args.tdc);
  // The index is checked against the module's channel count before it is narrowed to unsigned
  // short.
  if (args.channel >= tdc.ch_num) throw channelError(args.channel, tdc.ch_num);
  TDCChannel& ch = tdc.ch(static_cast<unsigned short>(args.channel));

  // Everything is checked before anything is set: a refused request changes nothing.
  if ((args.enableDelay || args.disableDelay) && !tdc.virtualDelayPresent())
    throw ToolError(kUsage, "the TDC has no virtual delay to enable or disable");
  // deadTimeLsb is called only for its check and its result is dropped. The message then gives the
  // limit as DEADTIME_LIMIT minus one LSB, both as a duration and as a count.
  if (deadTime) {
    const double lsb = tdc.LSB_s;
    const double maxLsb = static_cast<double>(TDCChannel::DEADTIME_LIMIT - 1);
    try {
      (void)ch.deadTimeLsb(std::chrono::duration<double>(*deadTime));
    } catch (const std::invalid_argument& e) {
      throw ToolError(kUsage, fmt::format("--dead-time: {}: {} is more than {} ({} LSB of {})",
                                          e.what(), args.deadTime, formatDuration(maxLsb * lsb),
                                          static_cast<std::uint64_t>(maxLsb), formatDuration(lsb)));
    }
  }
  std::optional<TDCChannel::VirtualDelayStep> delayStep;
  if (delay) {
    if (!tdc.virtualDelayPresent())
      throw ToolError(kUsage, "--delay: the TDC has no virtual delay");
    // With --enable-delay the request is accepted on a disabled TDC, because enabling is done
    // before the delay is written.
    if (!args.enableDelay && !tdc.virtualDelayEnabled())
      throw ToolError(kUsage, "--delay: the virtual delay is disabled (add --enable-delay)");
    try {
      // The nearest step is chosen now so that a delay outside the range is refused before
      // anything is written. Its rounded flag is set when the request fell between steps.
      delayStep = ch.nearestVirtualDelay(std::chrono::duration<double>(*delay));
    } catch (const std::invalid_argument& e) {
      const auto [low, high] = ch.getVirtualDelayRangeSet();
      throw ToolError(kUsage,
                      fmt::format("--delay: {}: {} is outside {} .. {}", e.what(), args.delay,
                                  formatDuration(low.count()), formatDuration(high.count())));
    }
  }

  // --disable-delay and --enable-delay were refused together above, so at most one of the two
  // writes happens.
  if (args.disableDelay) tdc.setVirtualDelayEnable(false);
  // Enabling starts every channel at a delay of 0: the registers may hold anything while the
  // delay is off, and no other channel may move.
  if (args.enableDelay && !tdc.virtualDelayEnabled()) tdc.enableVirtualDelayAtZero();
  if (deadTime) ch.setDeadTime(std::chrono::duration<double>(*deadTime), edge);
  // The delay is written after the enable, which puts every channel at 0, so the requested value
  // is not overwritten.
  if (delayStep) {
    ch.setVirtualDelayRaw(delayStep->lsb);
    if (delayStep->rounded)
      note(fmt::format("delay {} instead of {} (the nearest step of {})",
                       formatDuration(delayStep->delay.count()), args.delay,
                       formatDuration(tdc.LSB_s)));
  }

  // --ct prints the table instead of the settings, after any changes requested alongside it.
  if (args.ct) {
    dumpCT(session, ch, args, options.json);
    return;
  }
  show(tdc, ch, args, options.json);
}

}  // namespace

// The parsed values live in a shared ChannelArgs that the callback holds, so they outlive this
// function. options is captured by reference and must outlive the parse.
void addChannelCommand(CLI::App& app, GlobalOptions& options) {
  auto args = std::make_shared<ChannelArgs>();
  auto* cmd = app.add_subcommand(
      "channel", "Show a TDC channel; set its dead time and virtual delay; read its calibration");
  cmd->add_option("channel", args->channel, "Channel index (0 is SYNC)")->required();
  cmd->add_option("--tdc", args->tdc, "Which TDC module (instance index)")->capture_default_str();
  cmd->add_option("--dead-time", args->deadTime, "Set the dead time (e.g. 10ns)");
  cmd->add_option("--dead-time-edge", args->deadTimeEdge,
                  "Edge whose dead time --dead-time sets: rising, falling, both")
      ->capture_default_str();
  cmd->add_option("--delay", args->delay, "Set the virtual delay (e.g. 1.5ns, --delay=-2ns)");
  cmd->add_flag("--enable-delay", args->enableDelay,
                "Enable the virtual delay (on every channel of the TDC)");
  cmd->add_flag("--disable-delay", args->disableDelay,
                "Disable the virtual delay (on every channel of the TDC)");
  cmd->add_flag("--ct", args->ct, "Print the channel's calibration table");
  cmd->add_option("--ct-timeout", args->ctTimeout, "Give up reading the table after this long")
      ->capture_default_str();
  cmd->callback([&options, args] { run(options, *args); });
}

}  // namespace tdctool
