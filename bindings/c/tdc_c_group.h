/* C interface: several instruments as one group, with one channel numbering, time tagging
 * started and stopped together, and one time-ordered stream of tags in a common time base.
 *
 *   const char* addresses[] = {"sim:pair2/0", "sim:pair2/1"};
 *   tdc_group_options o;
 *   tdc_group_options_init(&o);
 *   o.time_base = TDC_TIME_BASE_REFERENCE;   // a 10 MHz reference on input 7 of each
 *   o.reference_input = 7;
 *   tdc_group* g;
 *   tdc_group_open(addresses, 2, &o, &g);
 *   double unit;
 *   uint8_t a, b;
 *   tdc_group_unit(g, &unit);
 *   tdc_group_channel(g, "0:1", &a);         // channel 1 of instrument 0
 *   tdc_group_channel(g, "1:1", &b);
 *   tdc_stream* s;
 *   tdc_stream_create(unit, 0, &s);
 *   ... measurements on s (tdc_c_measure.h), on the group channels a and b ...
 *   const uint8_t channels[] = {a, b};
 *   const tdc_edge edges[] = {TDC_EDGE_RISING, TDC_EDGE_RISING};
 *   tdc_group_start(g, channels, edges, 2, s);
 *   ... tdc_group_status(g, ...) at any time ...
 *   tdc_group_stop(g);                       // TDC_ERR_DEVICE when an instrument went away
 *   tdc_group_destroy(g);
 *
 * Channels: channel c of instrument i is group channel i * stride + c, written "i:c" in text.
 * The merged stream is an ordinary tdc_stream: every measurement takes it unchanged. Its unit
 * must be the group's (tdc_group_unit). The stream gets the tags and each instrument's losses,
 * and is flushed when the group stops; tdc_group_status has the losses per instrument.
 *
 * The time base (tdc_group_options.time_base): NONE takes the raw times (instruments that share
 * one counter); OFFSET removes each instrument's counter offset, measured at the first edge of
 * a common signal on `reference_input` of each (a shared clock); REFERENCE locks each
 * instrument's time base in software to a reference signal (10 MHz, a pulse per second) on
 * `reference_input` of each (instruments on their own oscillators). The reference edges are
 * left out of the stream unless `keep_reference`.
 *
 * An instrument that goes away ends the group's acquisition: what it delivered is all in the
 * stream, the others' tags up to the time it had reached; tdc_group_stop then gives
 * TDC_ERR_DEVICE with a text naming its address and serial number (so does tdc_group_error
 * meanwhile). So does one that holds the others back for longer than max_wait_s, with
 * TDC_ERR_TIMEOUT.
 *
 * Errors follow tdc_c.h: a tdc_status, the text in tdc_last_error().
 *
 * Ownership. tdc_group_open() returns a handle the caller owns and frees with
 * tdc_group_destroy(). tdc_group_close() stops and closes the instruments; the handle then
 * refuses every call with TDC_ERR_INVALID_HANDLE and the text "the instrument is closed" until
 * it is destroyed. A null, destroyed or forged handle gives TDC_ERR_INVALID_HANDLE.
 *
 * Threading. Functions may be called from any thread; start and stop from one at a time. The
 * tags reach the stream on the instruments' threads. Stop the group (tdc_group_stop, or
 * tdc_group_close) before destroying the stream it feeds; no handle may be destroyed while
 * another thread uses it.
 */
#ifndef TDC_C_GROUP_H
#define TDC_C_GROUP_H

#include "tdc_c.h"
#include "tdc_c_measure.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An open group of instruments (tdc_group_open()); owned by the caller, freed by
 * tdc_group_destroy(). */
typedef struct tdc_group tdc_group;

/* How the instruments' times are brought into one time base (see above). */
typedef enum tdc_time_base {
  TDC_TIME_BASE_NONE = 0,     /**< the raw times: instruments that share one counter */
  TDC_TIME_BASE_OFFSET = 1,   /**< a shared clock: each counter's offset removed */
  TDC_TIME_BASE_REFERENCE = 2 /**< each instrument locked to a reference in software */
} tdc_time_base;

