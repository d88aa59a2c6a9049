/* C interface: measurements on a stream of time tags (count rates, count traces, coincidences,
 * the correlation of two channels with its g(2), start-stop histograms, multi-tau correlation,
 * counts between markers, FLIM images, frequency stability, 2-D start-stop histograms, time
 * differences in sweeps, histograms with logarithmic bins) and virtual channels,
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
 *   tdc_ttm_counts(ttm, NULL, &lost);
 *   tdc_stream_note_lost(s, lost);  // what the instrument lost (see below)
 *   tdc_stream_flush(s);
 *   tdc_measurement_losses(g2, &lost_tags, &lost_time_s, &exact);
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
 * Losses. An instrument that can't keep up loses tags and reports only how many
 * (tdc_ttm_counts; a recording's header). Give that count to the stream (tdc_stream_note_lost,
 * as often as convenient, at the latest before tdc_stream_flush): every measurement running then
 * counts the tags lost and leaves the tag time they stand for out of its duration, so that its
 * rates and g(2) stay right. That time is estimated from the share of lost tags (the instrument
 * loses every channel at once while it overflows); tdc_measurement_losses says what was lost.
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
/* The instrument's count of lost tags since its acquisition started (tdc_ttm_counts' `lost`):
 * what it grew by since the last call counts as lost for the measurements running (a count that
 * went down, a new acquisition, counts from 0). */
TDC_C_API tdc_status tdc_stream_note_lost(tdc_stream* stream, uint64_t total_lost);
/* `tags` more tags were lost (by the instrument, or on their way here). */
TDC_C_API tdc_status tdc_stream_add_lost(tdc_stream* stream, uint64_t tags);
/* Tags lost, as given to the two functions above. */
TDC_C_API tdc_status tdc_stream_lost(const tdc_stream* stream, uint64_t* lost);

/* ---- measurements ----
 * The values the getters give are the result fields every interface names alike (the tool's
 * --json keys, Python's Data attributes): each output parameter is named after its field. */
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
/* Start tags and stop tags seen of a start-stop histogram, linear or with logarithmic bins
 * (tdc_logstartstop_create). Either may be null. */
TDC_C_API tdc_status tdc_startstop_starts(const tdc_measurement* measurement, uint64_t* starts,
                                          uint64_t* stops);
/* Fits counts = sum_k amplitude_k exp(-(t - from_s) / tau_k) + background to a start-stop
 * histogram of `bins` bins (`edges`: bins + 1 values, seconds), over the bins whose centres lie
 * in [start_s, end_s], each weighted by its Poisson variance; `components` exponentials (1-4).
 * start_s NaN: 500 ps past the fullest bin (past the rise of the peak); end_s NaN: the last
 * edge. Out, each may be null: tau_s, tau_error_s and amplitude (counts per bin at from_s),
 * `components` values each, shortest decay first; background (counts per bin), from_s and
 * to_s (the range fitted), chi2_per_dof (about 1 for a good fit) and converged (0 when the
 * iteration limit ended the fit). TDC_ERR_INVALID_ARGUMENT, the reason in tdc_last_error(),
 * when the histogram gives no fit (no counts in the range, too few bins). */
TDC_C_API tdc_status tdc_fit_decay(const double* edges, const uint64_t* counts, size_t bins,
                                   size_t components, double start_s, double end_s, double* tau_s,
                                   double* tau_error_s, double* amplitude, double* background,
                                   double* from_s, double* to_s, double* chi2_per_dof,
                                   int* converged);
/* Multi-tau correlation of a and b (a == b: autocorrelation) over many decades of lag with
 * memory independent of the longest: `fine_bins` linear lags of the base width (0: 2 *
 * lags_per_octave), then `lags_per_octave` (1-1024) lags per level, each level's bins twice as
 * wide, up to `max_lag_s`. base_s: the base bin width (0: the stream's unit; else rounded to
 * whole units, tdc_measurement_bin_width says the width used). Counts: one per lag bin, from the
 * most negative lag (b before a, cross-correlations only); lags, widths and g2 from
 * tdc_multitau_lags. */
