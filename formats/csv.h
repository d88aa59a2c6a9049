// Time tags as CSV that analysis tools read: a line naming the columns, the recording's comment
// lines, then one line per tag ("channel,edge,time").
//
//   channel,edge,time_ps
//   # Acquistion time: ...        (the comment lines of the recording, as it wrote them)
//   1,R,123456
//
// The names line comes first so that numpy.genfromtxt(names=True) and spreadsheet programs
// take it as the header; they skip the comment lines after it.
#pragma once

#include <cstdint>
#include <string>

#include "photonhdf5.h"

namespace tdcformats {

__extension__ typedef unsigned __int128 CsvU128;

class CsvTimes {
 public:
  enum class Unit {
    File,         // the recording's own unit (integer)
    Picoseconds,  // integer picoseconds, rounded to the nearest
    Seconds,      // seconds, every digit the unit resolves
    Scaled,       // an integer count of `scaledFs` femtoseconds, rounded
  };
  CsvTimes(const TTMFileReader::header& h, Unit unit, double scaledFs = 0);

  // "channel,edge,time..." with a newline.
  std::string columns() const;
  // Appends "channel,R|F,time\n".
  void append(std::string& out, const Tag& t) const;

 private:
  void appendTime(std::string& out, std::uint64_t t) const;
  Unit unit_;
  double unitFs_ = 0;
  double scaledFs_ = 0;
  // Exact: the unit is num / den femtoseconds.
  bool exact_ = false;
  CsvU128 num_ = 0, den_ = 1;
};

}  // namespace tdcformats
