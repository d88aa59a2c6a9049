/*
 * Declares, as constant tables, the result fields of every measurement and serves them three ways.
 * A name lookup over kAll finds a measurement's table. csvHeader turns the rows marked for CSV
 * into a header line. FieldCheck collects the rows one interface writes and checks each write
 * against them. A FieldCheck is used in order: construct it, call take() once per field written,
 * then done(). It holds pointers into the static tables, so they stay valid for as long as the
 * program runs. Its taken_ flags run parallel to fields_.
 */
#include "fields.h"

#include <stdexcept>
#include <string>

namespace tdcmeasure {
namespace {

// One-letter aliases of the FieldIn bits keep each table row short; they combine with |, so J | O
// is a JSON field some runs leave out. B is J | P and has no CSV bit, so CSV columns are always
// separate rows marked C.
constexpr unsigned J = kInJson, P = kInPython, B = kInBoth, C = kInCsv, O = kOptional;

// What every result says besides its own data.
constexpr ResultField kCommon[] = {
    {"lost_tags", "", "tags the instrument lost while the measurement ran", B},
    {"lost_time_s", "s", "tag time the lost tags stand for, left out of the duration", B,
     "lost_time"},
    {"lost_time_exact", "", "whether lost_time_s is exact (only when nothing was lost)", B},
    {"source", "", "where the tags came from: the instrument, the files read or the publisher", J},
    {"tags", "", "tags the run read", J},
    {"out_of_order", "", "tags left out for coming later than the reorder window allows", J},
    {"reordered_records", "", "records of the files read that were put back in order", J | O},
    {"missed_tags", "", "tags the publisher sent that the run did not receive", J | O},
    {"group", "",
     "a group of instruments: each one's address, serial number, channels, tags, losses and "
     "time-base figures, and how the time base was set",
     J | O},
    {"elapsed_s", "s", "wall-clock time the run took", J},
    {"interrupted", "", "whether the run was ended by Ctrl-C", J},
    {"measurement", "", "the measurement's name", J},
};

// Rows marked C are the CSV columns in the order written, whatever rows lie between them;
// csvHeader("countrate") gives "channel,count,rate_hz".
constexpr ResultField kCountRate[] = {
    {"channels", "", "the channels counted (JSON: one object per channel)", B},
    {"counts", "", "tags per channel", P},
    {"rates", "Hz", "tags per second of tag time per channel", P},
    {"duration_s", "s", "tag time measured, less the time lost", B, "duration"},
    {"channel", "", "the channel", C},
    {"count", "", "its tags", C},
    {"rate_hz", "Hz", "its tags per second", C},
};

// The C column "ch{channel}" expands once per channel: with channels {1, 3} the header is
// "bin_start_s,ch1,ch3". With no channels given, that column is left out entirely.
constexpr ResultField kCountTrace[] = {
    {"channels", "", "the channels counted (JSON: one object per channel)", B},
    {"counts", "", "tags per channel and bin", P},
    {"bin_edges_s", "s", "edges of the bins, from the first tag after start or clear", B, "edges"},
    {"bin_width_s", "s", "the bin width used", J},
    {"bin_width_requested_s", "s", "the bin width asked for", J},
    {"bin_width_rounded", "", "whether the width used differs from the one asked for", J},
    {"bin_start_s", "s", "the bin's start", C},
    {"ch{channel}", "", "tags of that channel in the bin", C},
};

// "singles" is JSON only; the CSV has one row per group, and Python has counts and rates per group
// instead.
constexpr ResultField kCoincidences[] = {
    {"groups", "", "the channel groups (JSON: one object per group)", B},
    {"counts", "", "coincidences per group", P},
    {"rates", "Hz", "coincidences per second of tag time per group", P},
    {"duration_s", "s", "tag time measured, less the time lost", B, "duration"},
    {"window_s", "s", "the coincidence window", J},
    {"singles", "", "tags and rates of each channel of the groups", J},
    {"group", "", "the group's channels", C},
    {"count", "", "its coincidences", C},
    {"rate_hz", "Hz", "its coincidences per second", C},
};

// Fields of the histograms of time differences between two channels.
#define TDC_PAIR_HISTOGRAM_FIELDS                                                              \
  {"counts", "", "pairs per bin", B}, {"bin_edges_s", "s", "edges of the bins", B, "edges"}, { \
    "duration_s", "s", "tag time measured, less the time lost", B, "duration"                  \
  }

// Opens with the three pair-histogram rows from the macro. "g2" has two rows, one B and one C; a
// FieldCheck keeps only rows with a bit of its `where`, so for kInJson or kInPython only the B row
// is found and take("g2") does not hit the CSV one.
constexpr ResultField kCorrelation[] = {
    TDC_PAIR_HISTOGRAM_FIELDS,
    {"g2", "", "counts normalised by what uncorrelated channels give (NaN: no time yet)", B},
    {"g2_note", "", "why g2 is not what it seems, or null", B},
    {"counts_a", "", "tags on channel a", B},
    {"counts_b", "", "tags on channel b", B},
    {"a", "", "channel a", J},
    {"b", "", "channel b", J},
    {"range_s", "s", "the lags covered, either side of 0", J},
    {"bin_width_s", "s", "the bin width used", J},
    {"bin_width_requested_s", "s", "the bin width asked for", J},
    {"bin_width_rounded", "", "whether the width used differs from the one asked for", J},
    {"bin_width_units", "", "the bin width in time units", J},
    {"pairs", "", "pairs within the range", J},
    {"peak_s", "s", "centre of the fullest bin, or null", J},
    {"g2_zero", "", "g2 at zero lag, or null", J},
    {"g2_zero_window_s", "s", "the lags around 0 that g2_zero averages", J},
    {"bin_centre_s", "s", "the bin's centre", C},
    {"count", "", "its pairs", C},
    {"g2", "", "its g2", C},
};

// The "fit" object itself is described by kDecayFit; here it is one JSON field, present in every
// JSON result, even if null.
constexpr ResultField kLifetime[] = {
    TDC_PAIR_HISTOGRAM_FIELDS,
    {"starts", "", "start tags", B},
    {"stops", "", "stop tags", B},
    {"start", "", "the start channel", J},
    {"stop", "", "the stop channel", J},
    {"mode", "", "single-start or multi-start", J},
    {"bin_width_s", "s", "the bin width used", J},
    {"bin_width_requested_s", "s", "the bin width asked for", J},
    {"bin_width_rounded", "", "whether the width used differs from the one asked for", J},
    {"bin_width_units", "", "the bin width in time units", J},
    {"fit", "", "the decay fitted, why none, or null when none was asked for", J},
    {"bin_centre_s", "s", "the bin's centre", C},
    {"count", "", "its pairs", C},
};

// A decay fitted to a lifetime histogram (the tool's "fit" of a lifetime, Python's
// fit_decay()); JSON gives each exponential as an object of tau_s, tau_error_s and amplitude.
constexpr ResultField kDecayFit[] = {
    {"components", "", "the exponentials fitted, shortest first", J | O},
    {"tau_s", "s", "the decay time of each exponential", P, "taus"},
    {"tau_error_s", "s", "the standard error of each decay time", P, "tau_errors"},
    {"amplitude", "", "counts per bin of each exponential at from_s", P, "amplitudes"},
    {"background", "", "counts per bin without the decay", B | O},
    {"from_s", "s", "start of the range fitted", B | O, "start"},
    {"to_s", "s", "end of the range fitted", B | O, "end"},
    {"chi2_per_dof", "", "chi-squared per degree of freedom (about 1 for a good fit)", B | O},
    {"converged", "", "whether the fit converged", B | O},
    {"refused", "", "why the histogram gives no fit (no counts, too few bins)", J | O},
};

// "lag_s", "bin_width_s", "counts"-like names repeat as C rows for the per-lag CSV; the B and C
// rows never meet in one FieldCheck.
constexpr ResultField kMultiTau[] = {
    {"lag_s", "s", "the lags", B, "lags"},
    {"bin_width_s", "s", "the width of each lag's bin", B, "widths"},
    {"counts", "", "pairs per lag", B},
    {"g2", "", "counts normalised by what uncorrelated channels give", B},
    {"G", "", "g2 - 1", B},
    {"g2_note", "", "why g2 is not what it seems, or null", B},
    {"counts_a", "", "tags on channel a", B},
    {"counts_b", "", "tags on channel b", B},
    {"duration_s", "s", "tag time measured, less the time lost", B, "duration"},
    {"base_width_s", "s", "the finest bin width", B, "base_width"},
    {"a", "", "channel a", J},
    {"b", "", "channel b", J},
    {"lags_per_octave", "", "lags per doubling of the lag", J},
    {"lag_s", "s", "the lag", C},
    {"bin_width_s", "s", "its bin width", C},
    {"count", "", "its pairs", C},
    {"g2", "", "its g2", C},
    {"G", "", "its G", C},
};

// "end" and "window_s" are both optional, since a window is closed either by a channel or by a
// fixed length; "count_ch{channel}" expands per channel, e.g. channel 2 gives "count_ch2".
constexpr ResultField kMarkers[] = {
    {"channels", "", "the channels counted", B},
    {"start_s", "s", "start of each window kept, oldest first", B, "starts"},
    {"length_s", "s", "length of each window kept", B, "lengths"},
    {"counts", "", "tags per channel and window", B},
    {"windows", "", "windows closed since start or clear", B},
    {"begin", "", "the channel that opens a window", J},
    {"end", "", "the channel that closes a window", J | O},
    {"window_s", "s", "the window's length when no channel closes it", J | O},
    {"start_s", "s", "the window's start", C},
    {"length_s", "s", "its length", C},
    {"count_ch{channel}", "", "tags of that channel in it", C},
};

// Rows marked B | O (the histograms and "note") may be absent from the JSON: the histograms only
// when per-pixel bins are asked for, the note only when something went wrong.
constexpr ResultField kFlim[] = {
    {"counts", "", "photons per pixel over the ended frames", B},
    {"mean_arrival_s", "s", "mean photon arrival after the sync per pixel (NaN: none)", B,
     "mean_arrival"},
    {"frame_counts", "", "photons per pixel of the last ended frame", B},
    {"frame_mean_arrival_s", "s", "mean arrival per pixel of the last ended frame", B,
     "frame_mean_arrival"},
    {"histogram_edges_s", "s", "edges of the per-pixel arrival histograms", B | O,
     "histogram_edges"},
    {"histograms", "", "arrival histogram per pixel", B | O},
    {"frames", "", "frames ended", B},
    {"photons", "", "photons placed in a pixel", B},
    {"outside", "", "photons outside every pixel", B},
    {"frame_markers", "", "frame markers seen", B},
    {"note", "", "what went wrong with the markers, or none", B | O},
    {"pixels", "", "pixels per line", J},
    {"lines", "", "lines per frame", J},
    {"pixel", "", "the pixel marker channel", J},
    {"line", "", "the line marker channel", J},
    {"frame", "", "the frame marker channel", J},
    {"photon", "", "the photon channel", J},
    {"sync", "", "the laser sync channel", J},
    {"x", "", "the pixel's column", C},
    {"y", "", "the pixel's line", C},
    {"count", "", "its photons", C},
    {"mean_arrival_s", "s", "its mean arrival", C},
    {"frame_count", "", "its photons in the last frame", C},
    {"frame_mean_arrival_s", "s", "its mean arrival in the last frame", C},
};

// The "formerly" entries ("period", "taus", "tdev" …) are the older Python names still served as
// aliases.
constexpr ResultField kStability[] = {
    {"period_s", "s", "the nominal period", B, "period"},
    {"measured_period_s", "s", "the least-squares period of the edges", B, "measured_period"},
    {"note", "", "why the deviations are not what they seem, or null", B},
    {"edges", "", "edges measured", B, "edge_count"},
    {"tau_s", "s", "the averaging times", B, "taus"},
    {"adev", "", "Allan deviation (fractional)", B},
    {"mdev", "", "modified Allan deviation (fractional)", B},
    {"tdev_s", "s", "time deviation", B, "tdev"},
    {"terms", "", "terms each deviation averages", B},
    {"phase_s", "s", "phase error of each edge", B, "phase"},
    {"frequency", "", "fractional frequency error between edges", B},
    {"channel", "", "the channel measured", J},
    {"tau_s", "s", "the averaging time", C},
    {"adev", "", "its Allan deviation", C},
    {"mdev", "", "its modified Allan deviation", C},
    {"tdev_s", "s", "its time deviation", C},
};

// The CSV has one row per (x, y) bin pair: the two bin centres and the count.
constexpr ResultField kHist2D[] = {
    {"counts", "", "pairs per x and y bin", B},
    {"x_edges_s", "s", "edges of the x bins", B, "x_edges"},
    {"y_edges_s", "s", "edges of the y bins", B, "y_edges"},
    {"starts", "", "start tags", B},
    {"missed", "", "starts without both an x and a y tag in range", B},
    {"duration_s", "s", "tag time measured, less the time lost", B, "duration"},
    {"start", "", "the start channel", J},
    {"x", "", "the x channel", J},
    {"y", "", "the y channel", J},
    {"x_centre_s", "s", "the x bin's centre", C},
    {"y_centre_s", "s", "the y bin's centre", C},
    {"count", "", "its pairs", C},
};

// "starts_after_last_row" belongs to the mode in which the rows stop instead of wrapping; it is
// written in both cases, so it is not optional.
constexpr ResultField kTimeDiff[] = {
    {"counts", "", "pairs per row and bin", B},
    {"bin_edges_s", "s", "edges of the bins", B, "edges"},
    {"row_starts", "", "starts per row", B},
    {"sweeps", "", "sweeps through the rows", B},
    {"starts", "", "start tags", B},
    {"starts_after_last_row", "", "starts after the last row, when the rows stop", B},
    {"duration_s", "s", "tag time measured, less the time lost", B, "duration"},
    {"start", "", "the start channel", J},
    {"stop", "", "the stop channel", J},
    {"sweep", "", "the channel that moves to the next row", J},
    {"after_last_row", "", "wrap or stop", J},
    {"row", "", "the row", C},
    {"bin_centre_s", "s", "the bin's centre", C},
    {"count", "", "its pairs", C},
};

// Fields of the histograms with logarithmic bins.
#define TDC_LOG_HISTOGRAM_FIELDS                                                            \
  TDC_PAIR_HISTOGRAM_FIELDS, {"log_bins", "", "bins per decade", J},                        \
      {"first_edge_s", "s", "the first bin's start", J},                                    \
      {"range_s", "s", "the last bin's end", J}, {"bin_from_s", "s", "the bin's start", C}, \
      {"bin_to_s", "s", "its end", C}, {                                                    \
    "count", "", "its pairs", C                                                             \
  }

// The macro chain expands to the three pair-histogram rows, the three JSON log-bin rows and the
// CSV columns bin_from_s, bin_to_s, count; the single "g2" row marked B | C then adds a fourth
// column, giving "bin_from_s,bin_to_s,count,g2".
constexpr ResultField kLogCorrelation[] = {
    TDC_LOG_HISTOGRAM_FIELDS,
    {"g2", "", "counts normalised by what uncorrelated channels give", B | C},
    {"g2_note", "", "why g2 is not what it seems, or null", B},
    {"counts_a", "", "tags on channel a", B},
    {"counts_b", "", "tags on channel b", B},
    {"a", "", "channel a", J},
    {"b", "", "channel b", J},
};

// The same expansion without g2, so its CSV header is "bin_from_s,bin_to_s,count".
constexpr ResultField kLogLifetime[] = {
    TDC_LOG_HISTOGRAM_FIELDS,
    {"starts", "", "start tags", B},
    {"stops", "", "stop tags", B},
    {"start", "", "the start channel", J},
    {"stop", "", "the stop channel", J},
};

#undef TDC_LOG_HISTOGRAM_FIELDS
#undef TDC_PAIR_HISTOGRAM_FIELDS

// Lookups scan this array in order and return the first match, so each measurement name must
// appear once; "common" comes first as the header promises.
constexpr MeasurementFields kAll[] = {
    {"common", kCommon},           {"countrate", kCountRate},
    {"counttrace", kCountTrace},   {"coincidences", kCoincidences},
    {"correlation", kCorrelation}, {"lifetime", kLifetime},
    {"decayfit", kDecayFit},       {"multitau", kMultiTau},
    {"markers", kMarkers},         {"flim", kFlim},
    {"stability", kStability},     {"hist2d", kHist2D},
    {"timediff", kTimeDiff},       {"logcorrelation", kLogCorrelation},
    {"loglifetime", kLogLifetime},
};

}  // namespace

// The span views the static constexpr array directly, so it never dangles and nothing is copied.
std::span<const MeasurementFields> resultFields() {
  return kAll;
}

// Linear search over 15 entries; an unknown name throws instead of returning an empty table, so a
// misspelt measurement cannot pass silently.
const MeasurementFields& resultFieldsOf(std::string_view measurement) {
  for (const auto& m : kAll) {
    if (m.measurement == measurement) return m;
  }
  throw std::out_of_range("no measurement named '" + std::string(measurement) + "'");
}

std::string csvHeader(std::string_view measurement, std::span<const unsigned int> channels) {
  std::string header;
  // A comma goes before every column but the first, so the header has no leading or trailing
  // comma.
  const auto add = [&header](std::string_view column) {
    if (!header.empty()) header += ',';
    header += column;
  };
  for (const auto& f : resultFieldsOf(measurement).fields) {
    // Only CSV rows count; JSON and Python rows of the same name are skipped.
    if (!(f.in & kInCsv)) continue;
    const auto at = f.name.find("{channel}");
    if (at == std::string_view::npos) {
      add(f.name);
      continue;
    }
    for (unsigned int c : channels) {
      // The 9 skipped characters are the length of "{channel}", so text on either side of it is
      // kept.
      add(std::string(f.name.substr(0, at)) + std::to_string(c) +
          std::string(f.name.substr(at + 9)));
    }
  }
  return header;
}

FieldCheck::FieldCheck(std::string_view measurement, unsigned where)
    : measurement_(measurement), where_(where) {
  const auto add = [this](const MeasurementFields& m) {
    for (const auto& f : m.fields) {
      // A row is kept when it shares any bit with `where`: with kInJson, rows marked J, B, J | O
      // and B | O are kept and C rows are dropped.
      if (f.in & where_) fields_.push_back(&f);
    }
  };
  const auto& own = resultFieldsOf(measurement);
  // The common rows go first, so done() reports a missing common field before the measurement's
  // own. "decayfit" is a part of a lifetime result, not a result of its own, and adding "common"
  // twice would make every field appear to be declared twice.
  if (measurement != "decayfit" && measurement != "common") add(resultFieldsOf("common"));
  add(own);
  // One flag per kept row, all unwritten to start with.
  taken_.assign(fields_.size(), false);
}

// Takes the first kept row with that name. A name that exists only for the other interface or only
// in the CSV is refused the same way as an unknown one.
const ResultField& FieldCheck::take(std::string_view name) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->name != name) continue;
    if (taken_[i]) {
      throw std::logic_error("result field '" + std::string(name) + "' of " + measurement_ +
                             " written twice");
    }
    taken_[i] = true;
    return *fields_[i];
  }
  throw std::logic_error("result field '" + std::string(name) + "' is not declared for " +
                         measurement_);
}

// Reports only the first missing field; optional rows may stay unwritten, and written ones need no
// further check.
void FieldCheck::done() const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!taken_[i] && !(fields_[i]->in & kOptional)) {
      throw std::logic_error("result field '" + std::string(fields_[i]->name) + "' of " +
                             measurement_ + " not written");
    }
  }
}

}  // namespace tdcmeasure
