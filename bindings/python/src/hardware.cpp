// The instrument's hardware beside the TDC: the pulse generator, the DAC chips, the power
// controller, the oscillators, the EEPROM and the firmware updater, with the tdc.Instrument
// properties that list them.
//
// Requests the hardware can only approximate (whole clock cycles, DAC codes, oscillator
// dividers) are made and then said with the value used (tdc.RoundingWarning); requests beyond
// the hardware's limits are refused naming the limit, before anything is written. Writing the
// configuration flash needs confirm=True and checks everything first.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "firmwarewrite.h"
#include "modules/bitstreamupdater/bitstreamupdatermodule_v4.h"
#include "modules/dacmodule.h"
#include "modules/iic/PMIC_IRPS5401.h"
#include "modules/iic/dacmodule_AD56xx.h"
#include "modules/iic/iicmemory.h"
#include "modules/iic/oscillator_LMK61E2.h"
#include "modules/iic/oscillator_SI5338.h"
#include "modules/iic/si5338registerfile.h"
#include "modules/iicmodule.h"
#include "modules/oscillatormodule.h"
#include "modules/pwmmodule.h"
#include "modules/spimodule.h"
#include "modules/tdcmastermodule.h"
#include "pytdc.h"

namespace pytdc {
namespace {

// Defines a tag type whose name holds Python annotation text built with pybind11's const_name. The
// hw tags below are given to Typed<> wherever an argument or result needs an annotation that its
// C++ type would not give.
#define HW_TYPE_NAME(Tag, text)                                \
  struct Tag {                                                 \
    static constexpr auto name = py::detail::const_name(text); \
  }
namespace hw {
HW_TYPE_NAME(InstrumentSelf, "tdc._tdc.Instrument");
HW_TYPE_NAME(Channels, "int | list[int]");
HW_TYPE_NAME(VoltsResult, "float | dict[int, float]");
HW_TYPE_NAME(Floats, "list[float]");
HW_TYPE_NAME(Readings, "dict[str, float]");
HW_TYPE_NAME(Status, "dict[str, bool]");
HW_TYPE_NAME(AnyDict, "dict[str, Any]");
HW_TYPE_NAME(Progress, "Callable[[int, int], None] | None");
HW_TYPE_NAME(Rail, "int | str | None");
HW_TYPE_NAME(RailReadings, "dict[str, Any] | list[dict[str, Any]]");
HW_TYPE_NAME(PulseGenerator, "tdc.PulseGenerator");
HW_TYPE_NAME(PulseGeneratorList, "list[tdc.PulseGenerator]");
HW_TYPE_NAME(DACList, "list[tdc.DAC]");
HW_TYPE_NAME(PowerControllerList, "list[tdc.PowerController]");
HW_TYPE_NAME(OscillatorList, "list[tdc.Oscillator]");
HW_TYPE_NAME(EEPROMList, "list[tdc.EEPROM]");
HW_TYPE_NAME(Updater, "tdc.FirmwareUpdater | None");
}  // namespace hw
#undef HW_TYPE_NAME

// --- modules of an instrument

template <class T>
std::vector<py::object> modulesOf(const std::shared_ptr<Session>& session) {
  // Positions are collected under the session's shared lock without the GIL. The Python wrappers
  // are made only after the lock is released and the GIL is held again. A closed session raises
  // closed_error, and the result keeps the order of getModules().
  std::vector<std::size_t> positions;
  {
    NoGil nogil;
    std::shared_lock<std::shared_mutex> lock(session->lock);
    if (!session->open) throw closed_error();
    const auto& list = session->backend->getModules();
    for (std::size_t i = 0; i < list.size(); ++i) {
      // dynamic_cast keeps every module that is a T or derives from it; for OscillatorModule, for
      // example, that includes both oscillator chip types.
      if (dynamic_cast<T*>(list[i].get()) != nullptr) positions.push_back(i);
    }
  }
  std::vector<py::object> out;
  for (auto p : positions) out.push_back(wrapModule(session, p));
  return out;
}

// Example: with one pulse generator, index 2 raises "the instrument has 1 pulse generator; #2 does
// not exist"; with two, the text says "2 pulse generators". The std::out_of_range reaches Python
// as IndexError, as pybind11 translates it.
template <class T>
py::object nthModule(const std::shared_ptr<Session>& session, std::size_t i, const char* what) {
  auto list = modulesOf<T>(session);
  if (i >= list.size()) {
    throw std::out_of_range(fmt::format("the instrument has {} {}{}; #{} does not exist",
                                        list.size(), what, list.size() == 1 ? "" : "s", i));
  }
  return list[i];
}

// Adds a read-only property to tdc.Instrument.
template <class F>
void instrumentProperty(py::module_& m, const char* name, F&& get, const char* doc) {
  // tdc.Instrument is defined elsewhere, so the property is added afterwards through
  // builtins.property. is_method makes the getter receive the instance as its first argument.
  py::object cls = m.attr("Instrument");
  py::cpp_function fget(std::forward<F>(get), py::is_method(cls));
  cls.attr(name) =
      py::module_::import("builtins").attr("property")(fget, py::none(), py::none(), doc);
}

// Adds a method to tdc.Instrument.
template <class F, class... Extra>
void instrumentMethod(py::module_& m, const char* name, F&& f, const Extra&... extra) {
  // py::sibling hands pybind11 any attribute of the same name already on the class. A second
  // definition under one name then adds an overload instead of replacing the first.
  py::object cls = m.attr("Instrument");
  py::cpp_function method(std::forward<F>(f), py::name(name), py::is_method(cls),
                          py::sibling(py::getattr(cls, name, py::none())), extra...);
  cls.attr(name) = method;
}

// What this process last set on each output of a pulse generator (its registers can't be read
// back).
struct PulseState {
  // Guards outputs separately from Device::lock, so settings can read the record without waiting
  // for a bus transfer to end.
  std::mutex mutex;
  struct Output {
    // A frequency of 0 marks an output with nothing recorded, either never configured or stopped;
    // settings skips such entries.
    double frequency = 0, duty = 0, delay = 0;
    bool running = false;
  };
  // Keyed by output number; entries appear on first use through operator[].
  std::map<std::uint32_t, Output> outputs;
};

// The bindings' state of one module of this file (Session::extra keeps one object per module).
// One caller at a time per chip: the drivers stage values in shared registers (the pulse
// generator), select pages before reading (the power controller) or pass a page buffer between
// requests (the updater), and must not be used from two threads at once.
struct Device {
  std::mutex lock;    // held for every use of the chip
  PulseState pulses;  // pulse generators only
};

// Runs f without the GIL, with the module in use and its device lock held.
template <class T, class F>
auto withDevice(const ModuleRef& ref, F&& f) {
  // The order of steps matters. The GIL is given up first, so waiting for the device lock never
  // blocks other Python threads. Use marks the module in use before its Device is fetched and
  // locked. Lambdas that must parse Python arguments or raise Python errors take the GIL back
  // inside f, while the device lock is held.
  NoGil nogil;
  Use<T> use(ref);
  // extra<Device> gives the same object for the same module on every call, so this lock is shared
  // by every caller of one chip.
  const auto device = ref.session->extra<Device>(ref.module);
  std::lock_guard<std::mutex> guard(device->lock);
  return f(*use);
}

std::shared_ptr<Session> sessionOfSelf(const Typed<hw::InstrumentSelf>& self) {
  return sessionOf(self.obj);
}

// --- argument helpers

// A list (or tuple, numpy array ...) of values rather than one value; a numpy array of no
// dimension is one value.
bool isListArg(py::handle value) {
  // str and bytes are sequences to Python but count as one value here. channelArgs then rejects
  // "3" with a TypeError instead of iterating over its characters.
  if (!PySequence_Check(value.ptr()) || py::isinstance<py::str>(value) ||
      py::isinstance<py::bytes>(value)) {
    return false;
  }
  // PySequence_Size fails with an exception set for a sequence type with no length. The exception
  // is cleared so the value falls through to the one-value path.
  if (PySequence_Size(value.ptr()) < 0) {
    PyErr_Clear();  // a sequence type without a length (a numpy array of one value)
    return false;
  }
  return true;
}

// An int or a list of ints, each below `count`; `refusal` says why one is not.
std::vector<std::uint32_t> channelArgs(py::handle value, const char* name, std::uint32_t count,
                                       const std::function<std::string(long long)>& refusal) {
  // Bools are refused even though bool is an int in Python, so True does not quietly become output
  // 1; any other object with __index__ is accepted. An empty list is refused, and duplicates are
  // kept as given. Example: count 4 with [1, 5] raises ValueError from refusal(5) before anything
  // is written.
  std::vector<std::uint32_t> out;
  const auto one = [&](py::handle v) {
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr())) {
      throw py::type_error(std::string(name) + ": expected an int or a list of ints, got " +
                           typeName(v));
    }
    // An object that claims to be an index and is none (a numpy array of more than one value
    // inside the list) fails here: say what was given.
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!index) {
      PyErr_Clear();
      throw py::type_error(std::string(name) + ": expected an int or a list of ints, got " +
                           typeName(v));
    }
    int overflow = 0;
    // On overflow, PyLong_AsLongLongAndOverflow sets overflow to +1 or -1 and returns -1 without
    // setting an error, which is why the checks below come in this order.
    const long long c = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // Any other failure leaves a Python error set, and that error is raised as it stands.
    if (PyErr_Occurred()) throw py::error_already_set();
    // For a value beyond long long, c is -1. The refusal is therefore given -1 for a too-negative
    // value and LLONG_MAX for a too-large one, both outside every range.
    if (overflow != 0) throw py::value_error(refusal(overflow < 0 ? -1 : LLONG_MAX));
    if (c < 0 || c >= static_cast<long long>(count)) throw py::value_error(refusal(c));
    out.push_back(static_cast<std::uint32_t>(c));
  };
  if (isListArg(value)) {
    for (auto item : py::reinterpret_borrow<py::sequence>(value)) one(item);
    // A list with no items at all is still refused, even though no item failed.
    if (out.empty()) throw py::value_error(std::string(name) + ": no channel given");
  } else {
    one(value);
  }
  return out;
}

