/*
 * Writes time tags as CSV lines, converting each raw timestamp to the unit chosen at construction.
 * The constructor decides once whether the recording's unit is an exact fraction num/den of
 * femtoseconds. When it is, appendTime prints picoseconds and seconds with 128-bit integer
 * arithmetic; otherwise it uses long double. columns gives the header line that matches the unit,
 * and append writes one tag per line after it.
 */
#include "csv.h"

#include <fmt/format.h>

#include <cmath>

namespace tdcformats {

namespace {

// Collects the decimal digits least significant first, then pushes them in reverse. 48 bytes hold
// the 39 digits of the largest 128-bit value, and the do loop makes zero print as "0".
void appendU128(std::string& out, CsvU128 v) {
  char buf[48];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

CsvTimes::CsvTimes(const TTMFileReader::header& h, Unit unit, double scaledFs)
    : unit_(unit), unitFs_(h.unitFs()), scaledFs_(scaledFs) {
  // The unit as a fraction of femtoseconds, when it is one: P / 2^F without a conversion, or a
  // whole number of femtoseconds (the unit a module was asked to convert to).
  if (h.conversionFactor == 0 && h.fineBits <= 60 && h.tdcPeriodFs < (std::uint64_t{1} << 40)) {
    // The limits keep t * num below 2^104 and den * 10^15 below 2^110, so neither overflows 128
    // bits. Example: a period of 4000000 fs with 10 fine bits gives 4000000/1024 fs per unit.
    exact_ = true;
    num_ = h.tdcPeriodFs;
    den_ = static_cast<CsvU128>(1) << h.fineBits;
  } else if (std::abs(unitFs_ - std::round(unitFs_)) < 1e-6 && unitFs_ >= 1 && unitFs_ < 1e12) {
    exact_ = true;
    num_ = static_cast<CsvU128>(std::llround(unitFs_));
    den_ = 1;
  }
}

std::string CsvTimes::columns() const {
  switch (unit_) {
    case Unit::Picoseconds:
      return "channel,edge,time_ps\n";
    case Unit::Seconds:
      return "channel,edge,time_s\n";
    default:
      return "channel,edge,time\n";
  }
}

void CsvTimes::append(std::string& out, const Tag& t) const {
  fmt::format_to(std::back_inserter(out), "{:d},{:c},", static_cast<unsigned>(t.channel),
                 t.edge == Tag::FALLING ? 'F' : 'R');
  appendTime(out, t.timestamp);
  out.push_back('\n');
}

void CsvTimes::appendTime(std::string& out, std::uint64_t t) const {
  switch (unit_) {
    case Unit::File:
      fmt::format_to(std::back_inserter(out), "{:d}", t);
      return;
    case Unit::Scaled: {
      const long double v = static_cast<long double>(t) * unitFs_ / scaledFs_;
      fmt::format_to(std::back_inserter(out), "{:d}", static_cast<std::uint64_t>(std::llroundl(v)));
      return;
    }
    case Unit::Picoseconds:
      if (exact_) {
        // round(t * num / (den * 1000))
        const CsvU128 n = static_cast<CsvU128>(t) * num_;
        // Adding d/2 rounds half up. Example: t=1, num=4000000, den=1024 gives n=4000000 and
        // d=1024000, and (4000000+512000)/1024000 = 4, so 3.906 ps prints as 4.
        const CsvU128 d = den_ * 1000;
        appendU128(out, (n + d / 2) / d);
      } else {
        fmt::format_to(std::back_inserter(out), "{:.0f}",
                       static_cast<double>(static_cast<long double>(t) * unitFs_ / 1000));
      }
      return;
    case Unit::Seconds:
      if (exact_) {
        // t * num / (den * 1e15) seconds, every digit (the fraction ends: den is 2^k or 1).
        const CsvU128 n = static_cast<CsvU128>(t) * num_;
        // Prints the integer part, then one digit per step of remainder times ten. Example: t=1,
        // num=4000000, den=1024 prints "0.00000000000390625".
        const CsvU128 d = den_ * 1000000000000000ull;
        appendU128(out, n / d);
        CsvU128 r = n % d;
        if (r != 0) {
          out.push_back('.');
          while (r != 0) {
            r *= 10;
            out.push_back(static_cast<char>('0' + static_cast<int>(r / d)));
            r %= d;
          }
        }
      } else {
        const long double s = static_cast<long double>(t) * unitFs_ * 1e-15L;
        fmt::format_to(std::back_inserter(out), "{:.21g}", s);
      }
      return;
  }
}

}  // namespace tdcformats
