#include "signalmodel.h"

#include "rng.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace tdcsim {
namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// Arrival times of a Poisson process. The position carries its fractional part so that long
// runs do not drift from the configured rate.
class PoissonProcess {
 public:
  PoissonProcess() = default;
  explicit PoissonProcess(std::uint64_t seed) : rng_(seed) {}

  void setMeanGap(double lsb) { meanGap_ = lsb > 0.0 && std::isfinite(lsb) ? lsb : 0.0; }
  void restart(std::int64_t t0) {
    next_ = t0;
    frac_ = 0.0;
    armed_ = true;
    advance();
  }
  // Moves on to t1 without producing the arrivals before it. The process has no memory, so
  // drawing afresh from t1 continues it with the same statistics.
  void skipTo(std::int64_t t1) {
    if (next_ < t1) restart(t1);
  }
  bool armed() const { return armed_; }
  void disarm() { armed_ = false; }

  template <typename Out>
  [[gnu::flatten]] void fill(std::int64_t t1, Out&& emit) {
    if (next_ >= t1) return;
    // The arrivals lie at base + pos: pos grows by one gap per arrival, and its floor is taken
    // aside, so that the loop's only chain from one arrival to the next is one addition.
    const std::int64_t base = next_;
    const double end = static_cast<double>(t1 - base);
    double pos = frac_;
    while (pos < end) {
      const std::int64_t t = base + static_cast<std::int64_t>(pos);  // 0 <= pos < t1 - base
      if (t >= t1) break;                                            // pos rounded into t1
      emit(t);
      pos += rng_.exponential() * meanGap_;
    }
    const auto whole = pos < 0x1.0p62 ? static_cast<std::int64_t>(pos) : kNever;
    if (whole >= kNever - base) {
      next_ = kNever;
      return;
    }
    next_ = base + whole;
    frac_ = pos - static_cast<double>(whole);
  }

 private:
  void advance() {
    if (meanGap_ == 0.0) {
      next_ = kNever;
      return;
    }
    const double s = frac_ + rng_.exponential() * meanGap_;
    // s >= 0: truncation is the floor. Below 2^62 the conversion is exact in range.
    const auto whole = s < 0x1.0p62 ? static_cast<std::int64_t>(s) : kNever;
    if (whole >= kNever - next_) {
      next_ = kNever;
      return;
    }
    next_ += whole;
    frac_ = s - static_cast<double>(whole);
  }

  Rng rng_;
  double meanGap_ = 0.0;  // 0: no arrivals
  std::int64_t next_ = kNever;
  double frac_ = 0.0;
  bool armed_ = false;
};

struct Rise {
  std::int64_t time;
  std::int64_t width;
};

double normalCdf(double x) {
  return 0.5 * std::erfc(-x / std::sqrt(2.0));
}

// Probability that a pulse of nominal height `amplitude` (Gaussian spread `spread`) crosses a
// comparator set at `threshold`. The baseline is 0 V: a threshold on the other side of the
// baseline than the pulse keeps the comparator switched already, so the pulse adds no edge.
double efficiency(double amplitude, double spread, double threshold) {
  if (amplitude == 0.0) return 0.0;
  const double a = std::fabs(amplitude);
  const double t = amplitude > 0 ? threshold : -threshold;
  if (t < 0.0) return 0.0;
  if (spread <= 0.0) return t < a ? 1.0 : 0.0;
  return normalCdf((a - t) / spread);
}

void require(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument("signal model: " + what);
}

void checkPeriodic(const PeriodicSource& s) {
  require(std::isfinite(s.period_ps) && s.period_ps > 0.0, "periodic period_ps must be > 0");
  require(std::isfinite(s.high_ps) && s.high_ps > 0.0, "periodic high_ps must be > 0");
  require(std::isfinite(s.phase_ps) && s.phase_ps >= 0.0, "periodic phase_ps must be >= 0");
  require(std::isfinite(s.amplitude_v), "periodic amplitude_v must be finite");
  require(std::isfinite(s.jitter_ps) && s.jitter_ps >= 0.0 &&
              (s.jitter_ps == 0.0 || s.jitter_ps * 10.0 < s.period_ps),
          "periodic jitter_ps must be >= 0 and below a tenth of the period");
}

// Cut of the Gaussian draws of periodic jitter, in standard deviations: below half a period for
// a jitter below a tenth of it, so that jittered pulses keep their order.
constexpr double kJitterCut = 5.0;

// A standard normal draw that depends on (seed, k) alone (Box-Muller on two splitmix64 outputs),
// cut at +-kJitterCut.
double edgeGaussian(std::uint64_t seed, std::int64_t k) {
  std::uint64_t state = seed ^ (static_cast<std::uint64_t>(k) * 0xD1B54A32D192ED03ull);
  const double u1 = (static_cast<double>(splitmix64(state) >> 11) + 0.5) * 0x1.0p-53;
  const double u2 = static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-53;
  const double g = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  return std::clamp(g, -kJitterCut, kJitterCut);
}

// Pair sources: limits of the rate, and the expected pairs in one block of true time.
constexpr double kMinSharedRateHz = 1e-3;
constexpr double kMaxSharedRateHz = 1e9;
constexpr double kPairsPerBlock = 256.0;

// The clock map's pieces: u = true - offset; a = rate_ppm 1e-6; b = drift 1e-6 / 2 per ps of u;
// H the horizon of the drift (ps).
struct ClockTerms {
  long double a, b, h;
};
ClockTerms clockTerms(const InstrumentClock& c) {
  return {static_cast<long double>(c.rate_ppm) * 1e-6L,
          static_cast<long double>(c.drift_ppm_per_s) * 0.5e-6L * 1e-12L,
          static_cast<long double>(InstrumentClock::kDriftHorizonS) * 1e12L};
}

}  // namespace

long double localTimePs(const InstrumentClock& clock, long double truePs) {
  const ClockTerms k = clockTerms(clock);
  const long double u = truePs - static_cast<long double>(clock.offset_ps);
  if (u < 0.0L) return (1.0L + k.a) * u;
  if (u <= k.h) return u + k.a * u + k.b * u * u;
  const long double fh = k.h + k.a * k.h + k.b * k.h * k.h;
  return fh + (1.0L + k.a + 2.0L * k.b * k.h) * (u - k.h);
}

long double trueTimePs(const InstrumentClock& clock, long double localPs) {
  const ClockTerms k = clockTerms(clock);
  const long double fh = k.h + k.a * k.h + k.b * k.h * k.h;
  long double u;
  if (localPs < 0.0L) {
    u = localPs / (1.0L + k.a);
  } else if (localPs > fh) {
    u = k.h + (localPs - fh) / (1.0L + k.a + 2.0L * k.b * k.h);
  } else {
    // b u^2 + (1 + a) u - local = 0, in the form that does not cancel for small b. The limits
    // keep the discriminant above (1 + a + 2 b H)^2 > 0.
    const long double p = 1.0L + k.a;
    u = 2.0L * localPs / (p + std::sqrt(p * p + 4.0L * k.b * localPs));
  }
  return u + static_cast<long double>(clock.offset_ps);
}

void checkClock(const InstrumentClock& c) {
  require(std::isfinite(c.offset_ps) && c.offset_ps >= 0.0 &&
              c.offset_ps <= InstrumentClock::kMaxOffsetPs,
          "clock offset_ps must lie in [0, 3.6e15] (an hour)");
  require(std::isfinite(c.rate_ppm) && std::fabs(c.rate_ppm) <= InstrumentClock::kMaxRatePpm,
          "clock rate_ppm must lie in [-1000, 1000]");
  require(std::isfinite(c.drift_ppm_per_s) &&
              std::fabs(c.drift_ppm_per_s) <= InstrumentClock::kMaxDriftPpmPerS,
          "clock drift_ppm_per_s must lie in [-1, 1]");
  require(std::isfinite(c.phase_noise_ps) && c.phase_noise_ps >= 0.0 &&
              c.phase_noise_ps <= InstrumentClock::kMaxPhaseNoisePs,
          "clock phase_noise_ps must lie in [0, 1e5]");
}

namespace {}  // namespace