std::string hzText(double hz) {
  const double a = std::fabs(hz);
  if (a >= 1e9) return fmt::format("{:.10g} GHz", hz / 1e9);
  if (a >= 1e6) return fmt::format("{:.10g} MHz", hz / 1e6);
  if (a >= 1e3) return fmt::format("{:.10g} kHz", hz / 1e3);
  return fmt::format("{:.10g} Hz", hz);
}

// A relative test at one part in 10^12 of the request. Requested 1e6 and used 1e6 + 1e-7 do not
// differ, because the tolerance is 1e-6. The 1e-300 floor keeps the tolerance positive when 0 is
// requested, so any nonzero result differs from 0.
bool differs(double used, double requested) {
  return std::fabs(used - requested) > 1e-12 * std::max(std::fabs(requested), 1e-300);
}

// Joins all notes of one call with "; ", so a call warns at most once.
void warnNotes(const std::vector<std::string>& notes) {
  if (notes.empty()) return;
  std::string text;
  for (const auto& n : notes) text += (text.empty() ? "" : "; ") + n;
  warnRounding(text);
}

std::string join(const std::vector<std::uint32_t>& list) {
  std::string out;
  for (auto c : list) out += (out.empty() ? "" : ", ") + std::to_string(c);
  return out;
}

// --- pulse generator

std::vector<std::uint32_t> pulseChannels(PWMModule& p, py::handle channels) {
  // For a generator with no outputs the message says 0-0 rather than computing n - 1 on an
  // unsigned zero.
  const std::uint32_t n = p.channelCount();
  return channelArgs(channels, "channels", n, [n](long long c) {
    return fmt::format("channel {} does not exist; the generator has channels 0-{}", c,
                       n == 0 ? 0 : n - 1);
  });
}

// Loads the same cycles into every listed output (the library's cycle form, which checks
// again) and starts them together when asked.
void loadOutputs(PWMModule& p, const std::vector<std::uint32_t>& list, std::uint64_t delay,
                 std::uint64_t up, std::uint64_t down, bool start) {
  // Releases the GIL again for the bus writes, since callers run this inside withDevice after
  // taking the GIL back to parse arguments. Every listed output gets the same three values, passed
  // as vectors of n copies.
  NoGil nogil;
  const std::size_t n = list.size();
  p.configChannels(list, std::vector<std::uint32_t>(n, static_cast<std::uint32_t>(delay)),
                   std::vector<std::uint32_t>(n, static_cast<std::uint32_t>(up)),
                   std::vector<std::uint32_t>(n, static_cast<std::uint32_t>(down)), start);
}

// Cycles of a duration (whole cycles as the library counts them: PWMModule::wholeCycles);
// refuses what no counter holds.
std::uint64_t pulseCycles(const PWMModule& p, double t, const char* what,
                          std::vector<std::string>& notes) {
  // Negative, NaN and infinite durations are refused before any cycle count is made.
  if (!(t >= 0) || !std::isfinite(t)) {
    throw py::value_error(fmt::format("{} {} s is not a duration (0 s or more)", what, t));
  }
  const double clock = p.clockFrequency();
  const double cycles = PWMModule::wholeCycles(clock * t);
  // 2^53 is the largest count up to which a double holds every integer exactly, so the cast to
  // uint64 below stays exact.
  if (cycles > 9007199254740992.0) {  // 2^53: far beyond any counter
    throw py::value_error(
        fmt::format("{} {} is more than the generator counts", what, timeText(t)));
  }
  // Example: at a 100 MHz clock a delay of 25 ns is 2.5 cycles. With truncation, as the docstrings
  // describe, 2 cycles are used, and the note gives 20 ns as used: 2 cycles of 10 ns.
  const double used = cycles / clock;
  if (differs(used, t)) {
    notes.push_back(fmt::format("{} {} rounded to {} ({} cycle{} of {})", what, timeText(t),
                                timeText(used), cycles, cycles == 1 ? "" : "s",
                                timeText(1 / clock)));
  }
  return static_cast<std::uint64_t>(cycles);
}

// Works in clock cycles: the delay is checked against maxDelay and high + low against maxPeriod;
// the times in the messages are cycles times the period. It is called once all values are known
// and before loadOutputs, so a refused request writes nothing.
void checkPulseTiming(const PWMModule& p, std::uint64_t delay, std::uint64_t up,
                      std::uint64_t down) {
  const double period = p.clockPeriod();
  if (delay > p.maxDelay()) {
    throw py::value_error(fmt::format(
        "delay {} ({} cycles) exceeds the maximum delay {} ({} cycles)", timeText(delay * period),
        delay, timeText(p.maxDelay() * period), p.maxDelay()));
  }
  if (up + down > p.maxPeriod()) {
    throw py::value_error(
        fmt::format("high + low {} ({} cycles) exceeds the maximum period {} ({} cycles)",
                    timeText((up + down) * period), up + down, timeText(p.maxPeriod() * period),
                    p.maxPeriod()));
  }
}