TDC_C_API tdc_status tdc_multitau_create(tdc_stream* stream, uint8_t a, uint8_t b, double max_lag_s,
                                         double base_s, unsigned lags_per_octave, size_t fine_bins,
                                         tdc_measurement** measurement);
/* Per lag bin: lag_s (bins apart times the bin width, seconds), bin_width_s (seconds) and
 * g(2) (NaN, undefined, while a channel had no tags); any array may be null, the others hold
 * `capacity` values. counts_a and counts_b (may be null): the tags seen on a and b. */
TDC_C_API tdc_status tdc_multitau_lags(const tdc_measurement* measurement, double* lag_s,
                                       double* bin_width_s, double* g2, size_t capacity,
                                       size_t* count, uint64_t* counts_a, uint64_t* counts_b);
/* Counts on `count` channels in windows opened by a tag on `begin` and closed by the next tag
 * on `end` (end == begin: windows back to back), or, with length_s > 0, `length_s` after the
 * begin marker (rounded to whole units, at least one; `end` unused). The newest `max_windows`
 * (>= 1) closed windows are kept. Counts: channel by channel, oldest window first (windows
 * from tdc_markercounts_windows). */
TDC_C_API tdc_status tdc_markercounts_create(tdc_stream* stream, const uint8_t* channels,
                                             size_t count, uint8_t begin, uint8_t end,
                                             double length_s, size_t max_windows,
                                             tdc_measurement** measurement);
/* The kept windows, oldest first: start_s (tag time of the opening marker, seconds) and
 * length_s (seconds); either array may be null. windows (may be null): windows closed since start
 * or clear, kept or not. */
TDC_C_API tdc_status tdc_markercounts_windows(const tdc_measurement* measurement, double* start_s,
                                              double* length_s, size_t capacity, size_t* count,
                                              uint64_t* windows);
/* FLIM image of pixels x lines (1-65536 each): a tag on `frame` starts a frame, on `line` the
 * next line, on `pixel` the next pixel; a photon lands in its pixel with its time after the
 * latest tag on `sync`. With histogram_bins > 0, per-pixel histograms of the arrival time in
 * bins of histogram_bin_s (rounded to whole units) from 0. Counts: photons per pixel over every
 * ended frame, line by line ([line * pixels + pixel]); edges: the histograms' edges. */
TDC_C_API tdc_status tdc_flim_create(tdc_stream* stream, uint8_t pixel, uint8_t line, uint8_t frame,
                                     uint8_t photon, uint8_t sync, uint32_t pixels, uint32_t lines,
                                     double histogram_bin_s, size_t histogram_bins,
                                     tdc_measurement** measurement);
/* Mean arrival time per pixel in seconds after SYNC (NaN without photons), over every ended
 * frame (mean_arrival_s), or (last_frame != 0) over the last ended frame alone
 * (frame_mean_arrival_s); frames (may be null): frames
 * ended; outside (may be null): photons outside the image, before a frame or a SYNC. */
TDC_C_API tdc_status tdc_flim_mean_arrival(const tdc_measurement* measurement, int last_frame,
                                           double* mean_arrival_s, size_t capacity, size_t* count,
                                           uint64_t* frames, uint64_t* outside);
/* Per-pixel arrival histograms: [(line * pixels + pixel) * bins + bin]. */
TDC_C_API tdc_status tdc_flim_histograms(const tdc_measurement* measurement, uint64_t* histograms,
                                         size_t capacity, size_t* count);
/* Photons per pixel of the last ended frame alone (frame_counts, [line * pixels + pixel]);
 * photons (may be null): photons placed in a pixel over every ended frame; frame_markers (may
 * be null): frame markers seen. */
