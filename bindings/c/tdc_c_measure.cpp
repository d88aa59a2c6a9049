#include "tdc_c_measure.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "measurements.h"
#include "tagstream.h"

void tdcCSetLastError(std::string text);

struct tdc_stream {
  std::unique_ptr<tdcmeasure::TagStream> stream;
  std::vector<tdcmeasure::Tag> batch;
};

struct tdc_measurement {
  enum class Kind { CountRate, CountTrace, Coincidences, Correlation, StartStop } kind;
  std::unique_ptr<tdcmeasure::Measurement> m;
};

namespace {

using namespace tdcmeasure;

// Handles alive now: one not in its set (null, destroyed, forged) is refused before use.
std::mutex handlesMutex;
std::unordered_set<const void*>& streams() {
  static std::unordered_set<const void*> set;
  return set;
}
std::unordered_set<const void*>& measurements() {
  static std::unordered_set<const void*> set;
  return set;
}

bool live(const std::unordered_set<const void*>& set, const void* p) {
  std::lock_guard<std::mutex> lock(handlesMutex);
  return p != nullptr && set.count(p) != 0;
}

struct Failure {
  tdc_status status;
  std::string text;
};

[[noreturn]] void fail(tdc_status status, std::string text) {
  throw Failure{status, std::move(text)};
}

template <typename Body>
tdc_status guarded(Body&& body) noexcept {
  try {
    try {
      body();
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

template <typename T>
const T& as(const tdc_measurement* handle, tdc_measurement::Kind kind, const char* what) {
  const tdc_measurement& m = measurementOf(handle);
  if (m.kind != kind) fail(TDC_ERR_WRONG_KIND, std::string("the measurement is not a ") + what);
  return static_cast<const T&>(*m.m);
}

template <typename T>
void required(T* p, const char* name) {
  if (!p) fail(TDC_ERR_INVALID_ARGUMENT, std::string(name) + " is null");
}

std::vector<Channel> channelList(const uint8_t* channels, size_t count) {
  if (count != 0) required(channels, "channels");
  return std::vector<Channel>(channels, channels + count);
}

void create(tdc_measurement::Kind kind, std::unique_ptr<Measurement> m, tdc_measurement** out) {
  auto h = std::make_unique<tdc_measurement>();
  h->kind = kind;
  h->m = std::move(m);
  std::lock_guard<std::mutex> lock(handlesMutex);
  measurements().insert(h.get());
  *out = h.release();
}

// Copies `values` into the caller's array; `count` receives the size needed.
template <typename T>
void copyOut(const std::vector<T>& values, T* out, size_t capacity, size_t* count) {
  required(count, "count");
  *count = values.size();
  if (values.size() > capacity || (!out && !values.empty())) {
    fail(TDC_ERR_BUFFER_TOO_SMALL, "array too small: " + std::to_string(values.size()) +
                                       " values, room for " + std::to_string(capacity));
  }
  std::copy(values.begin(), values.end(), out);
}

void pushTags(tdc_stream& s, const tdc_timetag* tags, size_t count) {
  s.batch.clear();
  s.batch.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    s.batch.emplace_back(tags[i].channel, static_cast<TDCChannel::edgeTrigger_type>(tags[i].edge),
                         tags[i].time);
  }
  s.stream->push(s.batch);
}

}  // namespace

extern "C" {

tdc_status tdc_bin_width(double requested_s, double unit_s, double* used_s, uint64_t* units,
                         int* rounded) {
  return guarded([&] {
    const BinWidth w = roundBinWidth(requested_s, unit_s);
    if (used_s) *used_s = w.seconds;
    if (units) *units = w.ticks;
    if (rounded) *rounded = w.rounded ? 1 : 0;
  });
}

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

void tdc_stream_destroy(tdc_stream* stream) {
  {
    std::lock_guard<std::mutex> lock(handlesMutex);
    if (!stream || streams().erase(stream) == 0) return;
  }
  delete stream;
}

tdc_status tdc_stream_add_delayed(tdc_stream* stream, uint8_t in, double delay_s,
                                  uint8_t* channel) {
  return guarded([&] {
    required(channel, "channel");
    *channel = streamOf(stream).addDelayed(in, delay_s);
  });
}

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

tdc_status tdc_stream_push(tdc_stream* stream, const tdc_timetag* tags, size_t count) {
  return guarded([&] {
    streamOf(stream);
    if (count == 0) return;
    required(tags, "tags");
    pushTags(*stream, tags, count);
  });
}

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

void tdc_measurement_destroy(tdc_measurement* measurement) {
  {
    std::lock_guard<std::mutex> lock(handlesMutex);
    if (!measurement || measurements().erase(measurement) == 0) return;
  }
  delete measurement;
}

tdc_status tdc_measurement_start(tdc_measurement* measurement) {
  return guarded([&] { measurementOf(measurement).m->start(); });
}

tdc_status tdc_measurement_stop(tdc_measurement* measurement) {
  return guarded([&] { measurementOf(measurement).m->stop(); });
}

tdc_status tdc_measurement_clear(tdc_measurement* measurement) {
  return guarded([&] { measurementOf(measurement).m->clear(); });
}

tdc_status tdc_measurement_status(const tdc_measurement* measurement, int* running,
                                  double* duration_s) {
  return guarded([&] {
    const auto& m = *measurementOf(measurement).m;
    if (running) *running = m.isRunning() ? 1 : 0;
    if (duration_s) *duration_s = m.duration();
  });
}

tdc_status tdc_measurement_bin_width(const tdc_measurement* measurement, double* used_s,
                                     int* rounded) {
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
      default:
        fail(TDC_ERR_WRONG_KIND, "the measurement has no bins");
    }
    if (used_s) *used_s = w->seconds;
    if (rounded) *rounded = w->rounded ? 1 : 0;
  });
}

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
    }
    copyOut(v, counts, capacity, count);
  });
}

tdc_status tdc_measurement_edges(const tdc_measurement* measurement, double* edges, size_t capacity,
                                 size_t* count) {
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
      default:
        fail(TDC_ERR_WRONG_KIND, "the measurement has no bins");
    }
    copyOut(v, edges, capacity, count);
  });
}

tdc_status tdc_correlation_g2(const tdc_measurement* measurement, double* g2, size_t capacity,
                              size_t* count, uint64_t* counts_a, uint64_t* counts_b) {
  return guarded([&] {
    const auto d =
        as<Correlation>(measurement, tdc_measurement::Kind::Correlation, "correlation").getData();
    if (counts_a) *counts_a = d.countsA;
    if (counts_b) *counts_b = d.countsB;
    copyOut(d.g2, g2, capacity, count);
  });
}

}  // extern "C"