void bindPulseGenerator(py::module_& m) {
  using R = Ref<PWMModule>;
  // The pulse state, kept alive by the shared pointer to its device.
  const auto state = [](const R& r) {
    auto device = r.session->extra<Device>(r.module);
    return std::shared_ptr<PulseState>(device, &device->pulses);
  };
  // Runs after the outputs are loaded, under the record's own mutex. With up + down = 0, the
  // frequency, duty and delay stay as they were. A running of nullopt leaves the flag alone; true
  // sets it only when both levels last at least one cycle. Example: up 3 and down 7 at 100 MHz
  // record 10 MHz with duty 0.3.
  const auto remember = [state](const R& r, const std::vector<std::uint32_t>& list, double delay,
                                std::uint64_t up, std::uint64_t down, double clock,
                                std::optional<bool> running) {
    auto s = state(r);
    std::lock_guard<std::mutex> lock(s->mutex);
    for (auto c : list) {
      auto& o = s->outputs[c];
      if (up + down > 0) {
        o.frequency = clock / static_cast<double>(up + down);
        o.duty = static_cast<double>(up) / static_cast<double>(up + down);
        o.delay = delay;
      }
      // A zero high or low time holds the output at one level, so it is not recorded as running
      // even when started.
      if (running) o.running = *running && up > 0 && down > 0;
    }
  };

  py::class_<R, ModuleRef>(m, "PulseGenerator",
                           "The pulse generator: periodic rectangular signals on its outputs, "
                           "timed in whole cycles of its clock. Outputs listed together start in "
                           "the same clock cycle.")
      .def_property_readonly(
          "channel_count",
          [](const R& r) {
            return withDevice<PWMModule>(r, [](auto& p) { return p.channelCount(); });
          },
          "Number of outputs.")
      .def_property_readonly(
          "clock_frequency",
          [](const R& r) {
            // The library's clock frequency is cast to double so that Python gets a float.
            return withDevice<PWMModule>(
                r, [](auto& p) { return static_cast<double>(p.clockFrequency()); });
          },
          "The generator clock, hertz. Every time is a whole number of its cycles.")
      .def_property_readonly(
          "clock_period",
          [](const R& r) {
            return withDevice<PWMModule>(r, [](auto& p) { return p.clockPeriod(); });
          },
          "One clock cycle, seconds.")
      .def_property_readonly(
          "max_delay",
          [](const R& r) {
            // In seconds, the maximum delay is the cycle count times the clock period;
            // max_delay_cycles gives the count itself.
            return withDevice<PWMModule>(r, [](auto& p) { return p.maxDelay() * p.clockPeriod(); });
          },
          "Longest delay of the first rising edge after the start, seconds.")
      .def_property_readonly(
          "max_period",
          [](const R& r) {
            return withDevice<PWMModule>(r,
                                         [](auto& p) { return p.maxPeriod() * p.clockPeriod(); });
          },
          "Longest period (high + low), seconds.")
      .def_property_readonly(
          "max_delay_cycles",
          [](const R& r) { return withDevice<PWMModule>(r, [](auto& p) { return p.maxDelay(); }); },
          "Longest delay, clock cycles.")
      .def_property_readonly(
          "max_period_cycles",
          [](const R& r) {
            return withDevice<PWMModule>(r, [](auto& p) { return p.maxPeriod(); });
          },
          "Longest period (high + low), clock cycles.")
      .def(
          "set_frequency",
          [remember](const R& r, Typed<hw::Channels> channels, double frequency, double duty,
                     double delay) {
            // The checks, the rounding and the write all run under the device lock, with the GIL
            // taken back inside so Python errors can be raised. Notes are collected and warned
            // only after the lock is released.
            std::vector<std::string> notes;
            double usedFrequency = 0, usedDuty = 0;
            withDevice<PWMModule>(r, [&](PWMModule& p) {
              py::gil_scoped_acquire gil;
              const auto list = pulseChannels(p, channels);
              const double clock = p.clockFrequency();
              // A frequency above the clock would need a period under one cycle. The negated tests
              // also refuse NaN and infinity.
              if (!(frequency > 0) || !std::isfinite(frequency) || frequency > clock) {
                throw py::value_error(
                    fmt::format("frequency {} Hz is not in 0 Hz .. {} (the generator clock)",
                                frequency, hzText(clock)));
              }
              if (!(duty >= 0 && duty <= 1)) {
                throw py::value_error(fmt::format("duty {} is not in 0 .. 1", duty));
              }
              // Example: with a 100 MHz clock and 3 MHz requested, 33.3 cycles truncate to 33, so
              // 3.0303 MHz is used and noted. A duty of 0.5 then gives wholeCycles(16.5) = 16
              // cycles high, a used duty of 16/33 ≈ 0.485.
              const double period = PWMModule::wholeCycles(clock / frequency);
              if (period > p.maxPeriod()) {
                throw py::value_error(fmt::format(
                    "frequency {} needs a period of {} cycles; the longest is {} cycles (lowest "
                    "frequency {})",
                    hzText(frequency), period, p.maxPeriod(), hzText(clock / p.maxPeriod())));
              }
              const auto high = static_cast<std::uint64_t>(PWMModule::wholeCycles(period * duty));
              const auto total = static_cast<std::uint64_t>(period);
              const std::uint64_t d = pulseCycles(p, delay, "delay", notes);
              // The low time is what remains of the period, so high + low equals the period
              // already compared with maxPeriod. Only the delay check can still refuse here.
              checkPulseTiming(p, d, high, total - high);
              usedFrequency = clock / period;
              usedDuty = static_cast<double>(high) / period;
              if (differs(usedFrequency, frequency)) {
                // The frequency note goes first, ahead of any delay note that pulseCycles has
                // already added.
                notes.insert(notes.begin(),
                             fmt::format("frequency {} rounded to {} ({} cycles)",
                                         hzText(frequency), hzText(usedFrequency), total));
              }
              if (differs(usedDuty, duty) && !(duty == 0 && usedDuty == 0)) {
                notes.push_back(fmt::format("duty {} rounded to {:.6g} ({} of {} cycles high)",
                                            duty, usedDuty, high, total));
              }
              // set_frequency always starts the outputs.
              loadOutputs(p, list, d, high, total - high, true);
              // The delay is recorded as the whole cycles actually loaded, converted to seconds.
              remember(r, list, static_cast<double>(d) / clock, high, total - high, clock, true);
              return 0;
            });
            // The warning comes after the outputs are set. With warnings turned into errors the
            // call raises, but the hardware already runs the new settings.
            warnNotes(notes);
            return std::make_pair(usedFrequency, usedDuty);
          },
          py::arg("channels"), py::arg("frequency"), py::arg("duty") = 0.5, py::arg("delay") = 0.0,
          R"(Drives outputs at `frequency` hertz with `duty` (0 to 1) of each period high, the
first rising edge `delay` seconds after the start, and starts them in the same clock cycle.
channels: an output or a list of outputs. Returns (frequency obtained in Hz, duty obtained):
the period and the high time are whole clock cycles (truncated, as the library does), and a
request they change warns tdc.RoundingWarning with the values used. A frequency above the
clock or below the longest period, a duty outside 0..1 or a delay beyond max_delay raises
ValueError naming the limit, before anything is written.)")
      .def(
          "configure",
          [remember](const R& r, Typed<hw::Channels> channels, double high, double low,
                     double delay, bool start) {
            // Each duration is rounded on its own, and the notes come in the order delay, high,
            // low. All three become cycles before any check or write.
            std::vector<std::string> notes;
            std::tuple<double, double, double> used;
            withDevice<PWMModule>(r, [&](PWMModule& p) {
              py::gil_scoped_acquire gil;
              const auto list = pulseChannels(p, channels);
              const std::uint64_t d = pulseCycles(p, delay, "delay", notes);
              const std::uint64_t up = pulseCycles(p, high, "high", notes);
              const std::uint64_t down = pulseCycles(p, low, "low", notes);
              checkPulseTiming(p, d, up, down);
              loadOutputs(p, list, d, up, down, start);
              const double clock = p.clockFrequency();
              // Without start the running flag is left as it was, because the outputs were only
              // loaded.
              remember(r, list, static_cast<double>(d) / clock, up, down, clock,
                       start ? std::optional<bool>(true) : std::nullopt);
              // The returned times are the whole cycles loaded, in seconds, not the values
              // requested.
              used = {static_cast<double>(up) / clock, static_cast<double>(down) / clock,
                      static_cast<double>(d) / clock};
              return 0;
            });
            warnNotes(notes);
            return used;
          },
          py::arg("channels"), py::arg("high"), py::arg("low"), py::arg("delay") = 0.0,
          py::arg("start") = true,
          R"(Sets outputs to `high` seconds high and `low` seconds low per period, the first
rising edge `delay` seconds after the start, and (start=True) starts them in the same clock
cycle. Every listed output gets the same settings; to give outputs different ones, configure
each with start=False and then start() them together. Returns (high, low, delay) in seconds as
set: each is a whole number of clock cycles (truncated), and a request that changes warns
tdc.RoundingWarning with the value used. A delay beyond max_delay or a period (high + low)
beyond max_period raises ValueError naming the limit, before anything is written. A high or
low time of 0 holds the output at one level.)")
      .def(
          "configure_cycles",
          [remember](const R& r, Typed<hw::Channels> channels, py::int_ high, py::int_ low,
                     py::int_ delay, bool start) {
            // Cycle counts are taken as exact ints. integerArg bounds each to 0-4294967295, the
            // range of the uint32 values loadOutputs writes, and checkPulseTiming still applies
            // the generator's own limits. No note is made, because nothing is rounded.
            withDevice<PWMModule>(r, [&](PWMModule& p) {
              py::gil_scoped_acquire gil;
              const auto list = pulseChannels(p, channels);
              const auto up = static_cast<std::uint64_t>(integerArg(high, "high", 0, 4294967295LL));
              const auto down = static_cast<std::uint64_t>(integerArg(low, "low", 0, 4294967295LL));
              const auto d =
                  static_cast<std::uint64_t>(integerArg(delay, "delay", 0, 4294967295LL));
              checkPulseTiming(p, d, up, down);
              loadOutputs(p, list, d, up, down, start);
              const double clock = p.clockFrequency();
              remember(r, list, static_cast<double>(d) / clock, up, down, clock,
                       start ? std::optional<bool>(true) : std::nullopt);
              return 0;
            });
          },
          py::arg("channels"), py::arg("high"), py::arg("low"), py::arg("delay") = 0,
          py::arg("start") = true,
          "As configure(), in clock cycles (ints): nothing is rounded. Limits as configure().")
      .def(
          "start",
          [state](const R& r, Typed<hw::Channels> channels) {
            // The GIL is held only while the channels are parsed and is released again for
            // startPWM.
            withDevice<PWMModule>(r, [&](PWMModule& p) {
              std::vector<std::uint32_t> list;
              {
                py::gil_scoped_acquire gil;
                list = pulseChannels(p, channels);
              }
              p.startPWM(list);
              auto s = state(r);
              std::lock_guard<std::mutex> lock(s->mutex);
              for (auto c : list) {
                auto& o = s->outputs[c];
                // An output with no recorded frequency stays marked as not running even though
                // startPWM is asked to start it. operator[] adds a frequency-0 record for an
                // output not yet seen, which settings skips.
                o.running = o.frequency > 0;
              }
              return 0;
            });
          },
          py::arg("channels"),
          "(Re)starts outputs with the settings they hold, in the same clock cycle.")
      .def(
          "stop",
          [state](const R& r, Typed<hw::Channels> channels) {
            withDevice<PWMModule>(r, [&](PWMModule& p) {
              std::vector<std::uint32_t> list;
              {
                py::gil_scoped_acquire gil;
                list = pulseChannels(p, channels);
              }
              // The record is reset to its defaults, so settings drops these outputs and __repr__
              // no longer lists them as running.
              p.resetPWM(list);
              auto s = state(r);
              std::lock_guard<std::mutex> lock(s->mutex);
              for (auto c : list) s->outputs[c] = PulseState::Output{};
              return 0;
            });
          },
          py::arg("channels"),
          "Stops outputs (they stay low). Their settings are cleared: configure them again.")
      .def_property_readonly(
          "settings",
          [state](const R& r) {
            // Reads only this process's record under its own mutex and never the chip, so no
            // device lock or bus access is involved.
            auto s = state(r);
            py::dict out;
            std::lock_guard<std::mutex> lock(s->mutex);
            for (const auto& [c, o] : s->outputs) {
              if (o.frequency == 0) continue;
              py::dict d;
              d["frequency"] = o.frequency;
              d["duty"] = o.duty;
              d["delay"] = o.delay;
              d["running"] = o.running;
              out[py::int_(c)] = d;
            }
            return Typed<hw::AnyDict>(out);
          },
          "What this process last set on each output ({output: {'frequency' (Hz), 'duty', "
          "'delay' (s), 'running'}}); the generator's registers can't be read back.")
      .def("__repr__", [state](const R& r) {
        // The generator is described under the device lock, and the record is read afterwards
        // under its own mutex; here the two locks are never held together.
        std::string text = withDevice<PWMModule>(r, [](PWMModule& p) {
          return fmt::format("<tdc.PulseGenerator #{}: {} outputs, clock {}", p.index,
                             p.channelCount(), hzText(p.clockFrequency()));
        });
        auto s = state(r);
        std::lock_guard<std::mutex> lock(s->mutex);
        std::string running;
        for (const auto& [c, o] : s->outputs) {
          if (!o.running) continue;
          running += fmt::format("{}{}: {} duty {:.4g}", running.empty() ? "" : ", ", c,
                                 hzText(o.frequency), o.duty);
        }
        return text + (running.empty() ? "; none running" : "; running " + running) + ">";
      });
}