struct SignalModel::Impl {
  struct Channel {
    ChannelSignal cfg;
    double threshold = 0.0;
    std::int64_t width = 1;       // LSB
    std::int64_t noiseWidth = 1;  // LSB
    PoissonProcess pulses;
    PoissonProcess noise;
    Rng rng;  // pulse heights
    std::vector<std::int64_t> pulseTimes;
    std::vector<std::int64_t> pending;  // correlated pulses still to come (unsorted)
    std::vector<Rise> runs[4];
    std::int64_t highUntil = std::numeric_limits<std::int64_t>::min();
    bool fallPending = false;
    std::uint8_t edges = 3;  // wanted in the output: bit 0 rising, bit 1 falling
    std::optional<PeriodicSource> periodic;
    std::vector<PeriodicSource> markers;  // the scanner's marker pulses on this channel
    bool trigger = false;                 // fires the pulses of a correlated pair
    // Detector effects: dead time and afterpulses (`detector` when either is on), and the
    // timing response of photons.
    bool detector = false;
    std::int64_t deadLsb = 0;
    double afterpulseProbability = 0.0;
    double afterpulseMeanLsb = 0.0;
    std::int64_t deadUntil = std::numeric_limits<std::int64_t>::min();
    std::vector<std::int64_t> afterpulses;  // min-heap of afterpulses still to come
    double responseSigmaLsb = 0.0;
    double responseTailLsb = 0.0;
    double responseTailFraction = 0.0;

    // A photon arriving at `t` (LSB) as the detector reports it: `t` plus its timing response.
    double respond(double t, Rng& r) const {
      if (responseSigmaLsb > 0.0) t += responseSigmaLsb * r.gaussian();
      if (responseTailFraction > 0.0 && r.uniform() < responseTailFraction)
        t += responseTailLsb * r.exponential();
      return t;
    }
  };

  // Emitters excited by the laser: one per decay, and the scanner's.
  struct DecayState {
    unsigned channel = 0;
    double probability = 1.0;
    double logMiss = 0.0;  // log(1 - probability): gaps between emissions are geometric
    double delayLsb = 0.0;
    std::vector<double> tauLsb;
    std::vector<double> share;  // cumulative share of the photons
    std::int64_t next = 0;      // index of the laser pulse of the next emission
    Rng rng;
  };

  struct LightState {
    LightSource cfg;
    PoissonProcess backgroundA;
    PoissonProcess backgroundB;
    PoissonProcess pairs;       // thermal light: photon pairs
    double firstMeanLsb = 0.0;  // single photons: the two stages between emissions
    double secondMeanLsb = 0.0;
    double timeLsb = 0.0;
    double next = 0.0;  // single photons: the next emission
    Rng rng;
  };

  struct Pair {
    CorrelatedPair cfg;
    double delayLsb = 0.0;
    double jitterLsb = 0.0;
    Rng rng;
  };

  SignalConfig cfg;
  double lsbPs = 1.0;
  std::vector<Channel> channels;
  std::vector<Pair> pairs;

  // SYNC pulse train on channel 0.
  double syncPeriodLsb = 0.0;
  double syncPhaseLsb = 0.0;
  std::int64_t syncWidth = 1;
  std::int64_t syncIndex = 0;  // index of the next SYNC pulse
  std::vector<std::int64_t> syncTimes;
  double syncJitterLsb = 0.0;
  Rng syncRng;

  std::vector<DecayState> decays;
  std::vector<LightState> lights;
  // The scanner's emitter (when probability > 0).
  bool scanEmitter = false;
  DecayState scan;
  double scanStartLsb = 0.0;
  double scanDwellLsb = 1.0;

  bool started = false;
  std::int64_t end = 0;            // t1 of the previous call
  std::int64_t intervalStart = 0;  // t0 of the window being generated

  // Events per window of generation, about; the window in LSB that gives them.
  static constexpr double kWindowEvents = 4096;
  std::int64_t window = std::int64_t{1} << 62;
  // Channels' edges of a window before sorting: one run per channel.
  std::vector<std::uint64_t> runs;
  std::vector<std::uint64_t> sorted;
  std::vector<std::uint32_t> counts;  // events per bucket while sorting the runs

