// Signal model of the virtual instrument: the edges that the TDC input comparators see.
//
// Every channel carries detector pulses arriving as a Poisson process (rate, amplitude, width)
// on top of Gaussian noise. Channel 0 can also carry a periodic SYNC pulse train, and pairs of
// channels can be correlated: a pulse on channel a makes channel b fire `delay` later (Gaussian
// jitter) with a given probability. Any channel can be driven by a periodic source as well.
//
// The comparator of each channel has a threshold (volts). A pulse is seen when the threshold lies
// between the baseline and the pulse amplitude (with an optional Gaussian spread of the amplitude
// the edge of that plateau is smooth). Noise crosses the threshold at Rice's rate
// noise_rate * exp(-threshold^2 / (2 noise^2)), so thresholds near the noise level add a large,
// quickly falling rate. While the comparator output is high it cannot fire again: a pulse that
// arrives before the previous falling edge is lost.
//
// Times are 64-bit integers in TDC LSB (period / 2^fine_bits). With period_ps = 1 and
// fine_bits = 0 (the defaults) one LSB is one picosecond. The model is deterministic for a seed.
//
// Not thread-safe: one thread generates and sets thresholds at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tdcsim {

// What one input channel carries and how its comparator and detector behave.
struct ChannelSignal {
  double rate_hz = 0.0;             // detector pulses per second (Poisson)
  double amplitude_v = 0.5;         // pulse height; negative for negative-going pulses
  double amplitude_spread_v = 0.0;  // Gaussian spread of the pulse height (0: all equal)
  double width_ps = 5000.0;         // time over threshold of a pulse: falling edge after rising
  double noise_v = 0.01;            // RMS noise at the comparator input
  double noise_rate_hz = 50e6;      // noise crossings of the baseline per second
  double noise_width_ps = 1000.0;   // time over threshold of a noise crossing
  double threshold_v = 0.1;         // comparator threshold at start

  // The detector behind the input. Its effects apply to detections (Poisson pulses, dark counts,
  // correlated pulses, decay and light-source photons, afterpulses), not to SYNC, markers,
  // periodic sources or noise crossings.
  double dark_rate_hz = 0.0;             // dark counts: Poisson, beside rate_hz
  double dead_time_ps = 0.0;             // no detection for this long after one
  double afterpulse_probability = 0.0;   // chance that a detection is followed by an afterpulse
  double afterpulse_delay_ps = 50000.0;  // mean of its exponential delay after the dead time
  // Timing response for the photons of decays and light sources: a Gaussian core (standard
  // deviation) and an exponential tail that holds `response_tail_fraction` of the photons.
  double response_sigma_ps = 0.0;
  double response_tail_ps = 0.0;        // mean of the exponential tail
  double response_tail_fraction = 0.0;  // share of the photons in the tail, 0..1
};

// Periodic SYNC pulses on channel 0.
struct SyncSignal {
  double period_ps = 0.0;    // 0: no SYNC
  double phase_ps = 0.0;     // time of the first pulse
  double amplitude_v = 0.8;  // pulse height
  double width_ps = 2000.0;  // time over threshold of a pulse
  double jitter_ps = 0.0;    // Gaussian jitter of the SYNC edge against the laser pulse
  double drift_ppm = 0.0;    // the laser's clock against the TDC's: period * (1 + drift_ppm/1e6)
};

// A SYNC-excited emitter: after each laser pulse a photon reaches `channel` with `probability`,
// `delay_ps` later plus an exponential delay, one of the components chosen by its share of the
// photons; amplitudes are those of the decay curve sum_k amplitude_k * exp(-t / tau_k), so a
// component's share of the photons is amplitude_k * tau_k / sum(amplitude * tau). The channel's
// timing response adds to the delay.
struct DecayComponent {
  double tau_ps = 1000.0;  // decay constant, ps; positive
  double amplitude = 1.0;  // weight in the decay curve; positive
};
// One SYNC-excited emitter (see DecayComponent).
struct Decay {
  unsigned channel = 1;                    // where the photons arrive
  double probability = 0.01;               // per laser pulse, in (0, 1]
  double delay_ps = 0.0;                   // >= 0
  std::vector<DecayComponent> components;  // at least one
};