// --- DACs

std::string dacModel(DACModule& dac) {
  // The AD56xx driver supplies its model name. For any other DAC, name() is cut at its first
  // space, so a name "X Y" gives "X".
  if (auto* ad = dynamic_cast<IIC_AD56xx*>(&dac)) return ad->model().name;
  std::string name = dac.name();
  const auto space = name.find(' ');
  return space == std::string::npos ? name : name.substr(0, space);
}

// An I2C device reports its bus address, and an SPI device its address field, used as the slave
// number. Any other DAC gives an empty bus text, which __repr__ prints as an SPI slave.
std::pair<std::string, unsigned int> dacBus(DACModule& dac) {
  if (auto* d = dynamic_cast<IIC2AXI::IICDevice*>(&dac)) return {"i2c", d->busAddress()};
  if (dynamic_cast<SPIModule::SPIDevice*>(&dac)) return {"spi", dac.address};
  return {"", dac.address};
}

// The count given to channelArgs is capped at 256 because outputs are passed on as uint8_t. The
// checked uint32 values are then narrowed to that type.
std::vector<std::uint8_t> dacOutputs(DACModule& dac, py::handle outputs) {
  const std::uint32_t n = dac.getNumberOfChannels();
  const auto list =
      channelArgs(outputs, "outputs", std::min<std::uint32_t>(n, 256), [n](long long c) {
        return fmt::format("output {} does not exist; the DAC has outputs 0-{}", c,
                           n == 0 ? 0 : n - 1);
      });
  return std::vector<std::uint8_t>(list.begin(), list.end());
}

void bindDacs(py::module_& m) {
  using R = Ref<DACModule>;
  py::class_<R, ModuleRef>(
      m, "DAC",
      "A DAC chip behind a bus bridge: per-output voltages and power state. Outputs that feed "
      "the input thresholds are also set by tdc.Threshold.")
      .def_property_readonly(
          "model", [](const R& r) { return withDevice<DACModule>(r, dacModel); },
          "The chip, e.g. 'AD5675R', 'LTC2688', 'AD5721'.")
      .def_property_readonly(
          "bus",
          [](const R& r) {
            return withDevice<DACModule>(r, [](auto& d) { return dacBus(d).first; });
          },
          "'i2c' or 'spi'.")
      .def_property_readonly(
          "bus_address",
          [](const R& r) {
            return withDevice<DACModule>(r, [](auto& d) { return dacBus(d).second; });
          },
          "The chip's I2C address or SPI slave number.")
      .def_property_readonly(
          "output_count",
          [](const R& r) {
            return withDevice<DACModule>(r, [](auto& d) { return d.getNumberOfChannels(); });
          },
          "Number of outputs.")
      .def_property_readonly(
          "bits",
          [](const R& r) {
            return withDevice<DACModule>(r, [](auto& d) { return d.getRange().bits; });
          },
          "Resolution of the output code, bits.")
      .def_property_readonly(
          "range",
          [](const R& r) {
            return withDevice<DACModule>(r, [](auto& d) {
              const auto range = d.getRange();
              return std::make_pair(range.min, range.max);
            });
          },
          "(min, max) output voltage, volts: code 0 gives min, full scale would give max (the "
          "highest code gives max - lsb).")
      .def_property_readonly(
          "lsb",
          [](const R& r) {
            return withDevice<DACModule>(r, [](auto& d) {
              const auto range = d.getRange();
              // lsb = (max - min) / 2^bits, so a 0-5 V range at 16 bits gives 5 / 65536 ≈ 76.3 µV
              // per code.
              return (range.max - range.min) / std::ldexp(1.0, static_cast<int>(range.bits));
            });
          },
          "One code step, volts.")
      .def(
          "voltage",
          [](const R& r, long long output) {
            // The output goes through dacOutputs for the same range check and message as the list
            // forms; the list then holds exactly one entry.
            return withDevice<DACModule>(r, [&](DACModule& d) {
              std::vector<std::uint8_t> list;
              {
                py::gil_scoped_acquire gil;
                list = dacOutputs(d, py::int_(output));
              }
              const auto [ec, v] = d.getVoltage(list[0]);
              check(ec, fmt::format("can't read output {}", list[0]));
              return v;
            });
          },
          py::arg("output"),
          "The output's voltage, volts: that of the code last written (the chips can't be "
          "read back).")
      .def(
          "voltages",
          [](const R& r) {
            return Typed<hw::Floats>(py::cast(withDevice<DACModule>(r, [](DACModule& d) {
              std::vector<double> out;
              // Stops at 256 outputs, as dacOutputs does.
              for (std::uint32_t c = 0; c < d.getNumberOfChannels() && c < 256; ++c) {
                const auto [ec, v] = d.getVoltage(static_cast<std::uint8_t>(c));
                check(ec, fmt::format("can't read output {}", c));
                out.push_back(v);
              }
              return out;
            })));
          },
          "Every output's voltage, volts, in output order.")
      .def(
          "set_voltage",
          [](const R& r, Typed<hw::Channels> outputs, double volts,
             bool clamp) -> Typed<hw::VoltsResult> {
            // Order of steps: the outputs are parsed with the GIL, the voltage is checked and
            // perhaps clamped, and the code is computed to find the voltage the chip will really
            // give. Then come the write and a read-back; nothing is written if a check raises.
            std::vector<std::string> notes;
            double used = volts;
            std::vector<std::uint8_t> list;
            withDevice<DACModule>(r, [&](DACModule& d) {
              {
                py::gil_scoped_acquire gil;
                list = dacOutputs(d, outputs);
              }
              // NaN and infinity are refused before the range test, which NaN would pass because
              // every comparison with it is false.
              if (!std::isfinite(volts)) {
                throw py::value_error(fmt::format("{} V is not a voltage", volts));
              }
              const auto range = d.getRange();
              if (volts < range.min || volts > range.max) {
                const std::string what =
                    fmt::format("{:.6g} V is outside the range of the {} ({:.6g} V .. {:.6g} V)",
                                volts, dacModel(d), range.min, range.max);
                if (!clamp) throw py::value_error(what + "; clamp=True sets the nearest end");
                // Example: with a 0-5 V range, 6 V and clamp=True sets 5 V and adds a note naming
                // the range.
                used = std::clamp(volts, range.min, range.max);
                notes.push_back(fmt::format("{}: set to {:.6g} V", what, used));
              }
              // The code and its back-converted voltage are only compared to decide on a note. A
              // request that falls between codes is reported with the voltage of its code.
              const std::uint32_t code = d.voltageToCode(used);
              const double exact = d.codeToVoltage(code);
              if (differs(exact, used)) {
                notes.push_back(fmt::format("{:.6g} V set as {:.6g} V (code {} of {} bits)", used,
                                            exact, code, range.bits));
              }
              // The exact voltage of the code: converted back, it gives that code again.
              check(list.size() == 1 ? d.setVoltage(list[0], used) : d.setVoltage(list, used),
                    fmt::format("can't set output{} {}", list.size() == 1 ? "" : "s",
                                join(std::vector<std::uint32_t>(list.begin(), list.end()))));
              // Only the first output is read back. Every listed output was set to the same
              // voltage, so the dict repeats that one value.
              const auto [ec, now] = d.getVoltage(list[0]);
              check(ec, "can't read the voltage set");
              used = now;
              return 0;
            });
            warnNotes(notes);
            // The result follows the form of the argument: an int gives a float, while a list or
            // other sequence gives a dict keyed by output.
            if (!isListArg(outputs.obj)) return py::object(py::float_(used));
            py::dict out;
            for (auto c : list) out[py::int_(c)] = used;
            return py::object(out);
          },
          py::arg("outputs"), py::arg("volts"), py::arg("clamp") = false,
          R"(Sets an output (or a list of outputs) to `volts` and returns the voltage set (a
{output: volts} dict for a list). The chip takes whole codes (truncated toward the range
minimum): a request it can't meet exactly warns tdc.RoundingWarning with the voltage used. A
voltage outside `range` raises ValueError naming the range; with clamp=True it is set to the
nearest end instead, with a tdc.RoundingWarning.)")
      .def(
          "powered",
          [](const R& r, long long output) {
            // Only NORMAL counts as powered; every other status reads as False.
            return withDevice<DACModule>(r, [&](DACModule& d) {
              std::vector<std::uint8_t> list;
              {
                py::gil_scoped_acquire gil;
                list = dacOutputs(d, py::int_(output));
              }
              const auto [ec, status] = d.getChannelStatus(list[0]);
              check(ec, fmt::format("can't read the state of output {}", list[0]));
              return status == DACModule::NORMAL;
            });
          },
          py::arg("output"), "True while the output is driven (not powered down).")
      .def(
          "set_powered",
          [](const R& r, Typed<hw::Channels> outputs, bool on) {
            withDevice<DACModule>(r, [&](DACModule& d) {
              std::vector<std::uint8_t> list;
              {
                py::gil_scoped_acquire gil;
                list = dacOutputs(d, outputs);
              }
              const auto status = on ? DACModule::NORMAL : DACModule::POWER_DOWN;
              // One output goes through the single-output call. A list goes through the list form,
              // with DACModule::UNCHANGED as its third argument.
              check(list.size() == 1 ? d.setChannelStatus(list[0], status)
                                     : d.setChannelStatus(list, status, DACModule::UNCHANGED),
                    fmt::format("can't power output(s) {} {}",
                                join(std::vector<std::uint32_t>(list.begin(), list.end())),
                                on ? "up" : "down"));
              return 0;
            });
          },
          py::arg("outputs"), py::arg("on"),
          "Drives outputs (on=True) or powers them down. tdc.Error for a chip without power-down "
          "(AD5721).")
      .def("__repr__", [](const R& r) {
        return withDevice<DACModule>(r, [](DACModule& d) {
          const auto [bus, where] = dacBus(d);
          const auto range = d.getRange();
          const std::uint32_t n = d.getNumberOfChannels();
          // For I2C the bus address is printed in hex; for SPI the slave number is printed in
          // decimal.
          return fmt::format("<tdc.DAC {} on {} {}: {} output{}, {} bits, {:g} V .. {:g} V>",
                             dacModel(d), bus == "i2c" ? "I2C" : "SPI slave",
                             bus == "i2c" ? fmt::format("0x{:02x}", where) : std::to_string(where),
                             n, n == 1 ? "" : "s", range.bits, range.min, range.max);
        });
      });
}