  std::int64_t widthLsb(double ps) const {
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::llround(ps / lsbPs)));
  }

  double noiseRate(const Channel& c) const {
    const double sigma = c.cfg.noise_v;
    if (sigma <= 0.0) return c.threshold == 0.0 ? c.cfg.noise_rate_hz : 0.0;
    const double z = c.threshold / sigma;
    return c.cfg.noise_rate_hz * std::exp(-0.5 * z * z);
  }

  void updateNoise(Channel& c) {
    const double rate = noiseRate(c);
    c.noise.setMeanGap(rate > 0.0 ? 1e12 / (rate * lsbPs) : 0.0);
  }

  // Probability that one of the channel's pulses, its height drawn from N(amplitude, spread),
  // switches the comparator: above a positive threshold, below a negative one, either way at 0.
  double passProbability(const Channel& c) const {
    const double a = c.cfg.amplitude_v;
    const double s = c.cfg.amplitude_spread_v;
    const double t = c.threshold;
    if (s <= 0.0) return efficiency(a, 0.0, t) > 0.5 ? 1.0 : 0.0;
    if (t > 0.0) return normalCdf((a - t) / s);
    if (t < 0.0) return normalCdf((t - a) / s);
    return 1.0;
  }

  // Whether a pulse passes, drawn with the channel's probability (no draw when it is 0 or 1).
  static bool passes(Channel& c, double probability) {
    return probability >= 1.0 || (probability > 0.0 && c.rng.uniform() < probability);
  }

  void restart(std::int64_t t0) {
    for (auto& c : channels) {
      c.pulses.restart(t0);
      c.noise.restart(t0);
      c.pending.clear();
      c.fallPending = false;
      c.highUntil = std::numeric_limits<std::int64_t>::min();
      c.deadUntil = std::numeric_limits<std::int64_t>::min();
      c.afterpulses.clear();
    }
    if (syncPeriodLsb > 0.0) syncIndex = firstLaserPulse(t0);
    for (auto& e : decays) e.next = firstLaserPulse(t0) + skip(e);
    if (scanEmitter) scan.next = firstLaserPulse(t0) + skip(scan);
    for (auto& s : shared) restartShared(s, t0);
    for (auto& l : lights) {
      l.backgroundA.restart(t0);
      l.backgroundB.restart(t0);
      l.pairs.restart(t0);
      l.next = static_cast<double>(t0) + emissionGap(l);
    }
    started = true;
  }

  // The laser pulses: k-th at syncPhaseLsb + k * syncPeriodLsb (the period drifts with the
  // laser's clock), the first at or after t.
  double laserTime(std::int64_t k) const {
    return syncPhaseLsb + static_cast<double>(k) * syncPeriodLsb;
  }
  std::int64_t firstLaserPulse(std::int64_t t) const {
    if (syncPeriodLsb <= 0.0) return 0;
    const double k = std::ceil((static_cast<double>(t) - syncPhaseLsb) / syncPeriodLsb);
    std::int64_t i = std::max<std::int64_t>(0, static_cast<std::int64_t>(k));
    while (i > 0 && std::floor(laserTime(i - 1)) >= static_cast<double>(t)) --i;
    while (std::floor(laserTime(i)) < static_cast<double>(t)) ++i;
    return i;
  }
  // Laser pulses without an emission before the next one with.
  static std::int64_t skip(DecayState& e) {
    if (e.probability >= 1.0) return 0;
    const double n = std::floor(std::log(e.rng.uniformOpen()) / e.logMiss);
    return n < 0x1.0p52 ? static_cast<std::int64_t>(n) : std::int64_t{1} << 52;
  }
  static double emissionGap(LightState& l) {
    if (l.cfg.kind != LightKind::single_photon) return 0.0;
    return l.firstMeanLsb * l.rng.exponential() + l.secondMeanLsb * l.rng.exponential();
  }

  // Photons of an emitter for the laser pulses of [t0, t1), into their channel's pending list.
  // `weight(k, tauIndex)` gives the chance to keep the emission of pulse k (1: keep all) and may
  // choose the lifetime.
  template <typename Weight>
  void emitDecay(DecayState& e, std::int64_t t0, std::int64_t t1, Weight&& weight) {
    Channel& c = channels[e.channel];
    if (c.edges == 0) {
      e.next = firstLaserPulse(t1) + skip(e);
      return;
    }
    for (;;) {
      const double laser = laserTime(e.next);
      if (std::floor(laser) >= static_cast<double>(t1)) break;
      double tau = 0.0;
      if (weight(laser, tau)) {
        if (tau == 0.0) {
          std::size_t k = 0;
          if (e.share.size() > 1) {
            const double u = e.rng.uniform();
            while (k + 1 < e.share.size() && u >= e.share[k]) ++k;
          }
          tau = e.tauLsb[k];
        }
        const double t = c.respond(laser + e.delayLsb + tau * e.rng.exponential(), e.rng);
        c.pending.push_back(std::max(t0, static_cast<std::int64_t>(std::floor(t))));
      }
      e.next += 1 + skip(e);
    }
  }

  void emitLight(LightState& l, std::int64_t t0, std::int64_t t1) {
    Channel& a = channels[l.cfg.a];
    Channel& b = channels[l.cfg.b];
    auto put = [&](Channel& c, double t) {
      c.pending.push_back(std::max(t0, static_cast<std::int64_t>(std::floor(c.respond(t, l.rng)))));
    };
    if (a.edges == 0 && b.edges == 0) {
      l.backgroundA.skipTo(t1);
      l.backgroundB.skipTo(t1);
      l.pairs.skipTo(t1);
      if (l.next < static_cast<double>(t1)) l.next = static_cast<double>(t1) + emissionGap(l);
      return;
    }
    l.backgroundA.fill(t1, [&](std::int64_t t) { put(a, static_cast<double>(t)); });
    l.backgroundB.fill(t1, [&](std::int64_t t) { put(b, static_cast<double>(t)); });
    if (l.cfg.kind == LightKind::single_photon) {
      // One emitter: a photon goes to either side of the beam splitter.
      while (l.next < static_cast<double>(t1)) {
        put((l.rng.next() >> 63) != 0 ? a : b, l.next);
        l.next += emissionGap(l);
      }
    } else {
      l.pairs.fill(t1, [&](std::int64_t t) {
        const double offset = l.timeLsb * l.rng.exponential();
        const double tb = static_cast<double>(t) + ((l.rng.next() >> 63) != 0 ? offset : -offset);
        put(a, static_cast<double>(t));
        put(b, tb);
      });
    }
  }

  [[gnu::noinline]] void emitSources(std::int64_t t0, std::int64_t t1) {
    for (auto& e : decays) emitDecay(e, t0, t1, [](double, double&) { return true; });
    if (scanEmitter) {
      const Scanner& s = cfg.scanner;
      emitDecay(scan, t0, t1, [&](double laser, double& tau) {
        const double pos = std::floor((laser - scanStartLsb) / scanDwellLsb);
        if (pos < 0.0) return false;
        const auto pixel =
            static_cast<std::uint64_t>(std::fmod(pos, static_cast<double>(s.pixels) * s.lines));
        const PixelTruth truth = scannerTruth(s, static_cast<std::uint32_t>(pixel % s.pixels),
                                              static_cast<std::uint32_t>(pixel / s.pixels));
        if (truth.brightness < 1.0 && scan.rng.uniform() >= truth.brightness) return false;
        tau = truth.tau_ps / lsbPs;
        return true;
      });
    }
    for (auto& l : lights) emitLight(l, t0, t1);
  }

  void fillSync(std::int64_t t0, std::int64_t t1) {
    syncTimes.clear();
    if (syncPeriodLsb <= 0.0) return;
    if (channels[0].edges == 0 && !channels[0].trigger) {
      // Nobody tags the SYNC and no pair follows it: only the laser's emitters need its
      // pulses, and they compute them.
      syncIndex = firstLaserPulse(t1);
      return;
    }
    for (;;) {
      const double t = syncPhaseLsb + static_cast<double>(syncIndex) * syncPeriodLsb;
      const auto ti = static_cast<std::int64_t>(std::floor(t));
      if (ti >= t1) break;
      if (ti >= t0) {
        if (syncJitterLsb > 0.0) {
          // The SYNC edge jitters against the laser pulse; kept inside the window.
          const double j = std::floor(t + syncJitterLsb * syncRng.gaussian());
          syncTimes.push_back(std::clamp(static_cast<std::int64_t>(j), t0, t1 - 1));
        } else {
          syncTimes.push_back(ti);
        }
      }
      ++syncIndex;
    }
    if (syncJitterLsb > 0.0) std::sort(syncTimes.begin(), syncTimes.end());
  }

  // Rises of a periodic source in [start, t1), where start is the beginning of the interval
  // being generated. Each rise is a function of its index alone (its jitter too, drawn from
  // `seed` and the index), so intervals never repeat or skip one.
  void fillPeriodic(const PeriodicSource& p, std::int64_t t1, std::vector<Rise>& out,
                    std::uint64_t seed) const {
    const double period = p.period_ps / lsbPs;
    const double phase = p.phase_ps / lsbPs;
    const std::int64_t width = widthLsb(p.high_ps);
    const double jitter = p.jitter_ps / lsbPs;
    const double reach = kJitterCut * jitter;  // how far a jittered edge may move
    const double first = std::floor((static_cast<double>(intervalStart) - reach - phase) / period);
    for (double k = std::max(0.0, first);; k += 1.0) {
      const double nominal = phase + k * period;
      if (std::floor(nominal - reach) >= static_cast<double>(t1)) break;
      const double at = jitter > 0.0
                            ? nominal + jitter * edgeGaussian(seed, static_cast<std::int64_t>(k))
                            : nominal;
      const auto t = static_cast<std::int64_t>(std::floor(at));
      if (t >= intervalStart && t < t1) out.push_back({t, width});
    }
  }

  // The seed of a periodic source's jitter on a channel.
  std::uint64_t periodicSeed(const PeriodicSource& p, unsigned channel) const {
    if (p.jitter_seed != 0) return p.jitter_seed;
    std::uint64_t state = cfg.seed ^ (0x5DEECE66Dull * (channel + 1));
    return splitmix64(state);
  }

  // A pair source's end: the pairs' true times come block by block from the source's seed.
  struct SharedState {
    SharedPairEnd cfg;
    long double blockPs = 1.0L;  // length of a block of true time
    double meanGapPs = 1.0;
    std::int64_t block = 0;      // the block being drawn
    Rng rng;                     // the block's draws
    double pos = 0.0;            // the next pair: at block * blockPs + pos
    double jitter = 0.0;         // its draw of photon B's jitter (standard normal)
    std::int64_t dropBelow = 0;  // photons before this (LSB) fall before the start: dropped
    Rng response;                // this detector's own timing response
  };
  std::vector<SharedState> shared;

  static void startBlock(SharedState& s, std::int64_t block) {
    std::uint64_t state = s.cfg.seed ^ (static_cast<std::uint64_t>(block) * 0x9E3779B97F4A7C15ull);
    s.block = block;
    s.rng = Rng(splitmix64(state));
    s.pos = 0.0;
  }
  // Draws the next pair (its gap and its jitter, the same draws at every end).
  static void nextPair(SharedState& s) {
    for (;;) {
      s.pos += s.rng.exponential() * s.meanGapPs;
      s.jitter = s.rng.gaussian();
      if (static_cast<long double>(s.pos) < s.blockPs) return;
      startBlock(s, s.block + 1);
    }
  }
  static long double pairTimePs(const SharedState& s) {
    return static_cast<long double>(s.block) * s.blockPs + static_cast<long double>(s.pos);
  }
  // Places the end's cursor on the first pair at or after true time `ps`.
  static void seekPairs(SharedState& s, long double ps) {
    startBlock(s, static_cast<std::int64_t>(std::floor(ps / s.blockPs)));
    nextPair(s);
    while (pairTimePs(s) < ps) nextPair(s);
  }
  void restartShared(SharedState& s, std::int64_t t0) {
    long double start = static_cast<long double>(t0) * lsbPs;
    // Photon B arrives up to the delay plus the jitter's tail after its pair: start early
    // enough that none of those arriving from t0 on is missed.
    if (s.cfg.b_side) start -= s.cfg.delay_ps + 8.0 * s.cfg.jitter_ps;
    seekPairs(s, start);
    s.dropBelow = t0;
  }

  // Photons of the pairs whose true time lies in [t0, t1), into their channel's pending list.
  void emitShared(std::int64_t t0, std::int64_t t1) {
    for (auto& s : shared) {
      Channel& c = channels[s.cfg.channel];
      for (;;) {
        const long double t = pairTimePs(s);
        if (std::floor(t / lsbPs) >= static_cast<long double>(t1)) break;
        long double at = t;
        if (s.cfg.b_side) at += s.cfg.delay_ps + s.cfg.jitter_ps * s.jitter;
        // Whole LSB apart, so that the response works on a small number at any time.
        const long double whole =
            std::clamp<long double>(std::floor(at / lsbPs), -0x1.0p62L, 0x1.0p62L);
        const double frac = static_cast<double>(at / lsbPs - whole);
        const auto x = static_cast<std::int64_t>(whole) +
                       static_cast<std::int64_t>(std::floor(c.respond(frac, s.response)));
        if (x >= s.dropBelow) c.pending.push_back(std::max(t0, x));
        nextPair(s);
      }
    }
  }

  void correlate(std::int64_t t0, const std::vector<std::int64_t>& triggers, Pair& p) {
    Channel& b = channels[p.cfg.b];
    for (const std::int64_t t : triggers) {
      if (p.cfg.probability < 1.0 && p.rng.uniform() >= p.cfg.probability) continue;
      double offset = p.delayLsb;
      if (p.jitterLsb > 0.0) offset += p.jitterLsb * p.rng.gaussian();
      // A jitter that would put the pulse before the interval start (delays near zero) is cut
      // at the start: the stream must stay ordered.
      b.pending.push_back(std::max(t0, t + static_cast<std::int64_t>(std::llround(offset))));
    }
  }

  // Edges of a window are sorted as keys: time since the window's start, channel, and the
  // edge (falling first), so that the keys' order is the events' order, ties included.
  static constexpr unsigned kKeyTimeShift = 9;
  static constexpr std::int64_t kMaxWindow = std::int64_t{1} << (63 - kKeyTimeShift);
  std::uint64_t key(std::int64_t t, std::uint8_t ch, Edge edge) const {
    return (static_cast<std::uint64_t>(t - intervalStart) << kKeyTimeShift) |
           (std::uint64_t{ch} << 1) | (edge == Edge::rising ? 1u : 0u);
  }
  Event event(std::uint64_t k) const {
    return {intervalStart + static_cast<std::int64_t>(k >> kKeyTimeShift),
            static_cast<std::uint8_t>(k >> 1), (k & 1) != 0 ? Edge::rising : Edge::falling};
  }

  // The comparator of a channel: takes its rises in time order from `next` (which returns
  // false when there are no more) and turns each one it can follow into a rising and a falling
  // edge, appended to `out` as keys. A rise while the output is still high is lost.
  template <typename Next>
  [[gnu::flatten]] void walk(Channel& c, std::uint8_t ch, std::int64_t t1,
                             std::vector<std::uint64_t>& out, Next&& next) {
    const bool rising = c.edges & 1;
    const bool falling = c.edges & 2;
    if (c.fallPending && c.highUntil < t1) {
      if (falling) out.push_back(key(c.highUntil, ch, Edge::falling));
      c.fallPending = false;
    }
    if (c.fallPending) return;  // high through the whole interval
    Rise r;
    while (next(r)) {
      if (r.time < c.highUntil) continue;  // comparator still high: the pulse is lost
      if (rising) out.push_back(key(r.time, ch, Edge::rising));
      c.highUntil = r.time + r.width;
      if (c.highUntil >= t1) {
        c.fallPending = true;
        break;  // every later rise of this interval falls inside the pulse
      }
      if (falling) out.push_back(key(c.highUntil, ch, Edge::falling));
    }
  }

  // Walks the four sorted runs of a channel (Poisson pulses, SYNC and periodic sources,
  // correlated pulses, noise) in time order through the comparator.
  void emitRuns(unsigned index, std::int64_t t1, std::vector<std::uint64_t>& out) {
    Channel& c = channels[index];
    std::size_t at[4] = {};
    walk(c, static_cast<std::uint8_t>(index), t1, out, [&](Rise& r) {
      int best = -1;
      std::int64_t bestTime = kNever;
      for (int k = 0; k < 4; ++k) {
        const auto& run = c.runs[k];
        if (at[k] < run.size() && run[at[k]].time < bestTime) {
          best = k;
          bestTime = run[at[k]].time;
        }
      }
      if (best < 0) return false;
      r = c.runs[best][at[best]++];
      return true;
    });
  }

  // Appends the channel's edges of [t0, t1) to `out`, in time order.
  void emitChannel(unsigned index, std::int64_t t1, std::vector<std::uint64_t>& out) {
    Channel& c = channels[index];
    auto& sync = c.runs[1];
    auto& correlated = c.runs[2];
    auto& noise = c.runs[3];
    for (auto& run : c.runs) run.clear();
    const double pass = passProbability(c);

    if (index == 0 && efficiency(cfg.sync.amplitude_v, 0.0, c.threshold) > 0.5) {
      for (const std::int64_t t : syncTimes) sync.push_back({t, syncWidth});
    }
    if (c.periodic && efficiency(c.periodic->amplitude_v, 0.0, c.threshold) > 0.5) {
      const auto mid = static_cast<std::ptrdiff_t>(sync.size());
      fillPeriodic(*c.periodic, t1, sync, periodicSeed(*c.periodic, index));
      std::inplace_merge(sync.begin(), sync.begin() + mid, sync.end(),
                         [](const Rise& x, const Rise& y) { return x.time < y.time; });
    }
    for (const auto& m : c.markers) {
      if (efficiency(m.amplitude_v, 0.0, c.threshold) <= 0.5) continue;
      const auto mid = static_cast<std::ptrdiff_t>(sync.size());
      fillPeriodic(m, t1, sync, 0);
      std::inplace_merge(sync.begin(), sync.begin() + mid, sync.end(),
                         [](const Rise& x, const Rise& y) { return x.time < y.time; });
    }
    if (!c.pending.empty()) {
      auto due = std::partition(c.pending.begin(), c.pending.end(),
                                [t1](std::int64_t t) { return t < t1; });
      std::sort(c.pending.begin(), due);
      for (auto it = c.pending.begin(); it != due; ++it) {
        if (passes(c, pass)) {
          correlated.push_back({*it, c.width});
        }
      }
      c.pending.erase(c.pending.begin(), due);
    }
    c.noise.fill(t1, [&](std::int64_t t) { noise.push_back({t, c.noiseWidth}); });

    const auto ch = static_cast<std::uint8_t>(index);
    if ((pass == 0.0 || pass == 1.0) && sync.empty() && correlated.empty() && noise.empty() &&
        !c.detector) {
      // Only Poisson pulses, which pass the comparator all or none: walked straight from their
      // arrival times.
      if (pass == 0.0) c.pulseTimes.clear();
      const std::int64_t* t = c.pulseTimes.data();
      const std::int64_t* const last = t + c.pulseTimes.size();
      walk(c, ch, t1, out, [&](Rise& r) {
        if (t == last) return false;
        r = {*t++, c.width};
        return true;
      });
      return;
    }
    for (const std::int64_t t : c.pulseTimes) {
      if (passes(c, pass)) c.runs[0].push_back({t, c.width});
    }
    if (c.detector) {
      walkDetector(c, ch, t1, out);
    } else {
      emitRuns(index, t1, out);
    }
  }

  // The comparator behind a detector with dead time or afterpulsing: like walk over the four
  // runs, but a detection (Poisson pulses, correlated and source photons, afterpulses) is lost
  // within the dead time of the previous one and may bring an afterpulse.
  [[gnu::noinline]] void walkDetector(Channel& c, std::uint8_t ch, std::int64_t t1,
                                      std::vector<std::uint64_t>& out) {
    const bool rising = c.edges & 1;
    const bool falling = c.edges & 2;
    auto& heap = c.afterpulses;
    const auto later = std::greater<std::int64_t>();
    if (c.fallPending && c.highUntil < t1) {
      if (falling) out.push_back(key(c.highUntil, ch, Edge::falling));
      c.fallPending = false;
    }
    std::size_t at[4] = {};
    while (!c.fallPending) {
      int best = -1;
      std::int64_t bestTime = heap.empty() || heap.front() >= t1 ? kNever : heap.front();
      for (int k = 0; k < 4; ++k) {
        const auto& run = c.runs[k];
        if (at[k] < run.size() && run[at[k]].time < bestTime) {
          best = k;
          bestTime = run[at[k]].time;
        }
      }
      if (bestTime == kNever) break;
      Rise r;
      bool detection = true;
      if (best < 0) {
        std::pop_heap(heap.begin(), heap.end(), later);
        r = {heap.back(), c.width};
        heap.pop_back();
      } else {
        r = c.runs[best][at[best]++];
        detection = best == 0 || best == 2;
      }
      if (r.time < c.highUntil || (detection && r.time < c.deadUntil)) continue;
      if (rising) out.push_back(key(r.time, ch, Edge::rising));
      c.highUntil = r.time + r.width;
      if (detection) {
        c.deadUntil = r.time + c.deadLsb;
        if (c.afterpulseProbability > 0.0 && c.rng.uniform() < c.afterpulseProbability) {
          const double delay = static_cast<double>(std::max<std::int64_t>(c.deadLsb, 1)) +
                               c.afterpulseMeanLsb * c.rng.exponential();
          heap.push_back(r.time + static_cast<std::int64_t>(std::min(delay, 0x1.0p60)));
          std::push_heap(heap.begin(), heap.end(), later);
        }
      }
      if (c.highUntil >= t1) {
        c.fallPending = true;
        break;
      }
      if (falling) out.push_back(key(c.highUntil, ch, Edge::falling));
    }
    // Afterpulses of this interval that the comparator could not follow are lost.
    while (!heap.empty() && heap.front() < t1) {
      std::pop_heap(heap.begin(), heap.end(), later);
      heap.pop_back();
    }
  }

  // Generates [t0, t1) into out[used...], sorted, and advances `used` past it.
  void generateWindow(std::int64_t t0, std::int64_t t1, std::vector<Event>& out,
                      std::size_t& used) {
    intervalStart = t0;
    for (auto& c : channels) {
      c.pulseTimes.clear();
      if (c.edges == 0 && !c.trigger) {
        c.pulses.skipTo(t1);  // nobody sees these pulses
      } else {
        c.pulses.fill(t1, [&](std::int64_t t) { c.pulseTimes.push_back(t); });
      }
    }
    fillSync(t0, t1);
    emitSources(t0, t1);
    emitShared(t0, t1);
    for (auto& p : pairs) {
      correlate(t0, channels[p.cfg.a].pulseTimes, p);
      if (p.cfg.a == 0) correlate(t0, syncTimes, p);
    }

    runs.clear();
    std::size_t channelsWithEdges = 0;
    for (unsigned i = 0; i < channels.size(); ++i) {
      Channel& c = channels[i];
      if (c.edges == 0) {
        // Nobody wants this channel's edges: keep its processes moving through the interval so
        // that it continues seamlessly when it is wanted again, and produce nothing.
        c.noise.skipTo(t1);
        std::erase_if(c.pending, [t1](std::int64_t t) { return t < t1; });
        std::erase_if(c.afterpulses, [t1](std::int64_t t) { return t < t1; });
        std::make_heap(c.afterpulses.begin(), c.afterpulses.end(), std::greater<std::int64_t>());
        c.fallPending = false;
        continue;
      }
      const std::size_t before = runs.size();
      emitChannel(i, t1, runs);
      if (runs.size() != before) ++channelsWithEdges;
    }
    const std::uint64_t* keys = runs.data();
    if (channelsWithEdges > 1) keys = sortRuns(runs, t1 - t0);
    if (out.size() < used + runs.size()) out.resize(used + runs.size());
    Event* const o = out.data() + used;
    for (std::size_t i = 0; i < runs.size(); ++i) o[i] = event(keys[i]);
    used += runs.size();
  }

  // Sorts the channels' runs (each sorted already) into `sorted`, which it returns: a counting
  // sort into buckets of 2^shift LSB, about as many buckets as events (fuller buckets make the
  // second pass's branches unpredictable), then an insertion sort that only moves keys within
  // their bucket. Clustered events (many in a bucket) would make the insertion sort quadratic:
  // past a budget of moves it hands over to std::sort. Keys are unique: any sort gives the one
  // order.
  const std::uint64_t* sortRuns(const std::vector<std::uint64_t>& in, std::int64_t span) {
    const std::size_t n = in.size();
    sorted.resize(n);
    std::uint64_t* const o = sorted.data();
    if (n >= std::numeric_limits<std::uint32_t>::max()) {
      std::copy(in.begin(), in.end(), o);
      std::sort(o, o + n);
      return o;
    }
    unsigned shift = kKeyTimeShift;
    while (((static_cast<std::uint64_t>(span) - 1) >> (shift - kKeyTimeShift)) >= n) ++shift;
    const std::size_t buckets = static_cast<std::size_t>((static_cast<std::uint64_t>(span) - 1) >>
                                                         (shift - kKeyTimeShift)) +
                                1;
    counts.assign(buckets + 1, 0);
    for (const std::uint64_t k : in) ++counts[(k >> shift) + 1];
    for (std::size_t b = 1; b <= buckets; ++b) counts[b] += counts[b - 1];
    for (const std::uint64_t k : in) o[counts[k >> shift]++] = k;

    // Whether a key is below its predecessor is a coin toss for two keys of different channels
    // in one bucket, so the insertion does not branch on it: the larger of the two is carried
    // on (`last`, the largest key so far), the smaller written back, and only a key below the
    // one before as well (three or more in a bucket, rare) takes a branch to sink further.
    if (n < 2) return o;
    std::size_t budget = 16 * n;
    std::uint64_t last = o[0];
    std::uint64_t before = 0;  // o[i - 2] once i >= 2
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint64_t k = o[i];
      const std::uint64_t low = k < last ? k : last;
      last = k < last ? last : k;
      if (i >= 2 && low < before) [[unlikely]] {
        std::size_t j = i - 1;
        do {
          o[j] = o[j - 1];
          --j;
        } while (j > 0 && o[j - 1] > low);
        o[j] = low;
        const std::size_t moves = i - j;
        if (moves > budget) {
          o[i] = last;
          std::sort(o, o + n);
          return o;
        }
        budget -= moves;
        before = o[i - 1];
      } else {
        o[i - 1] = low;
        before = low;
      }
    }
    o[n - 1] = last;
    return o;
  }
  // Generates [t0, t1) of true time (see SignalModel::generate).
  void generateTrue(std::int64_t t0, std::int64_t t1, std::vector<Event>& out) {
    // `out` keeps its size until the end: the sort then overwrites it in place.
    if (t1 < t0 || (started && t0 < end)) {
      out.clear();
      if (t1 < t0) throw std::invalid_argument("signal model: interval ends before it starts");
      throw std::invalid_argument("signal model: interval starts before the previous one ended");
    }
    if (!started || t0 > end) restart(t0);
    end = t1;
    if (t0 == t1) {
      out.clear();
      return;
    }
    // In windows of a few thousand events, whose sorting stays in the processor's cache.
    std::size_t used = 0;
    std::int64_t events = 0;
    for (std::int64_t a = t0; a < t1;) {
      const std::int64_t step = std::min(window, kMaxWindow);
      const std::int64_t b = t1 - a > step ? a + step : t1;
      const std::size_t before = used;
      generateWindow(a, b, out, used);
      events += static_cast<std::int64_t>(used - before);
      a = b;
    }
    out.resize(used);
    // The next call's window: kWindowEvents at the density seen in this one.
    const std::int64_t span = t1 - t0;
    if (events == 0) {
      window = std::max(window, span);
    } else {
      const double w = static_cast<double>(span) * kWindowEvents / static_cast<double>(events);
      window = w >= 0x1.0p62 ? std::int64_t{1} << 62 : std::max<std::int64_t>(1, std::llround(w));
    }
  }

  // The instrument's own clock: local intervals are generated over the true interval that maps
  // onto them, and each edge moved to local time with its phase noise.
  struct ClockState {
    bool on = false;
    InstrumentClock cfg;
    long double lsb = 1.0L;   // LSB in ps
    double noiseLsb = 0.0;    // phase noise, LSB
    std::int64_t margin = 0;  // generation runs this far (local LSB) ahead for the noise
    Rng rng;                  // phase noise draws, one per edge in true-time order
    bool started = false;
    std::int64_t end = 0;            // local t1 of the previous call
    std::int64_t trueEnd = 0;        // true time generated up to
    std::vector<Event> fresh;        // edges of true time just generated
    std::vector<Event> carry;        // edges mapped beyond the local interval asked for, sorted
    std::vector<std::int64_t> last;  // last local time stamped per channel
  };
  ClockState clock;

  static constexpr long double kTimeLimit = 0x1.0p62L;

  // Stamping is a function of the true time alone (whatever the intervals), computed cell by
  // cell of kCellBits LSB of true time: within a cell the local time is its value at the cell's
  // start (whole LSB and fraction apart) plus a quadratic in double, exact to ~1e-8 LSB. Cells
  // outside the quadratic's piece (before the local zero, past the drift's horizon) take the
  // long double map edge by edge.
  static constexpr int kCellBits = 24;
  struct Cell {
    std::int64_t base = std::numeric_limits<std::int64_t>::min();
    bool fast = false;
    std::int64_t whole = 0;  // local LSB at the cell's start: whole + fraction
    double fraction = 0.0;
    double slope = 1.0;  // d local / d true at the cell's start
    double curve = 0.0;  // local LSB per true LSB squared
  };
  Cell cell;

  void enterCell(std::int64_t base) {
    const ClockTerms k = clockTerms(clock.cfg);
    const long double start = static_cast<long double>(base) * clock.lsb;
    const long double end =
        static_cast<long double>(base + (std::int64_t{1} << kCellBits)) * clock.lsb;
    const auto offset = static_cast<long double>(clock.cfg.offset_ps);
    cell.base = base;
    cell.fast = start - offset >= 0.0L && end - offset <= k.h;
    if (!cell.fast) return;
    const long double local = localTimePs(clock.cfg, start) / clock.lsb;
    const long double whole = std::floor(local);
    cell.whole = static_cast<std::int64_t>(whole);
    cell.fraction = static_cast<double>(local - whole);
    cell.slope = static_cast<double>(1.0L + k.a + 2.0L * k.b * (start - offset));
    cell.curve = static_cast<double>(k.b * clock.lsb);
  }

  // The local LSB at which an edge at true LSB t is stamped, `noise` (LSB) added.
  std::int64_t stamp(std::int64_t t, double noise) {
    const std::int64_t base = t & ~((std::int64_t{1} << kCellBits) - 1);
    if (base != cell.base) enterCell(base);
    if (cell.fast) {
      const auto d = static_cast<double>(t - base);
      return cell.whole + static_cast<std::int64_t>(std::floor(cell.fraction + d * cell.slope +
                                                               cell.curve * d * d + noise));
    }
    const long double local =
        localTimePs(clock.cfg, static_cast<long double>(t) * clock.lsb) / clock.lsb + noise;
    return static_cast<std::int64_t>(
        std::clamp<long double>(std::floor(local), -kTimeLimit, kTimeLimit));
  }

  // t + d, kept within +-2^62 (far beyond any run) so that nothing overflows.
  static std::int64_t within(std::int64_t t, std::int64_t d) {
    constexpr std::int64_t limit = std::int64_t{1} << 62;
    return std::clamp(t, -limit, limit) + d;
  }

  // The first true time (LSB) stamped at or after local LSB `l`: the true interval of local
  // [l0, l1) is [trueStart(l0), trueStart(l1)), exactly.
  std::int64_t trueStart(std::int64_t l) {
    const long double guess = std::clamp<long double>(
        std::ceil(trueTimePs(clock.cfg, static_cast<long double>(l) * clock.lsb) / clock.lsb),
        -kTimeLimit, kTimeLimit);
    auto t = static_cast<std::int64_t>(guess);
    for (int i = 0; i < 8 && stamp(t - 1, 0.0) >= l; ++i) --t;
    for (int i = 0; i < 8 && stamp(t, 0.0) < l; ++i) ++t;
    return t;
  }

  // Sorts the edges held from `from` on into those before (sorted already): insertion, which
  // costs next to nothing for edges that come nearly in order; past a budget of moves (noise far
  // wider than the edges' spacing) std::sort. Keys are unique (one edge per channel and time).
  static void sortFrom(std::vector<Event>& v, std::size_t from) {
    std::size_t budget = 16 * v.size() + 64;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < v.size(); ++i) {
      if (!before(v[i], v[i - 1])) continue;
      const Event e = v[i];
      std::size_t j = i;
      do {
        v[j] = v[j - 1];
        --j;
      } while (j > 0 && before(e, v[j - 1]));
      v[j] = e;
      if (i - j > budget) {
        std::sort(v.begin(), v.end(), before);
        return;
      }
      budget -= i - j;
    }
  }

  static bool before(const Event& x, const Event& y) {
    if (x.time != y.time) return x.time < y.time;
    if (x.channel != y.channel) return x.channel < y.channel;
    return x.edge == Edge::falling && y.edge == Edge::rising;
  }

  void generateLocal(std::int64_t l0, std::int64_t l1, std::vector<Event>& out) {
    ClockState& k = clock;
    if (l1 < l0 || (k.started && l0 < k.end)) {
      out.clear();
      if (l1 < l0) throw std::invalid_argument("signal model: interval ends before it starts");
      throw std::invalid_argument("signal model: interval starts before the previous one ended");
    }
    const bool restarting = !k.started || l0 > k.end;
    if (restarting) {
      // A new start (or a gap): edges mapped before l0 belong to no interval asked for.
      k.carry.clear();
      k.last.assign(channels.size(), std::numeric_limits<std::int64_t>::min());
      started = false;
      // Sources begin at true time 0: there is nothing to generate before it.
      k.trueEnd = std::max<std::int64_t>(0, trueStart(within(l0, -k.margin)));
      k.started = true;
    }
    k.end = l1;
    const std::int64_t target = trueStart(within(l1, k.margin));
    if (target > k.trueEnd) {
      const std::size_t held = k.carry.size();
      generateTrue(k.trueEnd, target, k.fresh);
      k.trueEnd = target;
      for (Event e : k.fresh) {
        std::int64_t t = stamp(e.time, k.noiseLsb > 0.0 ? k.noiseLsb * k.rng.gaussian() : 0.0);
        if (t < l0) {
          if (restarting) continue;
          t = l0;  // far in the noise's tail: kept at the start so that the stream stays ordered
        }
        // The comparator's edges of one channel alternate: the noise must not swap them.
        std::int64_t& previous = k.last[e.channel];
        if (previous != std::numeric_limits<std::int64_t>::min() && t <= previous) t = previous + 1;
        previous = t;
        e.time = t;
        k.carry.push_back(e);
      }
      sortFrom(k.carry, held);
    }
    const auto split = std::lower_bound(k.carry.begin(), k.carry.end(), l1,
                                        [](const Event& e, std::int64_t t) { return e.time < t; });
    out.assign(k.carry.begin(), split);
    k.carry.erase(k.carry.begin(), split);
  }
};

