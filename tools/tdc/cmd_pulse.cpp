// tdc pulse: the instrument's pulse generator. Without channels it lists the generator; with
// channels it configures them (--frequency, --duty, --delay) and starts them in the same clock
// cycle, restarts them (--start) or stops them (--stop). --count then counts the TDC inputs, so
// on the virtual instrument, whose outputs live as long as the command, the pulses can be seen
// on the inputs they are wired to.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>

#include "commands.h"
#include "interrupt.h"
#include "modules/pwmmodule.h"
#include "modules/tdccountermodule.h"
#include "units.h"

namespace tdctool {
namespace {

// Options as parsed, kept as text until run() checks them. An empty frequency means nothing is
// configured, and an empty delay or count means zero.
struct PulseArgs {
  std::vector<unsigned int> channels;
  std::string frequency;
  double duty = 0.5;
  std::string delay;
  bool start = false;
  bool stop = false;
  std::string count;
  unsigned int generator = 0;
};

// "1MHz", "2.5 kHz", "1e6" (Hz).
double parseFrequency(const std::string& text) {
  // Longer units come before "Hz", because "1MHz" also ends with "Hz". With "Hz" first, the number
  // would stay "1M" and be rejected.
  static const std::pair<const char*, double> kUnits[] = {
      {"GHz", 1e9}, {"MHz", 1e6}, {"kHz", 1e3}, {"Hz", 1.0}};
  std::string number = text;
  double scale = 1.0;
  for (const auto& [unit, factor] : kUnits) {
    // The text must be longer than the unit, so a bare "Hz" keeps the whole text and then fails in
    // stod. Matching is case-sensitive, so "1mhz" is not a frequency.
    if (text.size() > std::string(unit).size() && text.ends_with(unit)) {
      number = text.substr(0, text.size() - std::string(unit).size());
      scale = factor;
      break;
    }
  }
  while (!number.empty() && number.back() == ' ') number.pop_back();
  std::size_t used = 0;
  double value = 0;
  try {
    // stod throws on text with no number and on values out of double range. Both cases are caught
    // and turned into used = 0.
    value = std::stod(number, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // Rejects text with characters left over ("1 Mhz" leaves "1 Mhz", used 1 of 5), as well as zero,
  // negatives, NaN (fails value > 0) and infinity. Example: "2.5 kHz" gives 2.5 * 1e3 = 2500 Hz.
  if (used == 0 || used != number.size() || !(value > 0) || !std::isfinite(value)) {
    throw ToolError(kUsage, fmt::format("--frequency: '{}' is not a frequency (e.g. 1MHz)", text));
  }
  return value * scale;
}

// "100 MHz", "1.5 kHz"
std::string formatHz(double hz) {
  // Picks the largest unit the value reaches, with six significant digits: 2500 prints "2.5 kHz"
  // and 3030303.03 prints "3.0303 MHz".
  if (hz >= 1e9) return fmt::format("{:.6g} GHz", hz / 1e9);
  if (hz >= 1e6) return fmt::format("{:.6g} MHz", hz / 1e6);
  if (hz >= 1e3) return fmt::format("{:.6g} kHz", hz / 1e3);
  return fmt::format("{:.6g} Hz", hz);
}

// Turns parseDuration's invalid_argument into a usage error prefixed with the option name. Other
// exception types pass through unchanged.
double durationOption(const std::string& text, const char* what) {
  try {
    return parseDuration(text);
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, fmt::format("{}: {}", what, e.what()));
  }
}

// Counts every input once over `seconds` with the first counter; rates per channel.
std::vector<double> countInputs(Session& session, double seconds) {
  // Only the first counter module is used, even if the instrument has more.
  auto counters = session.modules<TDCCounterModule>();
  if (counters.empty()) throw ToolError(kFailure, "--count: the instrument has no counter");
  TDCCounterModule& counter = *counters.front();
  // integration is the counter's own time and sets the wait deadline below. An invalid_argument
  // code is a usage error; any other error is a failure.
  const auto [ec, integration] = counter.setIntegrationTime(TDCCounterModule::seconds(seconds));
  if (ec == std::errc::invalid_argument) {
    throw ToolError(kUsage, "--count: can't be set on the counter: " + ec.message());
  }
  if (ec)
    throw ToolError(kFailure, "--count: can't set the counter's integration time: " + ec.message());

  // These locals are captured by reference in the callback. Restore is declared after them, so it
  // removes the callback before they are destroyed.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::vector<double>> rates;
  counter.setCallback(
      [&](std::mutex& m, TDCCounterModule::seconds& t, const std::vector<std::uint32_t>& values) {
        std::vector<double> r;
        {
          std::lock_guard<std::mutex> lock(m);
          for (auto v : values) r.push_back(t.count() > 0 ? v / t.count() : 0.0);
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Only the first block is kept. Blocks pushed before the callback is removed are dropped.
        if (!rates) rates = std::move(r);
        cv.notify_all();
      });
  // Runs on every exit, throws included: it clears the callback, then stops auto push.
  struct Restore {
    TDCCounterModule& c;
    ~Restore() {
      c.setCallback({});
      c.setAutoPush(false);
    }
  } restore{counter};
  // Auto push starts only once the callback is installed.
  if (const auto e = counter.setAutoPush(true)) {
    throw ToolError(kFailure, "--count: can't start the counter: " + e.message());
  }
  std::unique_lock<std::mutex> lock(mutex);
  // Allows three integrations plus 5 s; for example --count 1s gives up after 8 s.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(
                                             integration * 3 + TDCCounterModule::seconds(5));
  // Wakes every 100 ms to check Ctrl-C, disconnection and the deadline. The predicate covers a
  // notify that came before the wait.
  while (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return rates.has_value(); })) {
    if (InterruptGuard::interrupted()) throw ToolError(kInterrupted, "interrupted");
    if (session.disconnected()) throw Session::disconnectedError();
    if (std::chrono::steady_clock::now() > deadline) {
      throw ToolError(kFailure, "--count: the counter pushed no block");
    }
  }
  return *rates;
}

void run(const GlobalOptions& options, const PulseArgs& a) {
  // Only --frequency configures. --duty and --delay shape that configuration.
  const bool configure = !a.frequency.empty();
  if (!configure && (!a.delay.empty())) throw ToolError(kUsage, "--delay needs --frequency");
  if (a.stop && (configure || a.start)) {
    throw ToolError(kUsage, "--stop can't be combined with --frequency or --start");
  }
  // Channels need an action, and an action needs channels. No channels and no action is the
  // listing.
  if (!a.channels.empty() && !configure && !a.start && !a.stop) {
    throw ToolError(kUsage, "give --frequency, --start or --stop for the channels");
  }
  if (a.channels.empty() && (configure || a.start || a.stop)) {
    throw ToolError(kUsage, "name the channels to drive (e.g. tdc pulse 0 1 --frequency 1MHz)");
  }
  // Everything is parsed before the Session opens, so bad input fails without touching the
  // instrument.
  const double frequency = configure ? parseFrequency(a.frequency) : 0.0;
  const double delay = a.delay.empty() ? 0.0 : durationOption(a.delay, "--delay");
  const double countTime = a.count.empty() ? 0.0 : durationOption(a.count, "--count");

  Session session(options);
  PWMModule& pwm = session.module<PWMModule>(a.generator);
  for (unsigned int c : a.channels) {
    // All channels are checked before any is written, so one bad number leaves every channel as it
    // was.
    if (c >= pwm.channelCount()) {
      throw ToolError(kUsage,
                      fmt::format("channel {} does not exist; the generator has channels 0-{}", c,
                                  pwm.channelCount() - 1));
    }
  }

  // Holds the values actually produced, read back by both the JSON and the text output.
  nlohmann::json configured = nlohmann::json::array();
  // invalid_argument from the checks below or from the PWM calls becomes a usage error.
  try {
    if (configure) {
      // Each channel's period from the frequency and duty cycle; all start together below.
      const double clock = pwm.clockFrequency();
      // The frequency can be at most the clock, so the period is at least one cycle.
      if (!(frequency > 0 && frequency <= clock)) {
        throw std::invalid_argument(
            fmt::format("Invalid frequency (the clock is {} Hz)", pwm.clockFrequency()));
      }
      if (!(a.duty >= 0 && a.duty <= 1)) throw std::invalid_argument("Invalid duty cycle");
      // Whole cycles, truncated; a request on a whole cycle keeps it (10us is 999.9999999999999
      // cycles of 100 MHz in floating point, and means 1000).
      const double period = PWMModule::wholeCycles(clock / frequency);
      // The high time is truncated too: duty 0.5 of 33 cycles gives 16 high and 17 low.
      const double high = PWMModule::wholeCycles(period * a.duty);
      const std::size_t n = a.channels.size();
      // Checked before the conversions to register words.
      const double delayCycles = PWMModule::wholeCycles(delay * clock);
      if (!(delayCycles >= 0 && delayCycles <= pwm.maxDelay())) {
        throw std::invalid_argument("Maximum delay exceeded");
      }
      if (period > pwm.maxPeriod()) {
        throw std::invalid_argument("Maximum period (Tup + Tdown) exceeded");
      }
      // Every channel gets the same delay, high and low times.
      const std::vector<std::uint32_t> d(n, static_cast<std::uint32_t>(delayCycles));
      const std::vector<std::uint32_t> up(n, static_cast<std::uint32_t>(high));
      const std::vector<std::uint32_t> down(n, static_cast<std::uint32_t>(period - high));
      pwm.configChannels(a.channels, d, up, down, true);
      // Reported from whole cycles, so a 33-cycle period shows 3.0303 MHz and duty 16/33 = 0.4848,
      // not the request.
      for (unsigned int c : a.channels) {
        configured.push_back({{"channel", c},
                              {"frequency_hz", clock / period},
                              {"duty", high / period},
                              {"delay_s", delayCycles / clock},
                              {"tup_cycles", high},
                              {"tdown_cycles", period - high}});
      }
    } else if (a.start) {
      // --start restarts the channels with their stored settings; --stop resets them.
      pwm.startPWM(a.channels);
    } else if (a.stop) {
      pwm.resetPWM(a.channels);
    }
  } catch (const std::invalid_argument& e) {
    throw ToolError(kUsage, e.what());
  }

  std::vector<double> rates;
  if (countTime > 0) {
    // The guard lasts only for the count, so Ctrl-C while waiting ends with the interrupted code.
    InterruptGuard interrupt;
    rates = countInputs(session, countTime);
  }

  // JSON always describes the generator. The configured, started, stopped and rates keys appear
  // only when those actions ran.
  if (options.json) {
    nlohmann::json out = {{"generator", a.generator},
                          {"channels", pwm.channelCount()},
                          {"clock_hz", pwm.clockFrequency()},
                          {"max_delay_cycles", pwm.maxDelay()},
                          {"max_period_cycles", pwm.maxPeriod()}};
    if (configure) out["configured"] = configured;
    if (a.start) out["started"] = a.channels;
    if (a.stop) out["stopped"] = a.channels;
    if (!rates.empty()) out["input_rates_hz"] = rates;
    printJson(out);
    return;
  }
  // The description prints only when no channels were given, that is, for the listing.
  if (a.channels.empty()) {
    std::cout << fmt::format("Pulse generator #{}: {} channels, clock {}\n", a.generator,
                             pwm.channelCount(), formatHz(pwm.clockFrequency()));
    std::cout << fmt::format("Delay up to {}, period up to {}\n",
                             formatDuration(pwm.maxDelay() * pwm.clockPeriod()),
                             formatDuration(pwm.maxPeriod() * pwm.clockPeriod()));
  }
  for (const auto& c : configured) {
    std::cout << fmt::format("Channel {}: {}, duty {:.4g}, delay {} (high {} / low {} cycles)\n",
                             c["channel"].get<unsigned>(),
                             formatHz(c["frequency_hz"].get<double>()), c["duty"].get<double>(),
                             formatDuration(c["delay_s"].get<double>()),
                             c["tup_cycles"].get<double>(), c["tdown_cycles"].get<double>());
  }
  // Configuring also starts the channels, so it reports as a start.
  if (configure || a.start) {
    std::cout << fmt::format("Started {} channel{} in the same clock cycle\n", a.channels.size(),
                             a.channels.size() == 1 ? "" : "s");
  }
  if (a.stop) std::cout << fmt::format("Stopped {} channel(s)\n", a.channels.size());
  if (!rates.empty()) {
    std::cout << fmt::format("\nInputs over {}:\n{:>4}  {}\n", formatDuration(countTime), "CH",
                             "RATE");
    // A channel number here is its position in the counter's vector.
    for (std::size_t c = 0; c < rates.size(); ++c) {
      std::cout << fmt::format("{:>4}  {}\n", c, formatRate(rates[c]));
    }
  }
}

}  // namespace

// The shared_ptr keeps the arguments alive inside the callback after this function returns.
// options is captured by reference and must outlive parsing.
void addPulseCommand(CLI::App& app, GlobalOptions& options) {
  auto a = std::make_shared<PulseArgs>();
  auto* cmd = app.add_subcommand(
      "pulse", "List the pulse generator, or drive its channels (started in the same cycle)");
  cmd->add_option("channels", a->channels, "Output channels to drive");
  cmd->add_option("--frequency", a->frequency, "Configure and start at this frequency (1MHz)");
  cmd->add_option("--duty", a->duty, "Fraction of each period high, 0..1")->capture_default_str();
  cmd->add_option("--delay", a->delay, "Delay of the first rising edge after the start (10ns)");
  cmd->add_flag("--start", a->start, "Restart the channels with their settings, together");
  cmd->add_flag("--stop", a->stop, "Stop the channels");
  cmd->add_option("--count", a->count,
                  "Then count every TDC input for this long and print the rates");
  cmd->add_option("--generator", a->generator, "Which pulse generator (instance index)")
      ->capture_default_str();
  cmd->callback([&options, a] { run(options, *a); });
}

}  // namespace tdctool
