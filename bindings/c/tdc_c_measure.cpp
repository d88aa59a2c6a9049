/*
 * Implements the C handles for tag streams and measurements over tdcmeasure: tdc_stream wraps a
 * TagStream, and tdc_measurement wraps one Measurement with a Kind that decides which static_cast
 * each accessor applies. Every handle in use is kept in one of two registries under handlesMutex,
 * so a null, destroyed or forged pointer is refused before it is dereferenced. Each extern "C"
 * function runs its body in guarded, which turns a Failure or standard exception into a tdc_status
 * and a last-error text, and clears that text on success. Measurements are created on a stream
 * found through streamOf. Their results are read back by copying getData() vectors into caller
 * arrays, with count always receiving the size.
 */
#include "tdc_c_measure.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "decayfit.h"
#include "flim.h"
#include "logbins.h"
#include "markers.h"
#include "measurements.h"
#include "multitau.h"
#include "stability.h"
#include "tagstream.h"
#include "timediff.h"

// Receives the text of every call guarded completes: empty on success, the failure's text
// otherwise.
void tdcCSetLastError(std::string text);

// batch is reused by each push, so its capacity carries over between calls.
struct tdc_stream {
  std::unique_ptr<tdcmeasure::TagStream> stream;
  std::vector<tdcmeasure::Tag> batch;
};

// kind must match the dynamic type of m. Accessors static_cast m by kind without a runtime check,
// and create sets kind and m together.
struct tdc_measurement {
  enum class Kind {
    CountRate,
    CountTrace,
    Coincidences,
    Correlation,
    StartStop,
    MultiTau,
    MarkerCounts,
    Flim,
    Stability,
    Hist2D,
    TimeDiff,
    LogStartStop,
    LogCorrelation
  } kind;
  std::unique_ptr<tdcmeasure::Measurement> m;
  // The width used, for measurements whose class does not keep one as a BinWidth.
  tdcmeasure::BinWidth width;
};

namespace {

using namespace tdcmeasure;

// Handles alive now: one not in its set (null, destroyed, forged) is refused before use.
std::mutex handlesMutex;
// Streams returned by tdc_stream_create and not yet destroyed. Like measurements(), it is a
// function-local static guarded by handlesMutex.
std::unordered_set<const void*>& streams() {
  static std::unordered_set<const void*> set;
  return set;
}
std::unordered_set<const void*>& measurements() {
  static std::unordered_set<const void*> set;
  return set;
}

// A null pointer is refused before the lookup.
bool live(const std::unordered_set<const void*>& set, const void* p) {
  std::lock_guard<std::mutex> lock(handlesMutex);
  return p != nullptr && set.count(p) != 0;
}

// Thrown by fail and caught first in guarded, so its own status and text pass through unchanged.
struct Failure {
  tdc_status status;
  std::string text;
};

[[noreturn]] void fail(tdc_status status, std::string text) {
  throw Failure{status, std::move(text)};
}

// The catch order matters. invalid_argument and length_error derive from std::exception, so they
// must come before its catch, mapping to INVALID_ARGUMENT and STATE. Other standard exceptions and
// unknown throws give INTERNAL, and bad_alloc gives OUT_OF_MEMORY.
template <typename Body>
tdc_status guarded(Body&& body) noexcept {
  try {
    try {
      body();
      // The last error is cleared only after the body finished without throwing.
      tdcCSetLastError({});
      return TDC_OK;
    } catch (const Failure& f) {
      tdcCSetLastError(f.text);
      return f.status;
    } catch (const std::bad_alloc&) {
      tdcCSetLastError("out of memory");
      return TDC_ERR_OUT_OF_MEMORY;
    } catch (const std::invalid_argument& e) {
      tdcCSetLastError(e.what());
      return TDC_ERR_INVALID_ARGUMENT;
    } catch (const std::length_error& e) {
      tdcCSetLastError(e.what());
      return TDC_ERR_STATE;
    } catch (const std::exception& e) {
      tdcCSetLastError(e.what());
      return TDC_ERR_INTERNAL;
    } catch (...) {
      tdcCSetLastError("unknown error");
      return TDC_ERR_INTERNAL;
    }
  } catch (...) {
    return TDC_ERR_OUT_OF_MEMORY;
  }
}

// Returns a reference, so creators can pass it straight to a measurement's constructor. An unknown
// handle throws before anything is built.
TagStream& streamOf(const tdc_stream* s) {
  if (!live(streams(), s)) fail(TDC_ERR_INVALID_HANDLE, "invalid or destroyed stream handle");
  return *s->stream;
}

const tdc_measurement& measurementOf(const tdc_measurement* m) {
  if (!live(measurements(), m)) {
    fail(TDC_ERR_INVALID_HANDLE, "invalid or destroyed measurement handle");
  }
  return *m;
}

// The kind is checked before the cast, so a mismatch gives TDC_ERR_WRONG_KIND naming the expected
// kind, e.g. "the measurement is not a correlation".
template <typename T>
const T& as(const tdc_measurement* handle, tdc_measurement::Kind kind, const char* what) {
  const tdc_measurement& m = measurementOf(handle);
  if (m.kind != kind) fail(TDC_ERR_WRONG_KIND, std::string("the measurement is not a ") + what);
  return static_cast<const T&>(*m.m);
}

// Unlike the group file's version, this one returns nothing; callers dereference the pointer
// themselves after the check.
template <typename T>
void required(T* p, const char* name) {
  if (!p) fail(TDC_ERR_INVALID_ARGUMENT, std::string(name) + " is null");
}

// With count 0, a null pointer gives the empty range [null, null) and so an empty vector. Each
// uint8_t is converted to a Channel.
std::vector<Channel> channelList(const uint8_t* channels, size_t count) {
  if (count != 0) required(channels, "channels");
  return std::vector<Channel>(channels, channels + count);
}

// The handle is released only after it is registered, so a failed insert frees it. kind,
// measurement and width are set here and nowhere else. Callers null *out beforehand, so it stays
// null on failure.
void create(tdc_measurement::Kind kind, std::unique_ptr<Measurement> m, tdc_measurement** out,
            BinWidth width = {}) {
  auto h = std::make_unique<tdc_measurement>();
  h->kind = kind;
  h->m = std::move(m);
  h->width = width;
  std::lock_guard<std::mutex> lock(handlesMutex);
  measurements().insert(h.get());
  *out = h.release();
}

// Copies `values` into the caller's array; `count` receives the size needed.
template <typename T>
void copyOut(const std::vector<T>& values, T* out, size_t capacity, size_t* count) {
  // For example, 100 values with a capacity of 50 set *count to 100 and then fail. out may be null
  // only when there is nothing to copy.
  required(count, "count");
  *count = values.size();
  if (values.size() > capacity || (!out && !values.empty())) {
    fail(TDC_ERR_BUFFER_TOO_SMALL, "array too small: " + std::to_string(values.size()) +
                                       " values, room for " + std::to_string(capacity));
  }
  std::copy(values.begin(), values.end(), out);
}

// Copies several arrays of one length; null ones are left out.
template <typename T>
void copyOutEach(std::initializer_list<std::pair<const std::vector<T>*, T*>> arrays,
                 size_t capacity, size_t* count) {
  required(count, "count");
  const size_t n = arrays.begin()->first->size();
  *count = n;
  if (n > capacity) {
    fail(TDC_ERR_BUFFER_TOO_SMALL,
         "array too small: " + std::to_string(n) + " values, room for " + std::to_string(capacity));
  }
  for (const auto& [values, out] : arrays) {
    if (out) std::copy(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(n), out);
  }
}

// The width a measurement that rounds `requested` like a histogram uses (none for 0).
BinWidth widthFor(double requested, const TagStream& s) {
  return requested > 0 ? roundBinWidth(requested, s.unitSeconds()) : BinWidth{};
}

// Converts each C tag into a Tag in one vector and pushes them all in a single push call.
void pushTags(tdc_stream& s, const tdc_timetag* tags, size_t count) {
  s.batch.clear();
  s.batch.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    s.batch.emplace_back(tags[i].channel, static_cast<tdcmeasure::Tag::Edge>(tags[i].edge),
                         tags[i].time);
  }
  s.stream->push(s.batch);
}

}  // namespace