SignalModel::SignalModel(SignalConfig config) : d_(std::make_unique<Impl>()) {
  require(config.period_ps > 0, "period_ps must be positive");
  require(config.fine_bits <= kMaxFineBits,
          "fine_bits must be at most " + std::to_string(kMaxFineBits));
  require(config.channels.size() <= kMaxChannels,
          "at most " + std::to_string(kMaxChannels) + " channels");
  auto finiteNonNegative = [](double v) { return std::isfinite(v) && v >= 0.0; };
  for (std::size_t i = 0; i < config.channels.size(); ++i) {
    const auto& c = config.channels[i];
    const std::string at = "channel " + std::to_string(i) + ": ";
    require(finiteNonNegative(c.rate_hz), at + "rate_hz must be finite and >= 0");
    require(std::isfinite(c.amplitude_v), at + "amplitude_v must be finite");
    require(finiteNonNegative(c.amplitude_spread_v), at + "amplitude_spread_v must be >= 0");
    require(finiteNonNegative(c.width_ps), at + "width_ps must be >= 0");
    require(finiteNonNegative(c.noise_v), at + "noise_v must be >= 0");
    require(finiteNonNegative(c.noise_rate_hz), at + "noise_rate_hz must be >= 0");
    require(finiteNonNegative(c.noise_width_ps), at + "noise_width_ps must be >= 0");
    require(std::isfinite(c.threshold_v), at + "threshold_v must be finite");
    require(finiteNonNegative(c.dark_rate_hz), at + "dark_rate_hz must be >= 0");
    require(finiteNonNegative(c.dead_time_ps), at + "dead_time_ps must be >= 0");
    require(c.afterpulse_probability >= 0.0 && c.afterpulse_probability < 1.0,
            at + "afterpulse_probability must lie in [0, 1)");
    require(finiteNonNegative(c.afterpulse_delay_ps), at + "afterpulse_delay_ps must be >= 0");
    require(finiteNonNegative(c.response_sigma_ps), at + "response_sigma_ps must be >= 0");
    require(finiteNonNegative(c.response_tail_ps), at + "response_tail_ps must be >= 0");
    require(c.response_tail_fraction >= 0.0 && c.response_tail_fraction <= 1.0,
            at + "response_tail_fraction must lie in [0, 1]");
  }
  const std::size_t channelCount = config.channels.size();
  auto exists = [&](unsigned ch) { return ch < channelCount; };
  require(finiteNonNegative(config.sync.period_ps), "sync period_ps must be >= 0");
  require(finiteNonNegative(config.sync.phase_ps), "sync phase_ps must be >= 0");
  require(finiteNonNegative(config.sync.width_ps), "sync width_ps must be >= 0");
  require(std::isfinite(config.sync.amplitude_v), "sync amplitude_v must be finite");
  require(config.sync.period_ps == 0.0 || !config.channels.empty(),
          "SYNC needs channel 0 to exist");
  require(finiteNonNegative(config.sync.jitter_ps) &&
              (config.sync.jitter_ps == 0.0 || config.sync.jitter_ps * 10 < config.sync.period_ps),
          "sync jitter_ps must be >= 0 and below a tenth of the period");
  require(std::isfinite(config.sync.drift_ppm) && std::fabs(config.sync.drift_ppm) <= 10000.0,
          "sync drift_ppm must lie in [-10000, 10000]");
  const bool laser = config.sync.period_ps > 0.0;
  for (std::size_t i = 0; i < config.decays.size(); ++i) {
    const auto& e = config.decays[i];
    const std::string at = "decay " + std::to_string(i) + ": ";
    require(laser, at + "needs the laser SYNC (sync period_ps > 0)");
    require(exists(e.channel), at + "channel " + std::to_string(e.channel) + " does not exist");
    require(e.probability > 0.0 && e.probability <= 1.0, at + "probability must lie in (0, 1]");
    require(finiteNonNegative(e.delay_ps), at + "delay_ps must be >= 0");
    require(!e.components.empty() && e.components.size() <= 16, at + "needs 1 to 16 components");
    for (const auto& k : e.components) {
      require(std::isfinite(k.tau_ps) && k.tau_ps > 0.0, at + "tau_ps must be > 0");
      require(std::isfinite(k.amplitude) && k.amplitude > 0.0, at + "amplitude must be > 0");
    }
  }
  for (std::size_t i = 0; i < config.lights.size(); ++i) {
    const auto& l = config.lights[i];
    const std::string at = "light " + std::to_string(i) + ": ";
    require(exists(l.a) && exists(l.b), at + "names a channel that does not exist");
    require(l.a != l.b, at + "needs two different channels");
    require(std::isfinite(l.rate_hz) && l.rate_hz > 0.0, at + "rate_hz must be > 0");
    require(std::isfinite(l.time_ps) && l.time_ps > 0.0, at + "time_ps must be > 0");
    const double rate = l.rate_hz * 1e-12;  // per ps
    if (l.kind == LightKind::single_photon) {
      require(l.g2_zero >= 0.0 && l.g2_zero < 1.0,
              at + "a single-photon source has g2_zero in [0, 1)");
      const double emitter = 2.0 * std::sqrt(1.0 - l.g2_zero) * rate;
      require(emitter * 4.0 * l.time_ps <= 1.0,
              at + "rate_hz too high for time_ps: one emitter gives at most " +
                  std::to_string(0.125e12 / l.time_ps / std::sqrt(1.0 - l.g2_zero)) +
                  " Hz on each channel");
    } else {
      require(std::isfinite(l.g2_zero) && l.g2_zero >= 1.0, at + "thermal light has g2_zero >= 1");
      require((l.g2_zero - 1.0) * 2.0 * l.time_ps * rate <= 1.0,
              at + "rate_hz too high for the bunching peak: at most " +
                  std::to_string(0.5e12 / ((l.g2_zero - 1.0) * l.time_ps)) + " Hz");
    }
  }
  if (config.scanner.enabled) {
    const auto& s = config.scanner;
    const std::string at = "scanner: ";
    require(exists(s.pixel_channel) && exists(s.line_channel) && exists(s.frame_channel) &&
                (s.probability == 0.0 || exists(s.emitter_channel)),
            at + "names a channel that does not exist");
    require(s.pixel_channel != s.line_channel && s.pixel_channel != s.frame_channel &&
                s.line_channel != s.frame_channel,
            at + "pixel, line and frame markers need their own channels");
    require(std::isfinite(s.dwell_ps) && s.dwell_ps > 0.0, at + "dwell_ps must be > 0");
    require(s.pixels >= 1 && s.pixels <= 65536 && s.lines >= 1 && s.lines <= 65536,
            at + "pixels and lines must lie in 1..65536");
    require(finiteNonNegative(s.start_ps), at + "start_ps must be >= 0");
    require(std::isfinite(s.marker_width_ps) && s.marker_width_ps > 0.0 &&
                s.marker_width_ps < s.dwell_ps,
            at + "marker_width_ps must be > 0 and shorter than dwell_ps");
    require(std::isfinite(s.marker_amplitude_v), at + "marker_amplitude_v must be finite");
    require(s.probability >= 0.0 && s.probability <= 1.0, at + "probability must lie in [0, 1]");
    require(s.probability == 0.0 || laser, at + "the emitter needs the laser SYNC");
    require(finiteNonNegative(s.delay_ps), at + "delay_ps must be >= 0");
    require(std::isfinite(s.tau_min_ps) && s.tau_min_ps > 0.0 && std::isfinite(s.tau_max_ps) &&
                s.tau_max_ps > 0.0,
            at + "tau_min_ps and tau_max_ps must be > 0");
    require(s.brightness_min >= 0.0 && s.brightness_min <= 1.0,
            at + "brightness_min must lie in [0, 1]");
  }
  for (const auto& p : config.pairs) {
    require(p.a < config.channels.size() && p.b < config.channels.size(),
            "correlated pair " + std::to_string(p.a) + "->" + std::to_string(p.b) +
                " names a channel that does not exist");
    require(p.a != p.b, "a correlated pair needs two different channels");
    require(finiteNonNegative(p.delay_ps), "correlated pair delay_ps must be >= 0");
    require(finiteNonNegative(p.jitter_ps), "correlated pair jitter_ps must be >= 0");
    require(p.probability >= 0.0 && p.probability <= 1.0,
            "correlated pair probability must lie in [0, 1]");
  }

  for (const auto& [channel, source] : config.periodic) {
    require(channel < config.channels.size(),
            "periodic source on channel " + std::to_string(channel) + " that does not exist");
    checkPeriodic(source);
  }
  checkClock(config.clock);
  for (std::size_t i = 0; i < config.shared_pairs.size(); ++i) {
    const auto& e = config.shared_pairs[i];
    const std::string at = "shared pair " + std::to_string(i) + ": ";
    require(exists(e.channel), at + "channel " + std::to_string(e.channel) + " does not exist");
    require(
        std::isfinite(e.rate_hz) && e.rate_hz >= kMinSharedRateHz && e.rate_hz <= kMaxSharedRateHz,
        at + "rate_hz must lie in [1e-3, 1e9]");
    require(finiteNonNegative(e.delay_ps) && e.delay_ps <= 1e12,
            at + "delay_ps must lie in [0, 1e12]");
    require(finiteNonNegative(e.jitter_ps) && e.jitter_ps <= 1e9,
            at + "jitter_ps must lie in [0, 1e9]");
  }

  Impl& d = *d_;
  d.cfg = std::move(config);
  d.lsbPs =
      static_cast<double>(d.cfg.period_ps) / std::ldexp(1.0, static_cast<int>(d.cfg.fine_bits));
  std::uint64_t seeder = d.cfg.seed;
  d.channels.resize(d.cfg.channels.size());
  for (std::size_t i = 0; i < d.channels.size(); ++i) {
    auto& c = d.channels[i];
    c.cfg = d.cfg.channels[i];
    c.threshold = c.cfg.threshold_v;
    c.width = d.widthLsb(c.cfg.width_ps);
    c.noiseWidth = d.widthLsb(c.cfg.noise_width_ps);
    c.pulses = PoissonProcess(splitmix64(seeder));
    c.noise = PoissonProcess(splitmix64(seeder));
    c.rng = Rng(splitmix64(seeder));
    const double detections = c.cfg.rate_hz + c.cfg.dark_rate_hz;
    c.pulses.setMeanGap(detections > 0 ? 1e12 / (detections * d.lsbPs) : 0.0);
    d.updateNoise(c);
    c.deadLsb = c.cfg.dead_time_ps > 0.0 ? d.widthLsb(c.cfg.dead_time_ps) : 0;
    c.afterpulseProbability = c.cfg.afterpulse_probability;
    c.afterpulseMeanLsb = c.cfg.afterpulse_delay_ps / d.lsbPs;
    c.detector = c.deadLsb > 0 || c.afterpulseProbability > 0.0;
    c.responseSigmaLsb = c.cfg.response_sigma_ps / d.lsbPs;
    c.responseTailLsb = c.cfg.response_tail_ps / d.lsbPs;
    c.responseTailFraction = c.cfg.response_tail_ps > 0.0 ? c.cfg.response_tail_fraction : 0.0;
  }
  for (const auto& p : d.cfg.pairs) {
    Impl::Pair pair;
    pair.cfg = p;
    pair.delayLsb = p.delay_ps / d.lsbPs;
    pair.jitterLsb = p.jitter_ps / d.lsbPs;
    pair.rng = Rng(splitmix64(seeder));
    d.pairs.push_back(pair);
    d.channels[p.a].trigger = true;
  }
  for (const auto& [channel, source] : d.cfg.periodic) d.channels[channel].periodic = source;
  d.syncPeriodLsb = d.cfg.sync.period_ps * (1.0 + d.cfg.sync.drift_ppm * 1e-6) / d.lsbPs;
  d.syncPhaseLsb = d.cfg.sync.phase_ps / d.lsbPs;
  d.syncWidth = d.widthLsb(d.cfg.sync.width_ps);
  d.syncJitterLsb = d.cfg.sync.jitter_ps / d.lsbPs;
  d.syncRng = Rng(splitmix64(seeder));
  for (const auto& e : d.cfg.decays) {
    Impl::DecayState s;
    s.channel = e.channel;
    s.probability = e.probability;
    s.logMiss = e.probability < 1.0 ? std::log1p(-e.probability) : 0.0;
    s.delayLsb = e.delay_ps / d.lsbPs;
    double total = 0.0;
    for (const auto& k : e.components) total += k.amplitude * k.tau_ps;
    double sum = 0.0;
    for (const auto& k : e.components) {
      s.tauLsb.push_back(k.tau_ps / d.lsbPs);
      sum += k.amplitude * k.tau_ps / total;
      s.share.push_back(sum);
    }
    s.share.back() = 1.0;
    s.rng = Rng(splitmix64(seeder));
    d.decays.push_back(std::move(s));
  }
  for (const auto& l : d.cfg.lights) {
    Impl::LightState s;
    s.cfg = l;
    s.rng = Rng(splitmix64(seeder));
    s.timeLsb = l.time_ps / d.lsbPs;
    const double rate = l.rate_hz * 1e-12 * d.lsbPs;  // per LSB
    double background = 0.0;
    if (l.kind == LightKind::single_photon) {
      // A fraction of uncorrelated light on each side fills the dip up to g2_zero:
      // g2(0) = 1 - (1 - background)^2. The emitter's renewal process (two exponential stages
      // whose rates add up to 1 / time) gives g2(tau) = 1 - exp(-|tau| / time).
      background = 1.0 - std::sqrt(1.0 - l.g2_zero);
      const double emitter = 2.0 * (1.0 - background) * rate;
      const double sumRates = 1.0 / s.timeLsb;
      const double disc = std::sqrt(std::max(0.0, sumRates * sumRates - 4.0 * emitter * sumRates));
      s.firstMeanLsb = 2.0 / (sumRates - disc);
      s.secondMeanLsb = 2.0 / (sumRates + disc);
    } else {
      // Pairs whose photons lie a Laplace-distributed time apart: their share of the rate
      // makes the peak g2_zero - 1 high.
      const double pairRate = (l.g2_zero - 1.0) * 2.0 * s.timeLsb * rate * rate;
      background = pairRate / rate;
      s.pairs = PoissonProcess(splitmix64(seeder));
      s.pairs.setMeanGap(pairRate > 0.0 ? 1.0 / pairRate : 0.0);
      background = 1.0 - background;
    }
    s.backgroundA = PoissonProcess(splitmix64(seeder));
    s.backgroundB = PoissonProcess(splitmix64(seeder));
    s.backgroundA.setMeanGap(background > 0.0 ? 1.0 / (background * rate) : 0.0);
    s.backgroundB.setMeanGap(background > 0.0 ? 1.0 / (background * rate) : 0.0);
    d.lights.push_back(std::move(s));
  }
  if (d.cfg.scanner.enabled) {
    const Scanner& s = d.cfg.scanner;
    auto marker = [&](unsigned channel, double period) {
      PeriodicSource p;
      p.period_ps = period;
      p.high_ps = s.marker_width_ps;
      p.phase_ps = s.start_ps;
      p.amplitude_v = s.marker_amplitude_v;
      d.channels[channel].markers.push_back(p);
    };
    marker(s.pixel_channel, s.dwell_ps);
    marker(s.line_channel, s.dwell_ps * s.pixels);
    marker(s.frame_channel, s.dwell_ps * s.pixels * s.lines);
    d.scanStartLsb = s.start_ps / d.lsbPs;
    d.scanDwellLsb = s.dwell_ps / d.lsbPs;
    if (s.probability > 0.0) {
      d.scanEmitter = true;
      d.scan.channel = s.emitter_channel;
      d.scan.probability = s.probability;
      d.scan.logMiss = s.probability < 1.0 ? std::log1p(-s.probability) : 0.0;
      d.scan.delayLsb = s.delay_ps / d.lsbPs;
      d.scan.tauLsb = {s.tau_min_ps / d.lsbPs};
      d.scan.share = {1.0};
      d.scan.rng = Rng(splitmix64(seeder));
    }
  }
  // Drawn after every other seed, so that an instrument without them keeps its edges.
  for (const auto& e : d.cfg.shared_pairs) {
    Impl::SharedState s;
    s.cfg = e;
    s.meanGapPs = 1e12 / e.rate_hz;
    s.blockPs = static_cast<long double>(kPairsPerBlock) * static_cast<long double>(s.meanGapPs);
    s.response = Rng(splitmix64(seeder));
    d.shared.push_back(s);
  }
  if (!d.cfg.clock.identity()) {
    auto& k = d.clock;
    k.on = true;
    k.cfg = d.cfg.clock;
    k.lsb = static_cast<long double>(d.lsbPs);
    k.noiseLsb = d.cfg.clock.phase_noise_ps / d.lsbPs;
    k.margin = static_cast<std::int64_t>(std::ceil(8.0 * k.noiseLsb)) + 1;
    k.rng = Rng(splitmix64(seeder));
  }
}

