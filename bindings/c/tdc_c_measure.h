/* C interface: measurements on a stream of time tags (count rates, count traces, coincidences,
 * the correlation of two channels with its g(2), start-stop histograms) and virtual channels,
 * fed live from a time-tagging module or from a recording read in chunks. The same code
 * measures either way.
 *
 *   // Live: tags in the TDC's LSB, pushed into the stream by the library's own callback.
 *   double lsb;
 *   tdc_stream* s;
 *   tdc_measurement* g2;
 *   tdc_tdc_lsb(tdc, &lsb);
 *   tdc_stream_create(lsb, 1e-6, &s);
 *   tdc_correlation_create(s, 1, 2, 10e-9, 10e-12, &g2);
 *   tdc_measurement_start(g2);
 *   tdc_ttm_start_callback(ttm, channels, edges, 2, 0, tdc_stream_ttm_callback, s);
 *   ... tdc_measurement_counts(g2, ...) at any time ...
 *   tdc_ttm_stop(ttm, 5000);
 *   tdc_stream_flush(s);
 *
 *   // From a recording: read it in chunks and push them (tdc_c_recording.h).
 *   tdc_recording_info(rec, &unit_s, NULL);
 *   tdc_stream_create(unit_s, 1e-6, &s);
 *   while (tdc_recording_read(rec, tags, 4096, &got) == TDC_OK && got != 0)
 *     tdc_stream_push(s, tags, got);
 *   tdc_stream_flush(s);
 *
 * Errors follow tdc_c.h: a tdc_status, the text in tdc_last_error().
 *
 * Ownership. tdc_stream_create() and the tdc_*_create() functions of the measurements return
 * handles the caller owns and releases with tdc_stream_destroy() and tdc_measurement_destroy(),
 * in any order: a measurement whose stream was destroyed keeps its data and receives no more
 * tags. A null, destroyed or wrong handle gives TDC_ERR_INVALID_HANDLE. Arrays passed in and out
 * belong to the caller; a function that fills an array takes its capacity and reports the size
 * needed in `count`, also on TDC_ERR_BUFFER_TOO_SMALL.
 *
 * Threading. One thread at a time pushes into a stream (tdc_stream_push, tdc_stream_flush, or a
 * time-tagging module through tdc_stream_ttm_callback); measurements may be started, stopped,
 * cleared and read from any thread while tags flow. Add virtual channels and create
 * measurements before tags flow. Stop the time-tagging module (tdc_ttm_stop) before destroying
 * a stream it feeds; no handle may be destroyed while another thread uses it.
 *
 * Times are in seconds. Tags' times are whole units of the stream's unit (unit_s). Histogram
 * bin widths are rounded to whole units (tdc_bin_width says what is used, and whether it was
 * rounded): a width between two whole numbers of units would give bins of unequal widths.
 */
#ifndef TDC_C_MEASURE_H
#define TDC_C_MEASURE_H

#include "tdc_c.h"
#include "tdc_c_recording.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tdc_stream tdc_stream;
typedef struct tdc_measurement tdc_measurement;

/* The bin width a histogram uses for `requested_s` on data of `unit_s`: the nearest whole
 * number of units, at least one. `used_s`, `units` and `rounded` (1 when the width used is not
 * the one requested) may be null. */
TDC_C_API tdc_status tdc_bin_width(double requested_s, double unit_s, double* used_s,
                                   uint64_t* units, int* rounded);

/* ---- streams ---- */
/* A stream of tags whose times are in units of `unit_s` (> 0). Tags up to `reorder_window_s`
 * (>= 0) late are put back in time order; later ones are dropped and counted. */
TDC_C_API tdc_status tdc_stream_create(double unit_s, double reorder_window_s, tdc_stream** stream);
/* Null is ignored. */
TDC_C_API void tdc_stream_destroy(tdc_stream* stream);
/* Virtual channels (numbers from 128 up, in `channel`): the tags of `in` moved by `delay_s`
 * (either sign); the tags of any of `in`; the tags of `in` at most `window_s` after a tag of
 * `gate`; every n-th tag of `in`. */
TDC_C_API tdc_status tdc_stream_add_delayed(tdc_stream* stream, uint8_t in, double delay_s,
                                            uint8_t* channel);
TDC_C_API tdc_status tdc_stream_add_combined(tdc_stream* stream, const uint8_t* in, size_t count,
                                             uint8_t* channel);
TDC_C_API tdc_status tdc_stream_add_gated(tdc_stream* stream, uint8_t in, uint8_t gate,
                                          double window_s, uint8_t* channel);
TDC_C_API tdc_status tdc_stream_add_divided(tdc_stream* stream, uint8_t in, unsigned n,
                                            uint8_t* channel);
