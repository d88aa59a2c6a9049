// Small, fast pseudo-random generator of the virtual instrument. Its output is the same on
// every platform (the standard distributions are not), so a seed reproduces a run anywhere.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace tdcsim {

// Tables of the ziggurat for the unit exponential (Marsaglia and Tsang): 256 layers of equal
// area v. Layer 0 is the base rectangle [0, x[0]) x [0, f(r)) together with the tail beyond r;
// layer i >= 1 spans [0, x[i]) x [f(x[i]), f(x[i + 1])), with x[1] = r, x[256] = 0.
struct ExponentialZiggurat {
  static constexpr double r = 7.69711747013104972;   // start of the tail
  static constexpr double v = 3.949659822581572e-3;  // area of each layer
  std::array<double, 257> x{};                       // right edges of the layers
  std::array<double, 257> f{};                       // exp(-x[i])

  // Computes the tables (use get() for the shared ones).
  ExponentialZiggurat() {
    x[1] = r;
    f[1] = std::exp(-r);
    x[0] = v / f[1];
    f[0] = 0.0;
    for (int i = 1; i < 255; ++i) {
      x[i + 1] = -std::log(v / x[i] + f[i]);
      f[i + 1] = std::exp(-x[i + 1]);
    }
    x[256] = 0.0;
    f[256] = 1.0;
  }

  // The tables, computed once per process (thread-safe).
  static const ExponentialZiggurat& get() {
    static const ExponentialZiggurat tables;
    return tables;
  }
};

// The next output of the splitmix64 generator whose state is `state` (advanced); also a good
// mixer for deriving seeds.
inline std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// xoshiro256**, seeded through splitmix64.
class Rng {
 public:
  // Seeded with 0.
  Rng() : Rng(0) {}
  // Every seed gives its own sequence, the same on every platform.
  explicit Rng(std::uint64_t seed) {
    for (auto& word : s_) word = splitmix64(seed);
  }

  // 64 uniformly distributed bits.
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in (0, 1): safe under log.
  double uniformOpen() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
  // Unit exponential. The ziggurat accepts about 99 % of draws with one multiplication and one
  // comparison; the rest test the wedge under the curve or draw from the tail, which the
  // exponential's lack of memory makes r plus another exponential.
  double exponential() {
    const ExponentialZiggurat& z = ExponentialZiggurat::get();
    const std::uint64_t bits = next();
    const auto i = static_cast<unsigned>(bits & 0xFF);  // layer: bits 0-7
    const double x = static_cast<double>(bits >> 11) * 0x1.0p-53 * z.x[i];
    if (x < z.x[i + 1]) [[likely]]
      return x;
    return exponentialBeyond(i, x);
  }
  // Standard normal (mean 0, standard deviation 1), by the polar method; draws come in pairs.
  double gaussian() {
    if (haveSpare_) {
      haveSpare_ = false;
      return spare_;
    }
    double u, v, s;
    do {
      u = 2.0 * uniform() - 1.0;
      v = 2.0 * uniform() - 1.0;
      s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    spare_ = v * f;
    haveSpare_ = true;
    return u * f;
  }

 private:
  // The ziggurat's rare cases: x of layer i lies beyond the next layer's edge.
  [[gnu::noinline]] double exponentialBeyond(unsigned i, double x) {
    const ExponentialZiggurat& z = ExponentialZiggurat::get();
    for (;;) {
      if (i == 0) return ExponentialZiggurat::r - std::log(uniformOpen());
      if (z.f[i] + (z.f[i + 1] - z.f[i]) * uniform() < std::exp(-x)) return x;
      const std::uint64_t bits = next();
      i = static_cast<unsigned>(bits & 0xFF);
      x = static_cast<double>(bits >> 11) * 0x1.0p-53 * z.x[i];
      if (x < z.x[i + 1]) return x;
    }
  }

  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4] = {};
  double spare_ = 0.0;
  bool haveSpare_ = false;
};

}  // namespace tdcsim