PixelTruth scannerTruth(const Scanner& s, std::uint32_t x, std::uint32_t y) {
  const double fx = s.pixels > 1 ? static_cast<double>(x) / (s.pixels - 1) : 0.0;
  const double fy = s.lines > 1 ? static_cast<double>(y) / (s.lines - 1) : 0.0;
  return {s.tau_min_ps + (s.tau_max_ps - s.tau_min_ps) * fx, 1.0 - (1.0 - s.brightness_min) * fy};
}

SignalModel::~SignalModel() = default;
SignalModel::SignalModel(SignalModel&&) noexcept = default;
SignalModel& SignalModel::operator=(SignalModel&&) noexcept = default;

const SignalConfig& SignalModel::config() const {
  return d_->cfg;
}
unsigned SignalModel::channels() const {
  return static_cast<unsigned>(d_->channels.size());
}

void SignalModel::generate(std::int64_t t0, std::int64_t t1, std::vector<Event>& out) {
  Impl& d = *d_;
  if (d.clock.on) {
    d.generateLocal(t0, t1, out);
  } else {
    d.generateTrue(t0, t1, out);
  }
}

void SignalModel::reset() {
  d_->started = false;
  d_->clock.started = false;
}

void SignalModel::setThreshold(unsigned channel, double volts) {
  auto& c = d_->channels.at(channel);
  if (!std::isfinite(volts)) throw std::invalid_argument("signal model: threshold not finite");
  c.threshold = volts;
  d_->updateNoise(c);
  // Memoryless: redraw the next noise crossing at the new rate from where generation stands.
  if (d_->started) c.noise.restart(d_->end);
}