// Light on a pair of channels behind a 50:50 beam splitter: each channel counts `rate_hz`, and
// the cross-correlation of b against a is g2(tau) = 1 - (1 - g2_zero) exp(-|tau| / time_ps) for
// a single-photon source (antibunching, 0 <= g2_zero < 1) and 1 + (g2_zero - 1)
// exp(-|tau| / time_ps) for thermal light (bunching, g2_zero >= 1, 2 for true thermal light).
enum class LightKind : std::uint8_t {
  single_photon,  // antibunched: g2(0) = g2_zero < 1
  thermal         // bunched: g2(0) = g2_zero >= 1
};
// A light source on two channels (see LightKind).
struct LightSource {
  LightKind kind = LightKind::single_photon;  // antibunched or bunched
  unsigned a = 1;                             // the first channel (the correlation's start)
  unsigned b = 2;                             // the second channel
  double rate_hz = 1e5;                       // singles rate of each channel
  double g2_zero = 0.0;                       // g2 at zero delay (see LightKind)
  double time_ps = 5000.0;  // recovery time (single photons) or coherence time (thermal)
};

// A laser scanner: pixel, line and frame marker pulses (each at the start of its pixel, line
// or frame) and optionally an emitter whose lifetime and brightness follow a built-in pattern
// (scannerTruth) across the image. Frames follow each other without a gap from start_ps on.
struct Scanner {
  bool enabled = false;              // no markers and no emitter while false
  unsigned pixel_channel = 3;        // gets a marker pulse at the start of each pixel
  unsigned line_channel = 4;         // gets a marker pulse at the start of each line
  unsigned frame_channel = 5;        // gets a marker pulse at the start of each frame
  double dwell_ps = 1e7;             // per pixel
  std::uint32_t pixels = 32;         // per line
  std::uint32_t lines = 32;          // per frame
  double start_ps = 0.0;             // start of the first frame
  double marker_width_ps = 10000.0;  // time over threshold of a marker pulse
  double marker_amplitude_v = 0.8;   // height of a marker pulse
  // The emitter, excited by the laser SYNC; off with probability 0.
  unsigned emitter_channel = 1;
  double probability = 0.0;      // per laser pulse at the brightest pixel
  double delay_ps = 0.0;         // from the laser pulse to the start of the decay, >= 0
  double tau_min_ps = 1000.0;    // lifetime at the left edge ...
  double tau_max_ps = 4000.0;    // ... rising linearly to the right edge
  double brightness_min = 0.25;  // brightness 1 on the top line, falling linearly to this
};

// The built-in pattern of the scanner's emitter at pixel x of line y.
struct PixelTruth {
  double tau_ps;      // lifetime of the emitter there
  double brightness;  // factor of Scanner::probability
};
// The emitter's lifetime and brightness at pixel x (0 at the left) of line y (0 at the top).
PixelTruth scannerTruth(const Scanner& scanner, std::uint32_t x, std::uint32_t y);

// Channel b fires `delay_ps` after each pulse of channel a (its Poisson pulses and, for a = 0,
// the SYNC pulses), with Gaussian jitter and the given probability. The pulse on b has b's
// amplitude and width and passes b's comparator like any other pulse of b.
struct CorrelatedPair {
  unsigned a = 0;            // the channel whose pulses trigger
  unsigned b = 0;            // the channel that fires
  double delay_ps = 0.0;     // >= 0
  double jitter_ps = 0.0;    // standard deviation of the delay
  double probability = 1.0;  // chance per pulse of a, 0..1
};

// A periodic rectangular signal driven into a channel's input beside its other signals, such as
// an output of the instrument's own pulse generator wired back to an input, or a reference clock
// (10 MHz: period 100000 ps; a pulse per second: 1e12 ps). Rising edges at phase + k * period
// (k >= 0) plus the edge's jitter, each high for high_ps.
struct PeriodicSource {
  double period_ps = 0.0;    // ps; positive
  double high_ps = 0.0;      // time high in each period, ps; positive
  double phase_ps = 0.0;     // >= 0: the first rising edge
  double amplitude_v = 0.8;  // height of the signal
  // Gaussian jitter of each pulse (standard deviation, ps; below a tenth of the period; draws
  // cut at 5 standard deviations). Pulse k's jitter is a function of jitter_seed and k alone,
  // so instruments fed from one source with one seed see the same jittered edges.
  double jitter_ps = 0.0;
  std::uint64_t jitter_seed = 0;  // 0: derived from the model's seed and the channel
};