/* How the reference's first edge is numbered: START takes the host time between the
 * instruments' enables (good to half a period of a pulse per second); RAW the raw time (for
 * counters reset together). */
typedef enum tdc_first_edge {
  TDC_FIRST_EDGE_START = 0, /**< from the host time of the start */
  TDC_FIRST_EDGE_RAW = 1    /**< from the raw time */
} tdc_first_edge;

/* How a group is opened and run; tdc_group_options_init() fills in the defaults. Times are in
 * seconds. */
typedef struct tdc_group_options {
  double reference_period_s; /**< the reference's period: 1e-7 (10 MHz), 1 (a pulse per second) */
  double unit_s;             /**< one tick of the merged stream; 0: the instruments' tick */
  double reorder_window_s;   /**< how late a tag may come after a later one of its instrument */
  double silent_lag_s;       /**< how far one instrument's stream may trail another's */
  double silent_after_s;     /**< host time without tags after which an instrument is silent */
  double max_wait_s;         /**< how long a batch waits for room before the group ends */
  double time_scale;         /**< virtual instruments: > 0 simulated s per real s; 0 their own */
  size_t window_edges;       /**< reference edges in the fit of each instrument's clock */
  size_t stride;             /**< channels per instrument in the numbering; 0: the most any has */
  size_t capacity;           /**< tags one instrument may hold waiting for the others */
  int time_base;             /**< a tdc_time_base */
  int first_edge;            /**< a tdc_first_edge */
  int keep_reference;        /**< non-zero: keep the reference's edges in the stream */
  int timeout_ms;            /**< time-out of each transfer when opening; 0: 1000 */
  unsigned reference_input;  /**< the input of each instrument with the reference (0-127) */
} tdc_group_options;

/* One instrument of a group, as it stands (tdc_group_status). Its address and serial number:
 * tdc_group_member_address, tdc_group_member_serial. */
typedef struct tdc_group_member_status {
  uint64_t tags;           /**< tags it delivered */
  uint64_t lost;           /**< tags it reported lost */
  uint64_t late;           /**< dropped: came after the group had moved past their time */
  uint64_t unlocked;       /**< dropped: came before its time base was set */
  uint64_t offset_ticks;   /**< OFFSET: its counter at the common signal's first edge */
  uint64_t edges;          /**< REFERENCE: reference edges taken */
  uint64_t rejected;       /**< REFERENCE: reference edges rejected */
  double rate_error;       /**< REFERENCE: its rate against the reference, as a fraction */
  double jitter_s;         /**< REFERENCE: rms of the reference edges about the fit */
  double expected_error_s; /**< REFERENCE: the rms error to expect of a tag's time */
  uint32_t first_channel;  /**< its channel 0 in the group's numbering */
  int locked;              /**< 1: its time base is set (always with NONE) */
  int disconnected;        /**< 1: it went away */
} tdc_group_member_status;

/* The defaults: time base NONE, reference input 0, a 10 MHz reference, a fit over 1000 edges,
 * the instruments' unit and channels, 10 ms silent lag after 50 ms of silence, 4 Mi tags of
 * room per instrument, 1 s of wait for room, 1 s transfer time-out. */
TDC_C_API tdc_status tdc_group_options_init(tdc_group_options* options);
/* Opens the `count` instruments at `addresses` (as tdc_open takes them; at most 128) as one
 * group; `options` null for the defaults. TDC_ERR_INVALID_ARGUMENT for options out of range
 * (the text names the limit), no address, the same instrument twice, or units that differ
 * where they must agree; an instrument that can't be opened gives tdc_open's status with its
 * position and address in the text. */
TDC_C_API tdc_status tdc_group_open(const char* const* addresses, size_t count,
                                    const tdc_group_options* options, tdc_group** group);
/* Stops the acquisition (its error is not reported) and closes the instruments; the handle
 * then refuses every call ("the instrument is closed"). Harmless when closed. */