void SignalModel::setEdgeMask(unsigned channel, std::uint8_t edges) {
  d_->channels.at(channel).edges = edges & 3;
}

double SignalModel::threshold(unsigned channel) const {
  return d_->channels.at(channel).threshold;
}

double SignalModel::expectedRate(unsigned channel) const {
  const Impl& d = *d_;
  const auto& c = d.channels.at(channel);
  const double eff = efficiency(c.cfg.amplitude_v, c.cfg.amplitude_spread_v, c.threshold);
  const double syncRate = d.cfg.sync.period_ps > 0 ? 1e12 / d.cfg.sync.period_ps : 0.0;
  double rate = (c.cfg.rate_hz + c.cfg.dark_rate_hz) * eff + d.noiseRate(c);
  for (const auto& e : d.cfg.decays) {
    if (e.channel == channel) rate += syncRate * e.probability * eff;
  }
  for (const auto& l : d.cfg.lights) {
    if (l.a == channel || l.b == channel) rate += l.rate_hz * eff;
  }
  if (d.cfg.scanner.enabled && d.cfg.scanner.emitter_channel == channel) {
    rate += syncRate * d.cfg.scanner.probability * (1.0 + d.cfg.scanner.brightness_min) / 2 * eff;
  }
  for (const auto& m : c.markers) {
    rate += 1e12 / m.period_ps * efficiency(m.amplitude_v, 0.0, c.threshold);
  }
  if (channel == 0) rate += syncRate * efficiency(d.cfg.sync.amplitude_v, 0.0, c.threshold);
  if (c.periodic) {
    rate += 1e12 / c.periodic->period_ps * efficiency(c.periodic->amplitude_v, 0.0, c.threshold);
  }
  for (const auto& e : d.cfg.shared_pairs) {
    if (e.channel == channel) rate += e.rate_hz * eff;
  }
  for (const auto& p : d.cfg.pairs) {
    if (p.b != channel) continue;
    double trigger = d.cfg.channels[p.a].rate_hz;
    if (p.a == 0) trigger += syncRate;
    rate += trigger * p.probability * eff;
  }
  // Every detection may bring an afterpulse, which may bring one in turn.
  return rate / (1.0 - c.cfg.afterpulse_probability);
}

void SignalModel::setPeriodicSource(unsigned channel, std::optional<PeriodicSource> source) {
  Impl& d = *d_;
  auto& c = d.channels.at(channel);
  if (source) checkPeriodic(*source);
  auto& list = d.cfg.periodic;
  std::erase_if(list, [channel](const auto& entry) { return entry.first == channel; });
  if (source) list.emplace_back(channel, *source);
  c.periodic = std::move(source);
}

std::optional<PeriodicSource> SignalModel::periodicSource(unsigned channel) const {
  return d_->channels.at(channel).periodic;
}

std::int64_t SignalModel::psToLsb(double ps) const {
  return static_cast<std::int64_t>(std::floor(ps / d_->lsbPs));
}
double SignalModel::lsbToPs(std::int64_t lsb) const {
  return static_cast<double>(lsb) * d_->lsbPs;
}
double SignalModel::lsbPs() const {
  return d_->lsbPs;
}

}  // namespace tdcsim