// --- power controller

constexpr const char* kRailNames[] = {"A", "B", "C", "D", "LDO"};

// Names are matched exactly, and case matters, against kRailNames, whose index is the regulator
// number. Anything that is not a string goes through integerArg, bounded to 0..REGULATORS - 1.
IIC_IRPS5401::Regulator railArg(py::handle rail) {
  if (py::isinstance<py::str>(rail)) {
    const std::string name = rail.cast<std::string>();
    for (unsigned r = 0; r < IIC_IRPS5401::REGULATORS; ++r) {
      if (name == kRailNames[r]) return static_cast<IIC_IRPS5401::Regulator>(r);
    }
    throw py::value_error("rail '" + name + "' is not A, B, C, D or LDO (or 0-4)");
  }
  return static_cast<IIC_IRPS5401::Regulator>(
      integerArg(rail, "rail", 0, IIC_IRPS5401::REGULATORS - 1));
}

// A plain copy of one rail's figures. The chip can then be read without the GIL and the Python
// dict built afterwards.
struct RailReading {
  IIC_IRPS5401::Regulator rail{};
  IIC_IRPS5401::Readings values{};
  double temperature = 0;
  std::vector<IIC_IRPS5401::Fault> faults;
};

// Call without the GIL.
RailReading readRail(IIC_IRPS5401& p, IIC_IRPS5401::Regulator r) {
  RailReading out;
  out.rail = r;
  out.values = p.getReadings(r);
  out.temperature = p.getTemperature(r);
  out.faults = p.getStatus(r);
  return out;
}

py::dict railDict(const RailReading& reading) {
  const auto& v = reading.values;
  py::dict d;
  d["rail"] = static_cast<int>(reading.rail);
  // kRailNames is indexed by the regulator value, so its order must follow Regulator.
  d["name"] = kRailNames[reading.rail];
  d["input_voltage_v"] = v.inputVoltage;
  d["input_current_a"] = v.inputCurrent;
  d["input_power_w"] = v.inputPower;
  d["output_voltage_v"] = v.outputVoltage;
  d["output_current_a"] = v.outputCurrent;
  d["output_power_w"] = v.outputPower;
  d["temperature_c"] = reading.temperature;
  py::list list;
  // NO_FAULT entries are dropped, so a rail without faults gives an empty list.
  // Fault_description.at raises out_of_range for a code the table lacks.
  for (const auto f : reading.faults) {
    if (f != IIC_IRPS5401::NO_FAULT) list.append(IIC_IRPS5401::Fault_description.at(f));
  }
  d["faults"] = list;
  return d;
}

void bindPowerController(py::module_& m) {
  using R = Ref<IIC_IRPS5401>;
  py::class_<R, ModuleRef>(m, "PowerController",
                           "The power-management controller (IRPS5401): four switching rails "
                           "(A-D) and a linear one (LDO).")
      .def_property_readonly(
          "bus_address",
          [](const R& r) {
            return withDevice<IIC_IRPS5401>(r, [](auto& p) { return p.busAddress(); });
          },
          "The chip's I2C address.")
      .def(
          "read",
          [](const R& r, Typed<hw::Rail> rail) -> Typed<hw::RailReadings> {
            std::optional<IIC_IRPS5401::Regulator> one;
            // The rail is parsed before withDevice, while the GIL is still held, so a bad rail
            // raises before the chip is touched.
            if (!rail.is_none()) one = railArg(rail);
            const auto readings = withDevice<IIC_IRPS5401>(r, [&](IIC_IRPS5401& p) {
              std::vector<RailReading> out;
              // All requested rails are read under one hold of the device lock. The controller's
              // page selections are therefore not interleaved with another thread's reads.
              for (unsigned k = 0; k < IIC_IRPS5401::REGULATORS; ++k) {
                const auto reg = static_cast<IIC_IRPS5401::Regulator>(k);
                if (!one || *one == reg) out.push_back(readRail(p, reg));
              }
              return out;
            });
            // With one rail requested, the vector holds exactly that rail's reading.
            if (one) return py::object(railDict(readings.front()));
            py::list out;
            for (const auto& reading : readings) out.append(railDict(reading));
            return py::object(out);
          },
          py::arg("rail") = py::none(),
          R"(Reads a rail (0-4 or 'A', 'B', 'C', 'D', 'LDO'), or every rail (rail=None, a list):
a dict of rail, name, input_voltage_v, input_current_a (NaN for the LDO, which can't measure
it), input_power_w, output_voltage_v, output_current_a, output_power_w (volts, amperes,
watts), temperature_c (degrees Celsius) and faults (the controller's fault and warning texts;
empty when there is none).)")
      .def("__repr__", [](const R& r) {
        return withDevice<IIC_IRPS5401>(r, [](IIC_IRPS5401& p) {
          return fmt::format("<tdc.PowerController #{} IRPS5401 at I2C 0x{:02x}>", p.index,
                             p.busAddress());
        });
      });
}

// --- oscillators

const char* chipOf(OscillatorModule& o) {
  // Known chips are recognised by their driver type; any other chip is shown by its module name.
  if (dynamic_cast<IIC_LMK61E2*>(&o)) return "LMK61E2";
  if (dynamic_cast<IIC_SI5338*>(&o)) return "SI5338";
  return o.name();
}

IIC_SI5338* si5338Of(OscillatorModule& o) {
  return dynamic_cast<IIC_SI5338*>(&o);
}