TDC_C_API tdc_status tdc_group_close(tdc_group* group);
/* Closes the group if open and frees the handle. Null or an invalid handle is ignored. */
TDC_C_API void tdc_group_destroy(tdc_group* group);
/* Instruments in the group and channels per instrument in its numbering; either may be null. */
TDC_C_API tdc_status tdc_group_size(const tdc_group* group, size_t* instruments, size_t* stride);
/* One tick of the merged stream in seconds: the unit its tdc_stream must have. */
TDC_C_API tdc_status tdc_group_unit(const tdc_group* group, double* unit_s);
/* The group channel of "i:c" (channel c of instrument i); TDC_ERR_INVALID_ARGUMENT naming the
 * text for bad text or a channel the group lacks. */
TDC_C_API tdc_status tdc_group_channel(const tdc_group* group, const char* text, uint8_t* channel);
/* "i:c" of a group channel; TDC_ERR_INVALID_ARGUMENT for a channel past the group's. `needed`
 * (may be null) receives the size with the terminating zero. */
TDC_C_API tdc_status tdc_group_channel_name(const tdc_group* group, uint8_t channel, char* buffer,
                                            size_t size, size_t* needed);
/* Starts time tagging on every instrument: the group channels `channels` on edges[i] (the
 * reference input is added with OFFSET and REFERENCE); the merged tags go into `stream`, whose
 * unit must be the group's. TDC_ERR_INVALID_ARGUMENT for a channel the group lacks or a stream
 * of another unit, TDC_ERR_STATE while running; an instrument that fails to start stops the
 * others. */
TDC_C_API tdc_status tdc_group_start(tdc_group* group, const uint8_t* channels,
                                     const tdc_edge* edges, size_t count, tdc_stream* stream);
/* Stops every instrument, delivers what each sent and flushes the stream. When the acquisition
 * ended early (everything before is in the stream) the status says why and the text names the
 * instrument: TDC_ERR_DEVICE when it went away, TDC_ERR_TIMEOUT when it held the others back
 * for longer than max_wait_s. Harmless when not running. */
TDC_C_API tdc_status tdc_group_stop(tdc_group* group);
/* Waits up to `timeout_ms` (>= 0) until the acquisition ended by itself (an instrument went
 * away) or after a stop; `ended` 1 then, else 0. */
TDC_C_API tdc_status tdc_group_wait_ended(tdc_group* group, int timeout_ms, int* ended);
/* Why the acquisition ended early ("" while it runs or when it finished). `needed` (may be
 * null) receives the size with the terminating zero. */
TDC_C_API tdc_status tdc_group_error(const tdc_group* group, char* buffer, size_t size,
                                     size_t* needed);
/* Every instrument as it stands, in the group's order: `count` receives the number of
 * instruments, also on TDC_ERR_BUFFER_TOO_SMALL. */
TDC_C_API tdc_status tdc_group_status(const tdc_group* group, tdc_group_member_status* statuses,
                                      size_t capacity, size_t* count);
/* The address instrument `index` was opened by, and its serial number; TDC_ERR_INVALID_ARGUMENT
 * past the last instrument. `needed` (may be null) receives the size with the terminating
 * zero. */
TDC_C_API tdc_status tdc_group_member_address(const tdc_group* group, size_t index, char* buffer,
                                              size_t size, size_t* needed);
TDC_C_API tdc_status tdc_group_member_serial(const tdc_group* group, size_t index, char* buffer,
                                             size_t size, size_t* needed);
/* The group as JSON text (its options, units, and for each instrument its address, serial
 * number, group channels and time-base figures), to keep beside a recording of its stream.
 * `needed` (may be null) receives the size with the terminating zero. */
TDC_C_API tdc_status tdc_group_describe(const tdc_group* group, char* buffer, size_t size,
                                        size_t* needed);

#ifdef __cplusplus
}
#endif

#endif /* TDC_C_GROUP_H */