// The instrument's own oscillator against common ("true") time, in which every source is
// defined. With u = true - offset_ps, the local time is u + 1e-6 * (rate_ppm * u +
// drift_ppm_per_s * u^2 / 2 / 1e12): the frequency error starts at rate_ppm and changes by
// drift_ppm_per_s each second. The drift stops after kDriftHorizonS (the rate stays where it
// got to), and before the local zero (u < 0) the rate is rate_ppm, so the map is strictly
// increasing everywhere. Every edge the instrument stamps gets white Gaussian phase noise.
// All zero (the default): local time is true time.
struct InstrumentClock {
  static constexpr double kMaxOffsetPs = 3.6e15;   // an hour
  static constexpr double kMaxRatePpm = 1000.0;    // |rate_ppm|
  static constexpr double kMaxDriftPpmPerS = 1.0;  // |drift_ppm_per_s|
  static constexpr double kDriftHorizonS = 1e5;    // the drift stops after this long
  static constexpr double kMaxPhaseNoisePs = 1e5;  // phase_noise_ps
  double offset_ps = 0.0;                          // >= 0: the true time at which local time 0 lies
  double rate_ppm = 0.0;         // local time runs (1 + rate_ppm 1e-6) times true time
  double drift_ppm_per_s = 0.0;  // slow linear change of that rate, ppm per second
  double phase_noise_ps = 0.0;   // standard deviation of the jitter of every stamped edge
  // Whether this is the identity (local time = true time, no phase noise).
  bool identity() const {
    return offset_ps == 0.0 && rate_ppm == 0.0 && drift_ppm_per_s == 0.0 && phase_noise_ps == 0.0;
  }
};
// The local time (ps, without phase noise) of the instrument with this clock at true time
// `truePs`. Long double: hours of picoseconds keep sub-picosecond precision.
long double localTimePs(const InstrumentClock& clock, long double truePs);
// The true time (ps) at which the instrument with this clock reads `localPs`; the exact inverse
// of localTimePs.
long double trueTimePs(const InstrumentClock& clock, long double localPs);
// Throws std::invalid_argument (naming the limit) for a clock outside the limits above.
void checkClock(const InstrumentClock& clock);

// One end of a photon pair source shared with other instruments (or with another channel of
// this one). Pairs are emitted at the true times t of a Poisson process of rate_hz; photon A
// reaches its end at t, photon B at t + delay_ps + N(0, jitter_ps). Each end regenerates the
// same t and jitter draws from `seed` alone, in blocks of true time that do not depend on how
// the time is cut into intervals, so two instruments need not talk to each other. The photon
// passes the channel's detector (timing response, dead time, afterpulses) and comparator.
struct SharedPairEnd {
  std::uint64_t seed = 1;  // the pair source's own seed, the same at both ends
  double rate_hz = 0.0;    // pairs per second, > 0
  double delay_ps = 0.0;   // of photon B after photon A, >= 0
  double jitter_ps = 0.0;  // standard deviation of that delay, >= 0
  unsigned channel = 1;    // where this end's photon arrives
  bool b_side = false;     // false: photon A at t; true: photon B at t + delay + jitter
};

// Everything a SignalModel generates.
struct SignalConfig {
  std::uint32_t period_ps = 1;          // TDC clock period
  std::uint32_t fine_bits = 0;          // LSB = period / 2^fine_bits
  std::uint64_t seed = 1;               // the same seed gives the same edges
  std::vector<ChannelSignal> channels;  // one per channel, channel 0 (SYNC) first
  SyncSignal sync;                      // the laser SYNC on channel 0
  std::vector<CorrelatedPair> pairs;    // correlations between channels
  // Periodic sources by channel (at most one per channel).
  std::vector<std::pair<unsigned, PeriodicSource>> periodic;
  std::vector<Decay> decays;                // fluorescence emitters
  std::vector<LightSource> lights;          // single-photon or thermal light on channel pairs
  Scanner scanner;                          // a laser scanner's markers and image
  InstrumentClock clock;                    // the instrument's own clock against true time
  std::vector<SharedPairEnd> shared_pairs;  // ends of pair sources shared with others
};