void bindOscillators(py::module_& m) {
  using R = Ref<OscillatorModule>;
  py::class_<R, ModuleRef>(m, "Oscillator",
                           "A programmable clock chip: an LMK61E2 (set by frequency) or an "
                           "SI5338 (set by a register file).")
      .def_property_readonly(
          "chip",
          [](const R& r) {
            return withDevice<OscillatorModule>(r, [](auto& o) { return std::string(chipOf(o)); });
          },
          "'LMK61E2' or 'SI5338'.")
      .def_property_readonly(
          "bus_address",
          [](const R& r) {
            // A chip that is not an I2C bridge device falls back to its address field.
            return withDevice<OscillatorModule>(r, [](OscillatorModule& o) -> unsigned int {
              if (auto* d = dynamic_cast<IIC2AXI::IICDevice*>(&o)) return d->busAddress();
              return o.address;
            });
          },
          "The chip's I2C address.")
      .def_property_readonly(
          "range",
          [](const R& r) {
            return withDevice<OscillatorModule>(r, [](auto& o) { return o.range(); });
          },
          "(min, max) output frequency, hertz.")
      .def_property_readonly(
          "frequency",
          [](const R& r) {
            return withDevice<OscillatorModule>(r, [](OscillatorModule& o) {
              // An SI5338 is refused, because its frequency comes from a register file;
              // getFrequency is never asked.
              if (si5338Of(o)) {
                throw std::logic_error(
                    "the SI5338's frequency is set by its register file (load_register_file())");
              }
              return o.getFrequency();
            });
          },
          "The output frequency the chip is programmed for, hertz. tdc.StateError for an SI5338.")
      .def(
          "set_frequency",
          [](const R& r, double hertz) {
            // The frequency is checked against the chip's own range before setFrequency. The
            // frequency reached is compared, and a warning given, only after the device lock is
            // released and the GIL is back.
            double reached = 0;
            withDevice<OscillatorModule>(r, [&](OscillatorModule& o) {
              if (si5338Of(o)) {
                throw std::logic_error(
                    "the SI5338 is configured from a register file: use load_register_file()");
              }
              if (!o.inRange(hertz)) {
                const auto [low, high] = o.range();
                throw py::value_error(fmt::format("{} Hz is outside the range of the {} ({} - {})",
                                                  hertz, chipOf(o), hzText(low), hzText(high)));
              }
              reached = o.setFrequency(hertz);
              return 0;
            });
            if (differs(reached, hertz)) {
              warnRounding(fmt::format("frequency {} set to {}", hzText(hertz), hzText(reached)));
            }
            return reached;
          },
          py::arg("hertz"),
          "Programs the output as close to `hertz` as the chip's dividers allow and returns the "
          "frequency reached, hertz (a tdc.RoundingWarning says it when it differs). A frequency "
          "outside `range` raises ValueError naming the range; an SI5338 raises tdc.StateError.")
      .def(
          "status",
          [](const R& r) {
            const auto flags = withDevice<OscillatorModule>(r, [](OscillatorModule& o) {
              std::vector<std::pair<const char*, bool>> out;
              if (auto* si = si5338Of(o)) {
                // A single status-register read: 'locked' is true when the loss-of-lock bit is
                // clear, and each other flag is true when its bit is set. An LMK61E2 is read
                // through two registers. Any other chip gives an empty dict.
                const std::uint8_t s = si->readRegister(IIC_SI5338::REG_STATUS);
                out = {{"locked", (s & IIC_SI5338::PLL_LOL) == 0},
                       {"input_lost", (s & IIC_SI5338::LOS_CLKIN) != 0},
                       {"feedback_lost", (s & IIC_SI5338::LOS_FDBK) != 0},
                       {"calibrating", (s & IIC_SI5338::SYS_CAL) != 0}};
              } else if (auto* lmk = dynamic_cast<IIC_LMK61E2*>(&o)) {
                out = {{"locked", lmk->readRegister(IIC_LMK61E2::LOL) == 0},
                       {"calibrating", lmk->readRegister(IIC_LMK61E2::CAL) != 0}};
              }
              return out;
            });
            py::dict d;
            for (const auto& [k, v] : flags) d[k] = v;
            return Typed<hw::Status>(d);
          },
          "The chip's status flags: 'locked' (the PLL is locked) and 'calibrating'; an SI5338 "
          "also 'input_lost' and 'feedback_lost' (loss of signal at its inputs).")
      .def(
          "store",
          [](const R& r, bool confirm) {
            return withDevice<OscillatorModule>(r, [&](OscillatorModule& o) {
              // The chip type is checked before confirm, so a call on another chip raises the same
              // error with or without confirm=True.
              auto* lmk = dynamic_cast<IIC_LMK61E2*>(&o);
              if (lmk == nullptr) {
                throw std::logic_error("only an LMK61E2 has an EEPROM to store its settings in");
              }
              // The clock the instrument starts with: a wrong one stored can keep it from
              // working after the next power-up.
              if (!confirm) {
                throw py::value_error(fmt::format(
                    "storing the LMK61E2's settings ({}) in its EEPROM makes the instrument start "
                    "with this clock at every power-up: pass confirm=True",
                    hzText(lmk->getFrequency())));
              }
              // Returns write2EEPROM's result, which the docstring describes as the EEPROM's
              // program count.
              return lmk->write2EEPROM();
            });
          },
          py::kw_only(), py::arg("confirm") = false,
          "LMK61E2: stores the settings in the chip's EEPROM, so that it starts with them at "
          "every power-up, and returns the EEPROM's program count. Needs confirm=True (without "
          "it ValueError says what would be stored and nothing is written).")
      .def(
          "load_register_file",
          [](const R& r, const std::string& path, bool hexadecimal) {
            // The whole file is read into memory first, with the GIL held and no device lock, so a
            // file error raises before the instrument is used.
            std::ifstream file(path, std::ios::binary);
            if (!file) throw py::value_error(path + ": can't open the file");
            std::stringstream text;
            text << file.rdbuf();
            // A failure to open or read the file raises ValueError naming the path.
            if (file.bad()) throw py::value_error(path + ": read error");
            // The whole file is checked before the chip is touched.
            std::size_t count = 0;
            try {
              // A copy of the text is parsed, so `text` itself, whose read position is still at
              // its start, reaches loadFromCSV unread.
              std::istringstream again(text.str());
              count = si5338::parseRegisterFile(again, hexadecimal).size();
            } catch (const si5338::RegisterFileError& e) {
              // A parse error becomes a ValueError prefixed with the path; the chip has not been
              // touched yet.
              throw py::value_error(path + ": " + e.what());
            }
            // An empty file, or one with no register line, is refused rather than loaded as a
            // no-op.
            if (count == 0) throw py::value_error(path + ": no register line (address,value,mask)");
            withDevice<OscillatorModule>(r, [&](OscillatorModule& o) {
              auto* si = si5338Of(o);
              if (si == nullptr) throw std::logic_error("only an SI5338 takes a register file");
              // The chip type is known only inside the lock, so a chip that is not an SI5338 is
              // refused after the file check.
              si->loadFromCSV(text, hexadecimal);
              return 0;
            });
            return count;
          },
          py::arg("path"), py::arg("hexadecimal"),
          "SI5338: loads a register file (lines 'address,value,mask'; hexadecimal=True reads "
          "numbers without 0x as hexadecimal, False as decimal), waits for the PLL to lock and "
          "enables the outputs. Returns the number of registers. A file with a bad line raises "
          "ValueError naming it and changes nothing.")
      .def("__repr__", [](const R& r) {
        return withDevice<OscillatorModule>(r, [](OscillatorModule& o) {
          const auto [low, high] = o.range();
          // An SI5338 is shown without a frequency, since it has none to report. The low seven
          // bits of the address field are printed as the I2C address.
          std::string freq = "set by register file";
          if (!si5338Of(o)) freq = hzText(o.getFrequency());
          return fmt::format("<tdc.Oscillator {} at I2C 0x{:02x}: {} (range {} - {})>", chipOf(o),
                             o.address & 0x7F, freq, hzText(low), hzText(high));
        });
      });
}

// --- EEPROM

void checkMemoryRange(const IICMemory& mem, long long address, long long length) {
  // The end is computed in long long, so it does not wrap as a uint32 would. Example: in a
  // 256-byte memory, address 250 with length 10 ends at 260 > 256 and is refused, with the message
  // naming addresses 0x0-0xff. Length 0 at address 256 is accepted.
  if (address < 0 || length < 0 || address + length > static_cast<long long>(mem.size())) {
    throw py::value_error(
        fmt::format("{} byte{} at 0x{:x} {} outside the memory ({} bytes: addresses 0x0-0x{:x})",
                    length, length == 1 ? "" : "s", address, length == 1 ? "is" : "are", mem.size(),
                    mem.size() == 0 ? 0 : mem.size() - 1));
  }
}

void bindEeprom(py::module_& m) {
  using R = Ref<IICMemory>;
  py::class_<R, ModuleRef>(m, "EEPROM", "A non-volatile memory on the I2C bus.")
      .def_property_readonly(
          "size",
          [](const R& r) { return withDevice<IICMemory>(r, [](auto& e) { return e.size(); }); },
          "Size, bytes.")
      .def_property_readonly(
          "page_size",
          [](const R& r) { return withDevice<IICMemory>(r, [](auto& e) { return e.pageSize(); }); },
          "Bytes written in one write cycle.")
      .def_property_readonly(
          "memory_id",
          [](const R& r) { return withDevice<IICMemory>(r, [](auto& e) { return e.memoryID(); }); },
          "The memory's identifier from the firmware.")
      .def_property_readonly(
          "write_cycle_time",
          [](const R& r) {
            return withDevice<IICMemory>(r, [](auto& e) {
              // writeCycleTime is converted to seconds through a double duration, so 5 ms gives
              // 0.005.
              return std::chrono::duration<double>(e.writeCycleTime()).count();
            });
          },
          "Time the chip takes to store one page, seconds.")
      .def(
          "read",
          [](const R& r, long long address, long long length) {
            IICMemory::bytes_t bytes;
            withDevice<IICMemory>(r, [&](IICMemory& e) {
              // The range is checked inside the lock, against the size the chip reports.
              checkMemoryRange(e, address, length);
              auto [ec, data] =
                  e.read(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(length));
              check(ec, fmt::format("can't read {} bytes at 0x{:x}", length, address));
              bytes = std::move(data);
              return 0;
            });
            // The bytes object is made after withDevice returns, when the GIL is held again.
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          },
          py::arg("address"), py::arg("length"),
          "Reads `length` bytes from `address` on. A range outside the memory raises ValueError "
          "naming its size.")
      .def(
          "write",
          [](const R& r, long long address, const py::bytes& data, bool verify) {
            const std::string text = data;
            // The data is copied into a shared buffer because the library's write takes a
            // shared_ptr to it.
            auto bytes = std::make_shared<const IICMemory::bytes_t>(text.begin(), text.end());
            withDevice<IICMemory>(r, [&](IICMemory& e) {
              checkMemoryRange(e, address, static_cast<long long>(bytes->size()));
              // Empty data is still range-checked, but then nothing is written or read back.
              if (bytes->empty()) return 0;
              const auto at = static_cast<std::uint32_t>(address);
              check(e.write(at, bytes),
                    fmt::format("can't write {} bytes at 0x{:x}", bytes->size(), address));
              if (verify) {
                // The whole range just written is read back and compared byte for byte. A
                // difference raises std::runtime_error naming the start address.
                auto [ec, back] = e.read(at, static_cast<std::uint32_t>(bytes->size()));
                check(ec, "can't read the bytes back");
                if (back != *bytes) {
                  throw std::runtime_error(
                      fmt::format("the memory reads back different bytes at 0x{:x}", address));
                }
              }
              return 0;
            });
          },
          py::arg("address"), py::arg("data"), py::arg("verify") = true,
          "Writes `data` (bytes) from `address` on, page by page, and reads it back "
          "(verify=True; tdc.Error when it differs). A range outside the memory raises "
          "ValueError naming its size; nothing is written then.")
      .def("__repr__", [](const R& r) {
        return withDevice<IICMemory>(r, [](IICMemory& e) {
          return fmt::format("<tdc.EEPROM #{}: {} bytes, {}-byte pages, id 0x{:08x}>", e.index,
                             e.size(), e.pageSize(), e.memoryID());
        });
      });
}