/* Feeds tags (times in the stream's unit). */
TDC_C_API tdc_status tdc_stream_push(tdc_stream* stream, const tdc_timetag* tags, size_t count);
/* A tdc_ttm_callback that pushes each batch into the stream given as `user`: pass it with the
 * stream to tdc_ttm_start_callback. The stream's unit must be the unit of the tags: the TDC's
 * LSB (tdc_tdc_lsb) for unit_fs = 0, or unit_fs * 1e-15 for a unit_fs longer than the LSB (the
 * module converts only to coarser units). Returns non-zero (and so stops being called) when the
 * stream handle is not valid. */
TDC_C_API int tdc_stream_ttm_callback(void* user, const tdc_timetag* tags, size_t count);
/* The end of the data: delivers every tag still held back for ordering or delays. */
TDC_C_API tdc_status tdc_stream_flush(tdc_stream* stream);
/* Tags delivered to the measurements (virtual channels' included), and tags dropped for being
 * later than the reorder window. Either may be null. */
TDC_C_API tdc_status tdc_stream_counts(const tdc_stream* stream, uint64_t* delivered,
                                       uint64_t* out_of_order);

/* ---- measurements ---- */
/* Events per channel (counts: one per channel). */
TDC_C_API tdc_status tdc_countrate_create(tdc_stream* stream, const uint8_t* channels, size_t count,
                                          tdc_measurement** measurement);
/* Counts per channel in the newest `bins` bins of `bin_width_s` (counts: channel by channel,
 * oldest bin first; edges: seconds since the first tag). */
TDC_C_API tdc_status tdc_counttrace_create(tdc_stream* stream, const uint8_t* channels,
                                           size_t count, double bin_width_s, size_t bins,
                                           tdc_measurement** measurement);
/* Coincidences of `groups` groups of channels: group i has group_sizes[i] channels, taken one
 * group after the other from `channels`; a coincidence is a tag of every channel of a group
 * within `window_s`, its end included (counts: one per group). */
TDC_C_API tdc_status tdc_coincidences_create(tdc_stream* stream, const uint8_t* channels,
                                             const size_t* group_sizes, size_t groups,
                                             double window_s, tdc_measurement** measurement);
/* Histogram of t_b - t_a over [-range_s, +range_s) (counts and edges per bin; g2 from
 * tdc_correlation_g2). */
TDC_C_API tdc_status tdc_correlation_create(tdc_stream* stream, uint8_t a, uint8_t b,
                                            double range_s, double bin_width_s,
                                            tdc_measurement** measurement);
/* Histogram of stop - start in `bins` bins from 0; every stop against every start before it
 * within the range, or (single_start != 0) each start against the first stop after it. */
TDC_C_API tdc_status tdc_startstop_create(tdc_stream* stream, uint8_t start, uint8_t stop,
                                          double bin_width_s, size_t bins, int single_start,
                                          tdc_measurement** measurement);
/* Null is ignored. */
TDC_C_API void tdc_measurement_destroy(tdc_measurement* measurement);
/* Accumulates from now on (on top of what it has, until cleared); stops accumulating; forgets
 * what it has (a running one goes on running). */
TDC_C_API tdc_status tdc_measurement_start(tdc_measurement* measurement);
TDC_C_API tdc_status tdc_measurement_stop(tdc_measurement* measurement);
TDC_C_API tdc_status tdc_measurement_clear(tdc_measurement* measurement);
/* Whether it runs, and the tag time it covered in seconds. Either may be null. */
TDC_C_API tdc_status tdc_measurement_status(const tdc_measurement* measurement, int* running,
                                            double* duration_s);
/* The bin width used (rounded to whole units) and whether it was rounded; TDC_ERR_WRONG_KIND
 * for measurements without bins. Either may be null. */
TDC_C_API tdc_status tdc_measurement_bin_width(const tdc_measurement* measurement, double* used_s,
                                               int* rounded);
/* The counts as described at each measurement's create function. */
TDC_C_API tdc_status tdc_measurement_counts(const tdc_measurement* measurement, uint64_t* counts,
                                            size_t capacity, size_t* count);
/* Bin edges in seconds (one more than bins); TDC_ERR_WRONG_KIND for measurements without bins. */
TDC_C_API tdc_status tdc_measurement_edges(const tdc_measurement* measurement, double* edges,
                                           size_t capacity, size_t* count);
/* Normalised g(2) per bin of a correlation (0 while a channel had no tags), and the tags seen
 * on a and b (either may be null). */
TDC_C_API tdc_status tdc_correlation_g2(const tdc_measurement* measurement, double* g2,
                                        size_t capacity, size_t* count, uint64_t* counts_a,
                                        uint64_t* counts_b);

#ifdef __cplusplus
}
#endif

#endif /* TDC_C_MEASURE_H */