// Edge of a comparator output.
enum class Edge : std::uint8_t { rising = 1, falling = 2 };

// One comparator edge: what the TDC time-stamps.
struct Event {
  std::int64_t time = 0;     // TDC LSB
  std::uint8_t channel = 0;  // input channel (0: SYNC)
  Edge edge = Edge::rising;  // rising or falling
};

// The edges the comparators of every channel produce, generated interval by interval.
class SignalModel {
 public:
  static constexpr unsigned kMaxChannels = 256;  // channels a configuration may have
  static constexpr unsigned kMaxFineBits = 24;   // largest fine_bits

  // Throws std::invalid_argument for an inconsistent configuration (channel out of range,
  // negative rate or width, probability outside [0, 1], ...).
  explicit SignalModel(SignalConfig config);
  ~SignalModel();
  // Takes over the other model's state; the other one must not be used afterwards.
  SignalModel(SignalModel&&) noexcept;
  // Takes over the other model's state; the other one must not be used afterwards.
  SignalModel& operator=(SignalModel&&) noexcept;
  SignalModel(const SignalModel&) = delete;
  SignalModel& operator=(const SignalModel&) = delete;

  // The configuration, with the periodic sources driven now.
  const SignalConfig& config() const;
  // Number of channels (the size of config().channels).
  unsigned channels() const;

  // Replaces `out` with the edges in [t0, t1) (LSB of local time: the instrument's own clock),
  // sorted by time (ties: by channel, falling before rising). With a clock the sources are
  // generated over the matching interval of true time and each edge mapped to local time with
  // its phase noise; no edge is lost or repeated between consecutive intervals. Calls continue one
  // process: t0 must not lie before the previous t1; a gap restarts the random processes at t0 and
  // forgets what was pending. Reuses the capacity of `out` and of internal buffers, so steady-state
  // generation does not allocate.
  void generate(std::int64_t t0, std::int64_t t1, std::vector<Event>& out);

  // Forgets the position in time and what was pending (thresholds stay): the next generate
  // starts afresh at its t0. For a new run whose clock starts again from 0. Periodic and shared
  // sources stay locked to true time.
  void reset();

  // Edges of a channel that the caller wants in the output (bit 0 rising, bit 1 falling; 3 at
  // start). The comparator still runs for the others (dead time, correlations into other
  // channels), but their events are not produced; with 0 the channel costs next to nothing.
  // Throws std::out_of_range for a bad channel.
  void setEdgeMask(unsigned channel, std::uint8_t edges);

  // Comparator threshold of a channel, volts. Throws std::out_of_range for a bad channel.
  void setThreshold(unsigned channel, double volts);
  // The comparator threshold of a channel, volts. std::out_of_range for a bad channel.
  double threshold(unsigned channel) const;

  // Expected rate of rising edges (Hz) at the current threshold, neglecting pulses lost while
  // the comparator is high: Poisson pulses and pulses correlated into the channel, SYNC on
  // channel 0, and noise crossings.
  double expectedRate(unsigned channel) const;

  // Drives a periodic source into a channel (replacing the one it had), or with nullopt stops
  // it. Takes effect from the next interval generated; config() reflects it, so models that
  // copy the configuration see the sources driven at the time. Throws std::out_of_range for
  // a bad channel and std::invalid_argument for a source without a positive, finite period and
  // high time, or with a negative phase.
  void setPeriodicSource(unsigned channel, std::optional<PeriodicSource> source);
  // The periodic source driven into a channel, or none. std::out_of_range for a bad channel.
  std::optional<PeriodicSource> periodicSource(unsigned channel) const;

  // Conversions between picoseconds and LSB (rounded down).
  std::int64_t psToLsb(double ps) const;
  // LSB to picoseconds (exact up to double precision).
  double lsbToPs(std::int64_t lsb) const;
  double lsbPs() const;  // one LSB in picoseconds

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace tdcsim