// --- firmware

// A bitstream file as a dict: what the tool's `firmware inspect` shows.
py::dict inspectedDict(const tdc::FirmwareImage& f) {
  // Without a readable header, the design fields are None, design_info is an empty dict and reason
  // says why. With a header, reason is None.
  py::dict d;
  d["file"] = f.path;
  d["size"] = f.size;
  d["format"] = f.format();
  if (f.check.header) {
    const auto& h = *f.check.header;
    d["design"] = f.design();
    d["design_info"] = h.designInfo;
    d["part"] = h.partName;
    // build_time comes from the image as text.
    d["build_time"] = f.buildTime();
    d["reason"] = py::none();
  } else {
    d["design"] = py::none();
    d["design_info"] = py::dict();
    d["part"] = py::none();
    d["build_time"] = py::none();
    d["reason"] = f.check.reason;
  }
  d["data_offset"] = f.offset;
  d["data_length"] = f.length;
  return d;
}

// Both ends are printed as 8 hex digits; the second is one past the last address.
std::string rangeText(std::uint64_t first, std::uint64_t end) {
  return fmt::format("0x{:08x}-0x{:08x}", first, end);
}

// The order of steps is fixed. Every check that needs no instrument runs first: the callback
// refusal, the format, progress and the file itself. Only then is the GIL released, the updater
// marked in use and its device locked for the whole write. Outcomes are sorted out once the GIL is
// held again.
py::dict writeFirmware(const Ref<BitstreamUpdaterModule>& r, const std::string& path,
                       const std::string& formatText, bool confirm,
                       std::optional<long long> addressArg, bool unprotect, bool verify,
                       const Typed<hw::Progress>& progress) {
  refuseInCallback("write firmware");
  using U = BitstreamUpdaterModule;
  U::fileFormat format = U::AUTO;
  if (formatText == "bin") {
    format = U::BIN;
  } else if (formatText == "bit") {
    format = U::BIT;
  } else if (formatText != "auto") {
    throw py::value_error("format '" + formatText + "' is not auto, bin or bit");
  }
  // progress must be None or a callable. It is checked now rather than at the first progress call,
  // in the middle of the write.
  if (!progress.is_none() && !PyCallable_Check(progress.obj.ptr())) {
    throw py::type_error("progress: expected a callable, got " + typeName(progress));
  }
  const tdc::FirmwareWording wording;  // the library's defaults are Python's option names
  // The file is checked here, before the updater is touched.
  const tdc::FirmwareImage image = tdc::checkFirmwareFile(path, format, wording);

  tdc::FirmwareWriteOptions options;
  // Without an address, the library's default applies; the docstring gives it as image_start.
  if (addressArg) options.address = *addressArg;
  options.unprotect = unprotect;
  options.verify = verify;
  options.wording = wording;
  // The library asks through this callback before writing. Without confirm=True it raises
  // ValueError carrying the library's description of the request, and the write does not start.
  options.confirm = [&](const tdc::FirmwareQuestion& q) {
    if (!confirm) throw py::value_error(q.request + ": pass confirm=True");
  };
  // Progress on this thread; Ctrl-C or an exception of the callback stops the write.
  std::optional<py::error_already_set> stop;
  // Called by the library during the write, on this thread and with the GIL released, so it takes
  // the GIL back for each call. Returning false asks the write to stop. The Python error is kept
  // in `stop` and raised after the library returns.
  options.progress = [&](std::uint64_t done, std::uint64_t total) {
    py::gil_scoped_acquire gil;
    // PyErr_CheckSignals runs pending signal handlers; on Ctrl-C it leaves KeyboardInterrupt set.
    if (PyErr_CheckSignals() != 0) {
      // With no argument, emplace() makes an error_already_set that captures the pending Python
      // error.
      stop.emplace();
      return false;
    }
    if (!progress.is_none()) {
      try {
        progress.obj(py::int_(done), py::int_(total));
      } catch (py::error_already_set& e) {
        stop.emplace(std::move(e));
        return false;
      }
    }
    return true;
  };

  // From here the write runs without the GIL; only the progress callback takes it back.
  NoGil nogil;
  Use<U> use(r);
  const auto device = r.session->extra<Device>(r.module);
  std::lock_guard<std::mutex> guard(device->lock);
  // The last TDC master module in the list, if there is one, is handed to the library; without
  // one, options.master keeps its default.
  for (const auto& m : r.session->backend->getModules()) {
    if (auto* master = dynamic_cast<const TDCMasterModule*>(m.get())) options.master = master;
  }
  const tdc::FirmwareWriteResult result = tdc::writeFirmware(*use, image, options);
  // An empty failure text is treated as success below.
  const std::string failure = tdc::firmwareFailure(result, wording);
  py::gil_scoped_acquire gil;
  // A stop takes precedence over every other outcome. The caller's exception, or
  // KeyboardInterrupt, is raised rather than the library's failure text.
  if (stop) {
    if (!result.restoreError.empty()) {
      // Worse than the stop itself: say it, with the stop as its cause.
      py::raise_from(*stop, exceptions().error.ptr(), failure.c_str());
      // raise_from has set the stop as the __cause__ of a new tdc error carrying the failure text;
      // this throw carries that new error out.
      throw py::error_already_set();
    }
    // The caller's own exception, with a note of what the flash holds now (Python 3.11+).
    const py::object exception = stop->value();
    // add_note exists on exceptions from Python 3.11 on. On older versions the exception is raised
    // without the note.
    if (!failure.empty() && py::hasattr(exception, "add_note")) {
      exception.attr("add_note")("tdc: " + failure);
    }
    throw std::move(*stop);
  }
  // This is checked before the general failure, so a lost connection keeps its own error type.
  if (result.disconnected) {
    // tdc.DisconnectedError, with what the flash holds now.
    throw code_error(failure, std::make_error_code(std::errc::not_connected));
  }
  if (!failure.empty()) throw std::runtime_error(failure);
  py::dict out = inspectedDict(image);
  // format is replaced by 'bit' or 'raw', so a file that inspects as 'damaged' and is written with
  // format='bin' reports 'raw'.
  out["format"] = image.check.header ? "bit" : "raw";
  out["address"] = result.address;
  // bytes is the length of the configuration data, not the file size.
  out["bytes"] = image.length;
  out["seconds"] = result.seconds;
  // verified is None when the write was not verified.
  out["verified"] =
      result.verified ? py::object(py::bool_(*result.verified)) : py::object(py::none());
  out["protection_lifted"] = result.protectionLifted;
  return out;
}

// Only a version-4 updater gives access to the flash; any other raises std::logic_error.
BitstreamUpdaterModule_v4& flashOf(BitstreamUpdaterModule& u) {
  auto* v4 = dynamic_cast<BitstreamUpdaterModule_v4*>(&u);
  if (v4 == nullptr) {
    throw std::logic_error("the instrument's updater (version 3) gives no access to its flash");
  }
  return *v4;
}