// The stream of a live handle, or null: for the other source files of this interface.
tdcmeasure::TagStream* tdcCStreamOf(const tdc_stream* stream) {
  // Unlike streamOf, it does not throw, so the caller chooses the status for an unknown handle.
  return live(streams(), stream) ? stream->stream.get() : nullptr;
}

extern "C" {

// All three outputs are optional. The rounding is the same roundBinWidth that widthFor and
// tdc_multitau_create use for the widths they report.
tdc_status tdc_bin_width(double requested_s, double unit_s, double* used_s, uint64_t* units,
                         int* rounded) {
  return guarded([&] {
    const BinWidth w = roundBinWidth(requested_s, unit_s);
    if (used_s) *used_s = w.seconds;
    if (units) *units = w.ticks;
    if (rounded) *rounded = w.rounded ? 1 : 0;
  });
}

// *stream is nulled only after the out pointer itself was checked. The handle is registered only
// after TagStream was constructed, so a refused unit or window leaves *stream null.
tdc_status tdc_stream_create(double unit_s, double reorder_window_s, tdc_stream** stream) {
  return guarded([&] {
    required(stream, "stream");
    *stream = nullptr;
    auto s = std::make_unique<tdc_stream>();
    s->stream = std::make_unique<TagStream>(unit_s, reorder_window_s);
    std::lock_guard<std::mutex> lock(handlesMutex);
    streams().insert(s.get());
    *stream = s.release();
  });
}

// The handle is erased under the lock before it is deleted. Null, unknown or already destroyed
// pointers return without effect.
void tdc_stream_destroy(tdc_stream* stream) {
  {
    std::lock_guard<std::mutex> lock(handlesMutex);
    if (!stream || streams().erase(stream) == 0) return;
  }
  delete stream;
}

// The channel number returned by TagStream is written only when addDelayed succeeds. The other
// tdc_stream_add_* functions below follow the same pattern.
tdc_status tdc_stream_add_delayed(tdc_stream* stream, uint8_t in, double delay_s,
                                  uint8_t* channel) {
  return guarded([&] {
    required(channel, "channel");
    *channel = streamOf(stream).addDelayed(in, delay_s);
  });
}

// in may be null when count is 0, as channelList allows.
tdc_status tdc_stream_add_combined(tdc_stream* stream, const uint8_t* in, size_t count,
                                   uint8_t* channel) {
  return guarded([&] {
    required(channel, "channel");
    *channel = streamOf(stream).addCombined(channelList(in, count));
  });
}

tdc_status tdc_stream_add_gated(tdc_stream* stream, uint8_t in, uint8_t gate, double window_s,
                                uint8_t* channel) {
  return guarded([&] {
    required(channel, "channel");
    *channel = streamOf(stream).addGated(in, gate, window_s);
  });
}

tdc_status tdc_stream_add_divided(tdc_stream* stream, uint8_t in, unsigned n, uint8_t* channel) {
  return guarded([&] {
    required(channel, "channel");
    *channel = streamOf(stream).addDivided(in, n);
  });
}

// The handle is checked first, so a bad handle is reported even for an empty push. An empty push
// returns before tags is checked and leaves the stream untouched.
tdc_status tdc_stream_push(tdc_stream* stream, const tdc_timetag* tags, size_t count) {
  return guarded([&] {
    streamOf(stream);
    if (count == 0) return;
    required(tags, "tags");
    pushTags(*stream, tags, count);
  });
}

// user must be a tdc_stream handle. Returns 0 on success and 1 on any failure, with the reason
// left in the last-error text.
int tdc_stream_ttm_callback(void* user, const tdc_timetag* tags, size_t count) {
  auto* stream = static_cast<tdc_stream*>(user);
  return tdc_stream_push(stream, tags, count) == TDC_OK ? 0 : 1;
}

tdc_status tdc_stream_flush(tdc_stream* stream) {
  return guarded([&] { streamOf(stream).flush(); });
}

tdc_status tdc_stream_counts(const tdc_stream* stream, uint64_t* delivered,
                             uint64_t* out_of_order) {
  return guarded([&] {
    const TagStream& s = streamOf(stream);
    if (delivered) *delivered = s.delivered();
    if (out_of_order) *out_of_order = s.outOfOrder();
  });
}

// Hands the caller's value to noteLostTotal, while tdc_stream_add_lost hands its value to addLost.
tdc_status tdc_stream_note_lost(tdc_stream* stream, uint64_t total_lost) {
  return guarded([&] { streamOf(stream).noteLostTotal(total_lost); });
}

tdc_status tdc_stream_add_lost(tdc_stream* stream, uint64_t tags) {
  return guarded([&] { streamOf(stream).addLost(tags); });
}

tdc_status tdc_stream_lost(const tdc_stream* stream, uint64_t* lost) {
  return guarded([&] {
    required(lost, "lost");
    *lost = streamOf(stream).lost();
  });
}

// Each *_create below follows this order: check the out pointer, null it, then resolve the stream
// before anything is built. A bad stream or a refused argument therefore leaves *measurement null
// and registers nothing.
tdc_status tdc_countrate_create(tdc_stream* stream, const uint8_t* channels, size_t count,
                                tdc_measurement** measurement) {
  return guarded([&] {
    required(measurement, "measurement");
    *measurement = nullptr;
    create(tdc_measurement::Kind::CountRate,
           std::make_unique<CountRate>(streamOf(stream), channelList(channels, count)),
           measurement);
  });
}

tdc_status tdc_counttrace_create(tdc_stream* stream, const uint8_t* channels, size_t count,
                                 double bin_width_s, size_t bins, tdc_measurement** measurement) {
  return guarded([&] {
    required(measurement, "measurement");
    *measurement = nullptr;
    create(tdc_measurement::Kind::CountTrace,
           std::make_unique<CountTrace>(streamOf(stream), channelList(channels, count), bin_width_s,
                                        bins),
           measurement);
  });
}

// The groups' channels lie back to back in one array. Sizes {2, 3} take channels[0..1] and
// channels[2..4], so channels must hold the sum of group_sizes. Any group above 256 channels is
// refused.
tdc_status tdc_coincidences_create(tdc_stream* stream, const uint8_t* channels,
                                   const size_t* group_sizes, size_t groups, double window_s,
                                   tdc_measurement** measurement) {
  return guarded([&] {
    required(measurement, "measurement");
    *measurement = nullptr;
    if (groups != 0) required(group_sizes, "group_sizes");
    std::vector<std::vector<Channel>> list;
    std::size_t at = 0;
    for (size_t g = 0; g < groups; ++g) {
      if (group_sizes[g] > 256)
        fail(TDC_ERR_INVALID_ARGUMENT, "a group has more than 256 channels");
      // An empty group passes a null pointer, so channels is not required for it.
      list.push_back(channelList(group_sizes[g] ? channels + at : nullptr, group_sizes[g]));
      at += group_sizes[g];
    }
    create(tdc_measurement::Kind::Coincidences,
           std::make_unique<Coincidences>(streamOf(stream), list, window_s), measurement);
  });
}

tdc_status tdc_correlation_create(tdc_stream* stream, uint8_t a, uint8_t b, double range_s,
                                  double bin_width_s, tdc_measurement** measurement) {
  return guarded([&] {
    required(measurement, "measurement");
    *measurement = nullptr;
    create(tdc_measurement::Kind::Correlation,
           std::make_unique<Correlation>(streamOf(stream), a, b, range_s, bin_width_s),
           measurement);
  });
}

// Any non-zero single_start selects SingleStart, and 0 selects MultiStart.
tdc_status tdc_startstop_create(tdc_stream* stream, uint8_t start, uint8_t stop, double bin_width_s,
                                size_t bins, int single_start, tdc_measurement** measurement) {
  return guarded([&] {
    required(measurement, "measurement");
    *measurement = nullptr;
    create(tdc_measurement::Kind::StartStop,
           std::make_unique<StartStop>(
               streamOf(stream), start, stop, bin_width_s, bins,
               single_start ? StartStop::Mode::SingleStart : StartStop::Mode::MultiStart),
           measurement);
  });
}

// When base_s is 0, the reported width is the measurement's own baseWidth(), marked as not
// rounded. Otherwise it is base_s rounded against the stream's unit.
tdc_status tdc_multitau_create(tdc_stream* stream, uint8_t a, uint8_t b, double max_lag_s,
                               double base_s, unsigned lags_per_octave, size_t fine_bins,
                               tdc_measurement** measurement) {
  return guarded([&] {
    required(measurement, "measurement");
    *measurement = nullptr;
    TagStream& s = streamOf(stream);
    MultiTau::Options o;
    o.baseSeconds = base_s;
    o.lagsPerOctave = lags_per_octave;
    o.fineBins = fine_bins;
    auto m = std::make_unique<MultiTau>(s, a, b, max_lag_s, o);
    BinWidth w{m->baseWidth(), 1, false};
    if (base_s != 0) w = roundBinWidth(base_s, s.unitSeconds());
    create(tdc_measurement::Kind::MultiTau, std::move(m), measurement, w);
  });
}

// All three arrays take the length of the lags. counts_a and counts_b are written before the copy,
// so they are filled even on TDC_ERR_BUFFER_TOO_SMALL.
tdc_status tdc_multitau_lags(const tdc_measurement* measurement, double* lag_s, double* bin_width_s,
                             double* g2, size_t capacity, size_t* count, uint64_t* counts_a,
                             uint64_t* counts_b) {
  return guarded([&] {
    const auto d =
        as<MultiTau>(measurement, tdc_measurement::Kind::MultiTau, "multi-tau").getData();
    if (counts_a) *counts_a = d.countsA;
    if (counts_b) *counts_b = d.countsB;
    copyOutEach<double>({{&d.lags, lag_s}, {&d.widths, bin_width_s}, {&d.g2, g2}}, capacity, count);
  });
}

// length_s > 0 selects windows of that length after each begin marker, and end is then unused. 0
// selects windows from begin to end. The negated test also refuses NaN. A width is recorded only
// for a positive length.
tdc_status tdc_markercounts_create(tdc_stream* stream, const uint8_t* channels, size_t count,
                                   uint8_t begin, uint8_t end, double length_s, size_t max_windows,
                                   tdc_measurement** measurement) {
  return guarded([&] {
    required(measurement, "measurement");
    *measurement = nullptr;
    TagStream& s = streamOf(stream);
    if (!(length_s >= 0)) fail(TDC_ERR_INVALID_ARGUMENT, "the window length must not be negative");
    auto m = std::make_unique<MarkerCounts>(
        s, channelList(channels, count),
        length_s > 0 ? MarkerCounts::after(begin, length_s) : MarkerCounts::between(begin, end),
        max_windows);
    create(tdc_measurement::Kind::MarkerCounts, std::move(m), measurement, widthFor(length_s, s));
  });
}

// windows is written before the copy, and both arrays share the length of the starts.
tdc_status tdc_markercounts_windows(const tdc_measurement* measurement, double* start_s,
                                    double* length_s, size_t capacity, size_t* count,
                                    uint64_t* windows) {
  return guarded([&] {
    const auto d =
        as<MarkerCounts>(measurement, tdc_measurement::Kind::MarkerCounts, "marker count")
            .getData();
    if (windows) *windows = d.windows;
    copyOutEach<double>({{&d.starts, start_s}, {&d.lengths, length_s}}, capacity, count);
  });
}

// A width is recorded only when histogram_bins is non-zero. Otherwise tdc_measurement_bin_width
// reports the default BinWidth.
tdc_status tdc_flim_create(tdc_stream* stream, uint8_t pixel, uint8_t line, uint8_t frame,
                           uint8_t photon, uint8_t sync, uint32_t pixels, uint32_t lines,
                           double histogram_bin_s, size_t histogram_bins,
                           tdc_measurement** measurement) {
  return guarded([&] {
    required(measurement, "measurement");
    *measurement = nullptr;
    TagStream& s = streamOf(stream);
    FlimImage::Config c;
    c.pixel = pixel;
    c.line = line;
    c.frame = frame;
    c.photon = photon;
    c.sync = sync;
    c.pixels = pixels;
    c.lines = lines;
    c.histogramBinSeconds = histogram_bin_s;
    c.histogramBins = histogram_bins;
    create(tdc_measurement::Kind::Flim, std::make_unique<FlimImage>(s, c), measurement,
           histogram_bins ? widthFor(histogram_bin_s, s) : BinWidth{});
  });
}

// A non-zero last_frame selects the last frame's mean arrival times; 0 selects those of the whole
// run. frames and outside are written before the copy.
tdc_status tdc_flim_mean_arrival(const tdc_measurement* measurement, int last_frame,
                                 double* mean_arrival_s, size_t capacity, size_t* count,
                                 uint64_t* frames, uint64_t* outside) {
  return guarded([&] {
    const auto d = as<FlimImage>(measurement, tdc_measurement::Kind::Flim, "FLIM image").getData();
    if (frames) *frames = d.frames;
    if (outside) *outside = d.outside;
    copyOut(last_frame ? d.frameMeanArrival : d.meanArrival, mean_arrival_s, capacity, count);
  });
}

tdc_status tdc_flim_histograms(const tdc_measurement* measurement, uint64_t* histograms,
                               size_t capacity, size_t* count) {
  return guarded([&] {
    const auto d = as<FlimImage>(measurement, tdc_measurement::Kind::Flim, "FLIM image").getData();
    copyOut(d.histograms, histograms, capacity, count);
  });
}

// photons and frame_markers are written before the copy, so they are set even when the array is
// too small.
tdc_status tdc_flim_frame_counts(const tdc_measurement* measurement, uint64_t* frame_counts,
                                 size_t capacity, size_t* count, uint64_t* photons,
                                 uint64_t* frame_markers) {
  return guarded([&] {
    const auto d = as<FlimImage>(measurement, tdc_measurement::Kind::Flim, "FLIM image").getData();
    if (photons) *photons = d.photons;
    if (frame_markers) *frame_markers = d.frameMarkers;
    copyOut(d.frameCounts, frame_counts, capacity, count);
  });
}

tdc_status tdc_stability_create(tdc_stream* stream, uint8_t channel, double period_s,
                                size_t max_edges, tdc_measurement** measurement) {
  return guarded([&] {
    required(measurement, "measurement");
    *measurement = nullptr;
    create(tdc_measurement::Kind::Stability,
           std::make_unique<FrequencyStability>(streamOf(stream), channel, period_s, max_edges),
           measurement);
  });
}

// All four arrays take the length of taus, and any of them may be null.
tdc_status tdc_stability_deviations(const tdc_measurement* measurement, double* tau_s, double* adev,
                                    double* mdev, double* tdev_s, size_t capacity, size_t* count) {
  return guarded([&] {
    const auto d =
        as<FrequencyStability>(measurement, tdc_measurement::Kind::Stability, "frequency stability")
            .getData();
    copyOutEach<double>({{&d.taus, tau_s}, {&d.adev, adev}, {&d.mdev, mdev}, {&d.tdev, tdev_s}},
                        capacity, count);
  });
}

// count is the phase length, and the capacity is checked against it alone. edges is written before
// that check, and either array may be null.
tdc_status tdc_stability_traces(const tdc_measurement* measurement, double* phase_s,
                                double* frequency, size_t capacity, size_t* count,
                                uint64_t* edges) {
  return guarded([&] {
    const auto d =
        as<FrequencyStability>(measurement, tdc_measurement::Kind::Stability, "frequency stability")
            .getData();
    if (edges) *edges = d.edges;
    required(count, "count");
    *count = d.phase.size();
    if (d.phase.size() > capacity) {
      fail(TDC_ERR_BUFFER_TOO_SMALL, "array too small: " + std::to_string(d.phase.size()) +
                                         " values, room for " + std::to_string(capacity));
    }
    if (phase_s) std::copy(d.phase.begin(), d.phase.end(), phase_s);
    if (frequency) std::copy(d.frequency.begin(), d.frequency.end(), frequency);
  });
}

tdc_status tdc_stability_period(const tdc_measurement* measurement, double* period_s,
                                double* measured_period_s) {
  return guarded([&] {
    const auto d =
        as<FrequencyStability>(measurement, tdc_measurement::Kind::Stability, "frequency stability")
            .getData();
    if (period_s) *period_s = d.period;
    if (measured_period_s) *measured_period_s = d.measuredPeriod;
  });
}

// Only the x width is reported later by tdc_measurement_bin_width for this kind.
tdc_status tdc_hist2d_create(tdc_stream* stream, uint8_t start, uint8_t x, uint8_t y,
                             double x_bin_width_s, size_t x_bins, double y_bin_width_s,
                             size_t y_bins, tdc_measurement** measurement) {
  return guarded([&] {
    required(measurement, "measurement");
    *measurement = nullptr;
    create(tdc_measurement::Kind::Hist2D,
           std::make_unique<Histogram2D>(streamOf(stream), start, x, y, x_bin_width_s, x_bins,
                                         y_bin_width_s, y_bins),
           measurement);
  });
}

tdc_status tdc_hist2d_starts(const tdc_measurement* measurement, uint64_t* starts,
                             uint64_t* missed) {
  return guarded([&] {
    const auto d =
        as<Histogram2D>(measurement, tdc_measurement::Kind::Hist2D, "2-D histogram").getData();
    if (starts) *starts = d.starts;
    if (missed) *missed = d.missed;
  });
}

// A non-zero stop_after_last_row selects Stop, and 0 selects Wrap.
tdc_status tdc_timediff_create(tdc_stream* stream, uint8_t start, uint8_t stop, uint8_t sweep,
                               double bin_width_s, size_t bins, size_t rows,
                               int stop_after_last_row, tdc_measurement** measurement) {
  return guarded([&] {
    required(measurement, "measurement");
    *measurement = nullptr;
    create(tdc_measurement::Kind::TimeDiff,
           std::make_unique<TimeDifferences>(
               streamOf(stream), start, stop, sweep, bin_width_s, bins, rows,
               stop_after_last_row ? TimeDifferences::AfterLastRow::Stop
                                   : TimeDifferences::AfterLastRow::Wrap),
           measurement);
  });
}

// Both scalars are written before the copy of the row starts.
tdc_status tdc_timediff_rows(const tdc_measurement* measurement, uint64_t* row_starts,
                             size_t capacity, size_t* count, uint64_t* starts_after_last_row,
                             uint64_t* sweeps) {
  return guarded([&] {
    const auto d =
        as<TimeDifferences>(measurement, tdc_measurement::Kind::TimeDiff, "time difference")
            .getData();
    if (starts_after_last_row) *starts_after_last_row = d.startsAfterLastRow;
    if (sweeps) *sweeps = d.sweeps;
    copyOut(d.rowStarts, row_starts, capacity, count);
  });
}

tdc_status tdc_logstartstop_create(tdc_stream* stream, uint8_t start, uint8_t stop, double first_s,
                                   double last_s, size_t bins, tdc_measurement** measurement) {
  return guarded([&] {
    required(measurement, "measurement");
    *measurement = nullptr;
    create(tdc_measurement::Kind::LogStartStop,
           std::make_unique<LogStartStop>(streamOf(stream), start, stop, first_s, last_s, bins),
           measurement);
  });
}

// Accepts both linear and logarithmic start-stop histograms. The outputs are written only after
// the kind is resolved, so nothing is written on TDC_ERR_WRONG_KIND.
tdc_status tdc_startstop_starts(const tdc_measurement* measurement, uint64_t* starts,
                                uint64_t* stops) {
  return guarded([&] {
    const tdc_measurement& m = measurementOf(measurement);
    std::uint64_t a = 0, b = 0;
    if (m.kind == tdc_measurement::Kind::StartStop) {
      const auto d = static_cast<const StartStop&>(*m.m).getData();
      a = d.starts;
      b = d.stops;
    } else if (m.kind == tdc_measurement::Kind::LogStartStop) {
      const auto d = static_cast<const LogStartStop&>(*m.m).getData();
      a = d.starts;
      b = d.stops;
    } else {
      fail(TDC_ERR_WRONG_KIND, "the measurement is not a start-stop histogram");
    }
    if (starts) *starts = a;
    if (stops) *stops = b;
  });
}

// edges must hold bins + 1 entries and counts must hold bins. edges is required even for 0 bins.
// The per-component arrays need room for components entries.
tdc_status tdc_fit_decay(const double* edges, const uint64_t* counts, size_t bins,
                         size_t components, double start_s, double end_s, double* tau_s,
                         double* tau_error_s, double* amplitude, double* background, double* from_s,
                         double* to_s, double* chi2_per_dof, int* converged) {
  return guarded([&] {
    required(edges, "edges");
    if (bins != 0) required(counts, "counts");
    // 2^26 bins is the limit, checked before either input array is copied.
    if (bins > (std::size_t{1} << 26)) {
      fail(TDC_ERR_INVALID_ARGUMENT, "bins: " + std::to_string(bins) + " is more than 2^26");
    }
    if (components < 1 || components > 4) {
      fail(TDC_ERR_INVALID_ARGUMENT, "components must be 1 to 4");
    }
    const std::vector<double> e(edges, edges + bins + 1);
    const std::vector<std::uint64_t> c(counts, counts + bins);
    // The fit's default range, as the tool's --fit and Python's fit_decay() take it.
    if (std::isnan(start_s)) start_s = peakTime(e, c) + 500e-12;
    // A NaN end means the last bin edge.
    if (std::isnan(end_s)) end_s = e.back();
    const DecayFit f = fitDecay(e, c, components, start_s, end_s);
    // Writes k below the lesser of the components found and those asked for, so entries past the
    // found ones are left as the caller set them.
    for (std::size_t k = 0; k < f.components.size() && k < components; ++k) {
      if (tau_s) tau_s[k] = f.components[k].tau;
      if (tau_error_s) tau_error_s[k] = f.components[k].tauError;
      if (amplitude) amplitude[k] = f.components[k].amplitude;
    }
    if (background) *background = f.background;
    if (from_s) *from_s = f.from;
    if (to_s) *to_s = f.to;
    if (chi2_per_dof) *chi2_per_dof = f.chi2PerDof;
    if (converged) *converged = f.converged ? 1 : 0;
  });
}

tdc_status tdc_logcorrelation_create(tdc_stream* stream, uint8_t a, uint8_t b, double first_s,
                                     double last_s, size_t bins, tdc_measurement** measurement) {
  return guarded([&] {
    required(measurement, "measurement");
    *measurement = nullptr;
    create(tdc_measurement::Kind::LogCorrelation,
           std::make_unique<LogCorrelation>(streamOf(stream), a, b, first_s, last_s, bins),
           measurement);
  });
}

// Only correlations, log correlations, multi-tau, FLIM and stability measurements have a note. The
// size protocol is that of the group file's copyText: needed is set first, and a null buffer
// always fails.
tdc_status tdc_measurement_note(const tdc_measurement* measurement, char* buffer, size_t size,
                                size_t* needed) {
  return guarded([&] {
    const tdc_measurement& m = measurementOf(measurement);
    std::string note;
    switch (m.kind) {
      case tdc_measurement::Kind::Correlation:
        note = static_cast<const Correlation&>(*m.m).getData().note;
        break;
      case tdc_measurement::Kind::LogCorrelation:
        note = static_cast<const LogCorrelation&>(*m.m).getData().note;
        break;
      case tdc_measurement::Kind::MultiTau:
        note = static_cast<const MultiTau&>(*m.m).getData().note;
        break;
      case tdc_measurement::Kind::Flim:
        note = static_cast<const FlimImage&>(*m.m).getData().note;
        break;
      case tdc_measurement::Kind::Stability:
        note = static_cast<const FrequencyStability&>(*m.m).getData().note;
        break;
      default:
        fail(TDC_ERR_WRONG_KIND, "the measurement gives no note");
    }
    if (needed) *needed = note.size() + 1;
    if (size < note.size() + 1 || !buffer) {
      fail(TDC_ERR_BUFFER_TOO_SMALL, "buffer too small: " + std::to_string(note.size() + 1) +
                                         " bytes needed, " + std::to_string(size) + " given");
    }
    // The text is copied and then terminated, so buffer holds note.size() + 1 bytes.
    std::copy(note.begin(), note.end(), buffer);
    buffer[note.size()] = '\0';
  });
}

// The handle is erased under the lock before it is deleted, so a second destroy returns without
// effect.
void tdc_measurement_destroy(tdc_measurement* measurement) {
  {
    std::lock_guard<std::mutex> lock(handlesMutex);
    if (!measurement || measurements().erase(measurement) == 0) return;
  }
  delete measurement;
}

// start, stop and clear work on any kind through the Measurement base class.
tdc_status tdc_measurement_start(tdc_measurement* measurement) {
  return guarded([&] { measurementOf(measurement).m->start(); });
}

tdc_status tdc_measurement_stop(tdc_measurement* measurement) {
  return guarded([&] { measurementOf(measurement).m->stop(); });
}

tdc_status tdc_measurement_clear(tdc_measurement* measurement) {
  return guarded([&] { measurementOf(measurement).m->clear(); });
}

// Both outputs are optional.
tdc_status tdc_measurement_status(const tdc_measurement* measurement, int* running,
                                  double* duration_s) {
  return guarded([&] {
    const auto& m = *measurementOf(measurement).m;
    if (running) *running = m.isRunning() ? 1 : 0;
    if (duration_s) *duration_s = m.duration();
  });
}

// All three outputs are optional. lost_time_exact is 1 when the lost time is known exactly.
tdc_status tdc_measurement_losses(const tdc_measurement* measurement, uint64_t* lost_tags,
                                  double* lost_time_s, int* lost_time_exact) {
  return guarded([&] {
    const Losses l = measurementOf(measurement).m->losses();
    if (lost_tags) *lost_tags = l.tags;
    if (lost_time_s) *lost_time_s = l.seconds;
    if (lost_time_exact) *lost_time_exact = l.exact ? 1 : 0;
  });
}

// Kinds whose class keeps a width are asked directly, and Hist2D reports only its x width.
// MultiTau, MarkerCounts and Flim report the width stored by create. CountRate, Coincidences,
// Stability and the two logarithmic kinds give TDC_ERR_WRONG_KIND.
tdc_status tdc_measurement_bin_width(const tdc_measurement* measurement, double* bin_width_s,
                                     int* bin_width_rounded) {
  return guarded([&] {
    const tdc_measurement& h = measurementOf(measurement);
    const BinWidth* w = nullptr;
    switch (h.kind) {
      case tdc_measurement::Kind::CountTrace:
        w = &static_cast<const CountTrace&>(*h.m).binWidth();
        break;
      case tdc_measurement::Kind::Correlation:
        w = &static_cast<const Correlation&>(*h.m).binWidth();
        break;
      case tdc_measurement::Kind::StartStop:
        w = &static_cast<const StartStop&>(*h.m).binWidth();
        break;
      case tdc_measurement::Kind::Hist2D:
        w = &static_cast<const Histogram2D&>(*h.m).xBinWidth();
        break;
      case tdc_measurement::Kind::TimeDiff:
        w = &static_cast<const TimeDifferences&>(*h.m).binWidth();
        break;
      case tdc_measurement::Kind::MultiTau:
      case tdc_measurement::Kind::MarkerCounts:
      case tdc_measurement::Kind::Flim:
        w = &h.width;
        break;
      default:
        fail(TDC_ERR_WRONG_KIND, "the measurement has no bins");
    }
    if (bin_width_s) *bin_width_s = w->seconds;
    if (bin_width_rounded) *bin_width_rounded = w->rounded ? 1 : 0;
  });
}

// Each of the 13 kinds has a case, so there is no default. Stability contributes its terms rather
// than counts.
tdc_status tdc_measurement_counts(const tdc_measurement* measurement, uint64_t* counts,
                                  size_t capacity, size_t* count) {
  return guarded([&] {
    const tdc_measurement& h = measurementOf(measurement);
    std::vector<std::uint64_t> v;
    switch (h.kind) {
      case tdc_measurement::Kind::CountRate:
        v = static_cast<const CountRate&>(*h.m).getData().counts;
        break;
      case tdc_measurement::Kind::CountTrace:
        // Rows are flattened one after another: two rows of three give six values, row 0 first.
        for (auto& row : static_cast<const CountTrace&>(*h.m).getData().counts) {
          v.insert(v.end(), row.begin(), row.end());
        }
        break;
      case tdc_measurement::Kind::Coincidences:
        v = static_cast<const Coincidences&>(*h.m).getData().counts;
        break;
      case tdc_measurement::Kind::Correlation:
        v = static_cast<const Correlation&>(*h.m).getData().counts;
        break;
      case tdc_measurement::Kind::StartStop:
        v = static_cast<const StartStop&>(*h.m).getData().counts;
        break;
      case tdc_measurement::Kind::MultiTau:
        v = static_cast<const MultiTau&>(*h.m).getData().counts;
        break;
      case tdc_measurement::Kind::MarkerCounts:
        for (auto& row : static_cast<const MarkerCounts&>(*h.m).getData().counts) {
          v.insert(v.end(), row.begin(), row.end());
        }
        break;
      case tdc_measurement::Kind::Flim:
        v = static_cast<const FlimImage&>(*h.m).getData().counts;
        break;
      case tdc_measurement::Kind::Stability:
        v = static_cast<const FrequencyStability&>(*h.m).getData().terms;
        break;
      case tdc_measurement::Kind::Hist2D:
        v = static_cast<const Histogram2D&>(*h.m).getData().counts;
        break;
      case tdc_measurement::Kind::TimeDiff:
        v = static_cast<const TimeDifferences&>(*h.m).getData().counts;
        break;
      case tdc_measurement::Kind::LogStartStop:
        v = static_cast<const LogStartStop&>(*h.m).getData().counts;
        break;
      case tdc_measurement::Kind::LogCorrelation:
        v = static_cast<const LogCorrelation&>(*h.m).getData().counts;
        break;
    }
    copyOut(v, counts, capacity, count);
  });
}

tdc_status tdc_measurement_edges(const tdc_measurement* measurement, double* bin_edges_s,
                                 size_t capacity, size_t* count) {
  return guarded([&] {
    const tdc_measurement& h = measurementOf(measurement);
    std::vector<double> v;
    switch (h.kind) {
      case tdc_measurement::Kind::CountTrace:
        v = static_cast<const CountTrace&>(*h.m).getData().edges;
        break;
      case tdc_measurement::Kind::Correlation:
        v = static_cast<const Correlation&>(*h.m).getData().edges;
        break;
      case tdc_measurement::Kind::StartStop:
        v = static_cast<const StartStop&>(*h.m).getData().edges;
        break;
      case tdc_measurement::Kind::Flim:
        v = static_cast<const FlimImage&>(*h.m).getData().histogramEdges;
        break;
      // The x edges are followed by the y edges in one array, so the caller splits it at the
      // number of x edges.
      case tdc_measurement::Kind::Hist2D: {
        const auto d = static_cast<const Histogram2D&>(*h.m).getData();
        v = d.xEdges;
        v.insert(v.end(), d.yEdges.begin(), d.yEdges.end());
        break;
      }
      case tdc_measurement::Kind::TimeDiff:
        v = static_cast<const TimeDifferences&>(*h.m).getData().edges;
        break;
      case tdc_measurement::Kind::LogStartStop:
        v = static_cast<const LogStartStop&>(*h.m).getData().edges;
        break;
      case tdc_measurement::Kind::LogCorrelation:
        v = static_cast<const LogCorrelation&>(*h.m).getData().edges;
        break;
      default:
        fail(TDC_ERR_WRONG_KIND, "the measurement has no bins");
    }
    copyOut(v, bin_edges_s, capacity, count);
  });
}

// LogCorrelation is handled first. Every other kind goes through as<Correlation>, so a wrong kind
// is reported as "not a correlation". counts_a and counts_b are written before the copy.
tdc_status tdc_correlation_g2(const tdc_measurement* measurement, double* g2, size_t capacity,
                              size_t* count, uint64_t* counts_a, uint64_t* counts_b) {
  return guarded([&] {
    const tdc_measurement& h = measurementOf(measurement);
    if (h.kind == tdc_measurement::Kind::LogCorrelation) {
      const auto d = static_cast<const LogCorrelation&>(*h.m).getData();
      if (counts_a) *counts_a = d.countsA;
      if (counts_b) *counts_b = d.countsB;
      copyOut(d.g2, g2, capacity, count);
      return;
    }
    const auto d =
        as<Correlation>(measurement, tdc_measurement::Kind::Correlation, "correlation").getData();
    if (counts_a) *counts_a = d.countsA;
    if (counts_b) *counts_b = d.countsB;
    copyOut(d.g2, g2, capacity, count);
  });
}

}  // extern "C"