TDC_C_API tdc_status tdc_flim_frame_counts(const tdc_measurement* measurement,
                                           uint64_t* frame_counts, size_t capacity, size_t* count,
                                           uint64_t* photons, uint64_t* frame_markers);
/* Frequency stability of a periodic input on `channel` of nominal period period_s (> 0): the
 * phase of each edge against the period (every edge must be there), and the overlapping Allan,
 * modified Allan and time deviation at 1, 2, 4, ... periods. The first max_edges (>= 3) phases
 * are kept. Counts: the second differences in each Allan deviation. */
TDC_C_API tdc_status tdc_stability_create(tdc_stream* stream, uint8_t channel, double period_s,
                                          size_t max_edges, tdc_measurement** measurement);
/* Per averaging time: tau_s (seconds), adev and mdev (fractional), tdev_s (seconds); any array
 * may be null. */
TDC_C_API tdc_status tdc_stability_deviations(const tdc_measurement* measurement, double* tau_s,
                                              double* adev, double* mdev, double* tdev_s,
                                              size_t capacity, size_t* count);
/* The phase x_k of each kept edge (seconds) and the fractional frequency y_k of each period
 * (one fewer); either array may be null, `count` the phases. edges (may be null): edges seen. */
TDC_C_API tdc_status tdc_stability_traces(const tdc_measurement* measurement, double* phase_s,
                                          double* frequency, size_t capacity, size_t* count,
                                          uint64_t* edges);
/* The nominal period (period_s) and the edges' own least-squares period (measured_period_s,
 * 0 with fewer than two edges), seconds; either may be null. */
TDC_C_API tdc_status tdc_stability_period(const tdc_measurement* measurement, double* period_s,
                                          double* measured_period_s);
/* 2-D start-stop histogram: for each start, the delays to the first stop on x and on y, in
 * x_bins x y_bins bins (1-4096 each) of the widths given (rounded to whole units; start, x, y
 * different). Counts: [x bin * y_bins + y bin]. Edges: x's edges, then y's. Every start lands
 * once: in a bin, or missed (tdc_hist2d_starts). */
TDC_C_API tdc_status tdc_hist2d_create(tdc_stream* stream, uint8_t start, uint8_t x, uint8_t y,
                                       double x_bin_width_s, size_t x_bins, double y_bin_width_s,
                                       size_t y_bins, tdc_measurement** measurement);
/* Starts seen, and starts not binned (a newer start came first, or a delay beyond its axis).
 * Either may be null. */
TDC_C_API tdc_status tdc_hist2d_starts(const tdc_measurement* measurement, uint64_t* starts,
                                       uint64_t* missed);
/* Start-multistop histograms in `rows` rows (1-65536) of `bins` bins from 0: every stop against
 * the newest start before it in the current row; a tag on `sweep` moves to the next row; after
 * the last row the rows wrap (stop_after_last_row == 0) or filling stops. Counts: row by row;
 * edges: one row's. */
TDC_C_API tdc_status tdc_timediff_create(tdc_stream* stream, uint8_t start, uint8_t stop,
                                         uint8_t sweep, double bin_width_s, size_t bins,
                                         size_t rows, int stop_after_last_row,
                                         tdc_measurement** measurement);
/* Starts while each row was current (`count`: the rows); starts after the last row (filling
 * stopped) and sweep markers seen (either may be null). */
TDC_C_API tdc_status tdc_timediff_rows(const tdc_measurement* measurement, uint64_t* row_starts,
                                       size_t capacity, size_t* count,
                                       uint64_t* starts_after_last_row, uint64_t* sweeps);
/* Histograms with logarithmic bins (0 < first_s < last_s, 1-65536 bins; a delay on an edge is
 * in the bin above). Start-stop: every stop against every start before it, bins [0, first_s)
 * then `bins` log-spaced to last_s. Correlation: t_b - t_a, a central bin [-first_s, first_s)
 * and `bins` log-spaced bins each side out to +-last_s; g2 from tdc_correlation_g2. */