void bindFirmware(py::module_& m) {
  using R = Ref<BitstreamUpdaterModule>;
  m.def(
      "inspect_firmware",
      [](const std::string& path) {
        // Works on the file alone; no session or lock is involved.
        return Typed<hw::AnyDict>(inspectedDict(tdc::inspectFirmware(path)));
      },
      py::arg("path"),
      R"(What a bitstream file holds, as `tdc firmware inspect` shows it: a dict of file, size
(bytes), format ('bit', 'raw' or 'damaged': starts like a bitfile but its header can't be
read), design (the design name), design_info (the header's key=value pairs), part,
build_time (local time, text), reason (why it is not read as a bitfile, else None),
data_offset and data_length (bytes of configuration data). Touches no instrument.)");

  py::class_<R, ModuleRef>(m, "FirmwareUpdater",
                           "The firmware updater: writes bitstream files into the configuration "
                           "flash the FPGA loads at power-up.")
      .def_property_readonly(
          "flash_size",
          [](const R& r) {
            return withDevice<BitstreamUpdaterModule>(
                r, [](auto& u) -> std::optional<std::uint32_t> {
                  if (auto* v4 = dynamic_cast<BitstreamUpdaterModule_v4*>(&u))
                    return v4->memorySize();
                  return std::nullopt;
                });
          },
          "Size of the configuration flash, bytes (None for a version 3 updater, which does "
          "not say).")
      .def_property_readonly(
          "image_start",
          [](const R& r) {
            return withDevice<BitstreamUpdaterModule>(
                r, [](auto& u) -> std::optional<std::uint32_t> {
                  if (auto* v4 = dynamic_cast<BitstreamUpdaterModule_v4*>(&u))
                    return v4->imageStart();
                  return std::nullopt;
                });
          },
          "Flash address where write() puts an image by default (None for version 3).")
      .def_property_readonly(
          "erase_unit",
          [](const R& r) {
            return withDevice<BitstreamUpdaterModule>(
                r, [](auto& u) -> std::optional<std::uint32_t> {
                  if (auto* v4 = dynamic_cast<BitstreamUpdaterModule_v4*>(&u)) {
                    // Uses the sector size when it is nonzero, otherwise the block size.
                    return v4->getSectorSize() != 0 ? v4->getSectorSize() : v4->getBlockSize();
                  }
                  return std::nullopt;
                });
          },
          "Smallest flash erase unit, bytes (None for version 3).")
      .def_property_readonly(
          "protected_region",
          [](const R& r) {
            // flashOf raises for a version 3 updater. protectedRegionOrNone gives (0, 0) when
            // nothing is protected.
            return withDevice<BitstreamUpdaterModule>(
                r, [](auto& u) { return flashOf(u).protectedRegionOrNone(); });
          },
          "(first, end) of the flash addresses the chip protects (first <= a < end); (0, 0) "
          "when none is (or the chip's scheme is unknown). tdc.StateError for version 3.")
      .def(
          "read",
          [](const R& r, long long address, long long length) {
            const auto bytes = withDevice<BitstreamUpdaterModule>(r, [&](auto& u) {
              auto& v4 = flashOf(u);
              // The range is checked in long long before the casts. The message clamps negative
              // ends to 0, so address -16 with length 8 is shown as 0x00000000-0x00000000.
              if (address < 0 || length < 0 || address + length > v4.memorySize()) {
                throw py::value_error(fmt::format(
                    "{} is outside the flash ({} bytes)",
                    rangeText(static_cast<std::uint64_t>(std::max(0LL, address)),
                              static_cast<std::uint64_t>(std::max(0LL, address + length))),
                    v4.memorySize()));
              }
              return v4.read(static_cast<std::uint32_t>(address),
                             static_cast<std::uint64_t>(length));
            });
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          },
          py::arg("address"), py::arg("length"),
          "Reads `length` flash bytes from `address` on (version 4). A range outside the flash "
          "raises ValueError naming its size.")
      .def(
          "write",
          [](const R& r, const std::string& path, const std::string& format, bool confirm,
             std::optional<long long> address, bool unprotect, bool verify,
             Typed<hw::Progress> progress) {
            return Typed<hw::AnyDict>(
                writeFirmware(r, path, format, confirm, address, unprotect, verify, progress));
          },
          py::arg("path"), py::arg("format") = "auto", py::kw_only(), py::arg("confirm") = false,
          py::arg("address") = py::none(), py::arg("unprotect") = false, py::arg("verify") = true,
          py::arg("progress") = py::none(),
          R"(Writes a bitstream file into the configuration flash; the FPGA loads it at the
next power-up. Returns a dict: what inspect_firmware() says of the file, and address, bytes
(configuration data written), seconds, verified (read back and compared; None when not) and
protection_lifted.

Everything is checked before the flash is touched: the file (format 'auto': a bitfile when it
has a bitfile header, else raw data; 'bin': raw from the first byte; 'bit'), a damaged bitfile
header (refused unless format='bin'), the image's fit in the flash and the chip's protected
region (refused unless unprotect=True, which lifts the protection for the write and puts it
back on every way out). Then it needs confirm=True: without it ValueError says what would be
written where and nothing is touched.
address: flash address of the image (version 4; default image_start).
progress: called on this thread about every 0.1 s with (bytes written, bytes in all). An
exception in it, or Ctrl-C, stops the write (it is raised here): the flash then holds a partial
image from which the instrument will not configure, so write the file again.
tdc.Error after the write started: the message says how far it got and whether the protection
is back in place.)")
      .def("__repr__", [](const R& r) {
        return withDevice<BitstreamUpdaterModule>(r, [](BitstreamUpdaterModule& u) {
          // A version-4 updater adds the flash size, the default image address and the protected
          // range. The range is shown as "none" when it is empty, that is, when first is not below
          // end.
          std::string text =
              fmt::format("<tdc.FirmwareUpdater #{} v{}", u.index, int(u.version.major));
          if (auto* v4 = dynamic_cast<BitstreamUpdaterModule_v4*>(&u)) {
            const auto region = v4->protectedRegionOrNone();
            text +=
                fmt::format(": flash {} bytes, image at 0x{:08x}, protected {}", v4->memorySize(),
                            v4->imageStart(),
                            region.first < region.second ? rangeText(region.first, region.second)
                                                         : std::string("none"));
          }
          return text + ">";
        });
      });
}

}  // namespace

// The types are tried in this order and the first match wins; a module of none of them gives
// nullopt.
std::optional<py::object> wrapHardwareModule(const std::shared_ptr<Session>& s,
                                             TDCSoftwareModule* m, std::size_t position) {
  if (dynamic_cast<PWMModule*>(m)) return py::cast(Ref<PWMModule>(s, m, position));
  if (auto* d = dynamic_cast<DACModule*>(m)) {
    return py::cast(Ref<DACModule>(s, d, position));
  }
  if (auto* p = dynamic_cast<IIC_IRPS5401*>(m)) {
    return py::cast(Ref<IIC_IRPS5401>(s, p, position));
  }
  if (auto* o = dynamic_cast<OscillatorModule*>(m)) {
    return py::cast(Ref<OscillatorModule>(s, o, position));
  }
  if (auto* e = dynamic_cast<IICMemory*>(m)) return py::cast(Ref<IICMemory>(s, e, position));
  if (auto* u = dynamic_cast<BitstreamUpdaterModule*>(m)) {
    return py::cast(Ref<BitstreamUpdaterModule>(s, u, position));
  }
  return std::nullopt;
}

// The hardware classes are registered before the tdc.Instrument additions that return them.
// instrumentProperty and instrumentMethod look Instrument up in m, so it must already be bound.
void bindHardware(py::module_& m) {
  bindPulseGenerator(m);
  bindDacs(m);
  bindPowerController(m);
  bindOscillators(m);
  bindEeprom(m);
  bindFirmware(m);

  instrumentProperty(
      m, "pulse_generators",
      [](Typed<hw::InstrumentSelf> self) {
        // Each access runs modulesOf again, so the list reflects the modules present at that
        // moment.
        return Typed<hw::PulseGeneratorList>(py::cast(modulesOf<PWMModule>(sessionOfSelf(self))));
      },
      "The pulse generators.");
  instrumentMethod(
      m, "pulse_generator",
      [](Typed<hw::InstrumentSelf> self, unsigned int index) {
        // The index counts pulse generators only, not all modules; an index past the end raises
        // IndexError.
        return Typed<hw::PulseGenerator>(
            nthModule<PWMModule>(sessionOfSelf(self), index, "pulse generator"));
      },
      py::arg("index") = 0, "The index-th pulse generator.");
  instrumentProperty(
      m, "dacs",
      [](Typed<hw::InstrumentSelf> self) {
        return Typed<hw::DACList>(py::cast(modulesOf<DACModule>(sessionOfSelf(self))));
      },
      "The DAC chips, in load order (the numbers of `tdc dac`).");
  instrumentProperty(
      m, "power_controllers",
      [](Typed<hw::InstrumentSelf> self) {
        return Typed<hw::PowerControllerList>(
            py::cast(modulesOf<IIC_IRPS5401>(sessionOfSelf(self))));
      },
      "The power-management controllers (IRPS5401).");
  instrumentProperty(
      m, "oscillators",
      [](Typed<hw::InstrumentSelf> self) {
        return Typed<hw::OscillatorList>(
            py::cast(modulesOf<OscillatorModule>(sessionOfSelf(self))));
      },
      "The programmable clock chips, in load order (the numbers of `tdc clock`).");
  instrumentProperty(
      m, "eeproms",
      [](Typed<hw::InstrumentSelf> self) {
        return Typed<hw::EEPROMList>(py::cast(modulesOf<IICMemory>(sessionOfSelf(self))));
      },
      "The I2C memories.");
  instrumentProperty(
      m, "updater",
      [](Typed<hw::InstrumentSelf> self) {
        // The first updater, or None when there is none.
        auto list = modulesOf<BitstreamUpdaterModule>(sessionOfSelf(self));
        return Typed<hw::Updater>(list.empty() ? py::object(py::none()) : list.front());
      },
      "The firmware updater (None when the instrument has none).");
  instrumentMethod(
      m, "write_firmware",
      [](Typed<hw::InstrumentSelf> self, const std::string& path, const std::string& format,
         bool confirm, std::optional<long long> address, bool unprotect, bool verify,
         Typed<hw::Progress> progress) {
        // Uses the first updater, and raises RuntimeError naming the module when there is none.
        // Only the bytes figure from writeFirmware's dict is returned.
        auto list = modulesOf<BitstreamUpdaterModule>(sessionOfSelf(self));
        if (list.empty())
          throw std::runtime_error("the instrument has no Bitstream updater module");
        // Casts back to the Ref that the first list element wraps.
        const auto& r = list.front().cast<const Ref<BitstreamUpdaterModule>&>();
        py::dict out =
            writeFirmware(r, path, format, confirm, address, unprotect, verify, progress);
        return out["bytes"].cast<std::uint64_t>();
      },
      py::arg("path"), py::arg("format") = "auto", py::kw_only(), py::arg("confirm") = false,
      py::arg("address") = py::none(), py::arg("unprotect") = false, py::arg("verify") = true,
      py::arg("progress") = py::none(),
      "Writes a bitstream file into the configuration flash with the instrument's updater and "
      "returns the bytes of configuration data written; needs confirm=True. See "
      "FirmwareUpdater.write() for the checks, the progress callback and the errors.");
}

}  // namespace pytdc