TDC_C_API tdc_status tdc_logstartstop_create(tdc_stream* stream, uint8_t start, uint8_t stop,
                                             double first_s, double last_s, size_t bins,
                                             tdc_measurement** measurement);
TDC_C_API tdc_status tdc_logcorrelation_create(tdc_stream* stream, uint8_t a, uint8_t b,
                                               double first_s, double last_s, size_t bins,
                                               tdc_measurement** measurement);
/* Null is ignored. */
TDC_C_API void tdc_measurement_destroy(tdc_measurement* measurement);
/* Accumulates from now on (on top of what it has, until cleared); stops accumulating; forgets
 * what it has (a running one goes on running). */
TDC_C_API tdc_status tdc_measurement_start(tdc_measurement* measurement);
TDC_C_API tdc_status tdc_measurement_stop(tdc_measurement* measurement);
TDC_C_API tdc_status tdc_measurement_clear(tdc_measurement* measurement);
/* Whether it runs, and the tag time it covered in seconds (less the time lost, see
 * tdc_measurement_losses). Either may be null. */
TDC_C_API tdc_status tdc_measurement_status(const tdc_measurement* measurement, int* running,
                                            double* duration_s);
/* What the instrument lost while the measurement ran (since it was cleared): the tags, the tag
 * time they stand for (left out of the duration of tdc_measurement_status, and so of its rates
 * and g(2)), and whether that time is exact (1: nothing was lost) or estimated (0). Any may be
 * null. */
TDC_C_API tdc_status tdc_measurement_losses(const tdc_measurement* measurement, uint64_t* lost_tags,
                                            double* lost_time_s, int* lost_time_exact);
/* The bin width used (rounded to whole units) and whether it was rounded; TDC_ERR_WRONG_KIND
 * for measurements without bins. Multi-tau: the base width; counts between markers: the fixed
 * window length (0 for windows between markers); FLIM: the histograms' bin width; 2-D
 * histogram: x's bin width; log bins: TDC_ERR_WRONG_KIND. Either may be null. */
TDC_C_API tdc_status tdc_measurement_bin_width(const tdc_measurement* measurement,
                                               double* bin_width_s, int* bin_width_rounded);
/* The counts as described at each measurement's create function. */
TDC_C_API tdc_status tdc_measurement_counts(const tdc_measurement* measurement, uint64_t* counts,
                                            size_t capacity, size_t* count);
/* Bin edges in seconds (one more than bins; the field bin_edges_s, a 2-D histogram's x_edges_s
 * then y_edges_s, FLIM's histogram_edges_s); TDC_ERR_WRONG_KIND for measurements without bins. */
TDC_C_API tdc_status tdc_measurement_edges(const tdc_measurement* measurement, double* bin_edges_s,
                                           size_t capacity, size_t* count);
/* Normalised g(2) per bin of a correlation or a log-bin correlation (NaN, undefined, while a
 * channel had no tags), and the tags seen on a and b (either may be null). */
TDC_C_API tdc_status tdc_correlation_g2(const tdc_measurement* measurement, double* g2,
                                        size_t capacity, size_t* count, uint64_t* counts_a,
                                        uint64_t* counts_b);
/* Why the result is not what it seems, as text: a correlation's, a log-bin correlation's or a
 * multi-tau correlation's g2_note (why g2 is undefined), a FLIM image's or a frequency
 * stability's note; empty when there is nothing to say. `needed` (may be null) receives the
 * size with the terminating zero; TDC_ERR_BUFFER_TOO_SMALL when `size` is less.
 * TDC_ERR_WRONG_KIND for the other measurements. */
TDC_C_API tdc_status tdc_measurement_note(const tdc_measurement* measurement, char* buffer,
                                          size_t size, size_t* needed);

#ifdef __cplusplus
}
#endif

#endif /* TDC_C_MEASURE_H */
