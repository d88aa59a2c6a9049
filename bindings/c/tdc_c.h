/* C interface of the TDC library, for C programs and for any language with a foreign-function
 * interface (the .NET layer uses it through P/Invoke).
 *
 * Errors. Every function that can fail returns a tdc_status: TDC_OK (0) or an error code. The
 * text of the last error on the calling thread is returned by tdc_last_error() and stays valid
 * until the next call of this interface on that thread. No C++ exception ever leaves a function
 * of this interface.
 *
 * Ownership. tdc_backend_create() and tdc_sim_install() return handles that the caller owns and
 * releases with tdc_backend_destroy() and tdc_sim_destroy(). Module handles (tdc_module) belong
 * to their backend: they are valid from tdc_backend_open() until tdc_backend_close() or
 * tdc_backend_destroy() and are never freed by the caller. Every function checks its handle: a
 * null handle, a closed or destroyed one and a module of the wrong kind give an error code,
 * never a crash. A module handle of a closed instrument gives TDC_ERR_INVALID_HANDLE with the
 * text "the instrument is closed"; one of an instrument that went away gives TDC_ERR_DEVICE
 * with "the instrument was disconnected", except for what still works without it (the module's
 * kind, name and address, clearing a callback, tdc_histogram_is_running, tdc_ttm_stop,
 * tdc_ttm_counts, tdc_ttm_file_stats, tdc_module_callback_error). Handles are never reused: one
 * that became invalid stays invalid, also after its backend opened the instrument again. Buffers
 * passed in are owned by the caller; a buffer too small gives TDC_ERR_BUFFER_TOO_SMALL and the size
 * needed where the function has a `needed` argument. Pointers passed to callbacks are valid only
 * during the call.
 *
 * Threading. Functions may be called from any thread. Closing a backend waits for the calls of
 * its modules in progress on other threads. A backend must not be used by one thread while
 * another destroys it. Callbacks run on the
 * library's worker threads, never on the caller's thread; a callback must not close or destroy
 * its backend. A callback returns 0 to go on receiving; any other value unregisters it, and the
 * next tdc_module_callback_error() on its module reports TDC_ERR_CALLBACK. Once a function that
 * replaces or clears a callback has returned, the previous callback is no longer running and is
 * never called again (unless it was the caller itself, clearing its own registration).
 */
#ifndef TDC_C_H
#define TDC_C_H

#include <stddef.h>
#include <stdint.h>

/* Marks a function exported from the shared library (tdc_c). */
#if defined(_WIN32)
#define TDC_C_API __declspec(dllexport)
#else
/* Marks a function exported from the shared library (tdc_c). */
#define TDC_C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every function that can fail: TDC_OK or an error code; tdc_last_error() has the
 * text. The numbers are fixed (bindings in other languages use them). */
typedef enum tdc_status {
  TDC_OK = 0,                   /**< success */
  TDC_ERR_INVALID_ARGUMENT = 1, /**< a null pointer, a value out of range, a missing feature */
  TDC_ERR_INVALID_HANDLE = 2,   /**< null, closed or destroyed handle */
  TDC_ERR_WRONG_KIND = 3,       /**< a module handle of another kind */
  TDC_ERR_BUFFER_TOO_SMALL = 4, /**< the caller's buffer is too small; `needed` has the size */
  TDC_ERR_NOT_FOUND = 5,        /**< no such instrument, module or channel */
  TDC_ERR_DEVICE = 6,           /**< communication with the instrument failed */
  TDC_ERR_STATE = 7,            /**< not possible now (not open, already running, ...) */
  TDC_ERR_TIMEOUT = 8,          /**< no result in time */
  TDC_ERR_CALLBACK = 9,         /**< a callback reported a failure */
  TDC_ERR_INTERNAL = 10,        /**< anything else; the text says what */
  TDC_ERR_OUT_OF_MEMORY = 11,   /**< memory ran out */
  TDC_ERR_IO = 12               /**< a file could not be read or written */
} tdc_status;

/* Edges of an input signal a channel time-stamps or a measurement uses: bit 0 rising, bit 1
 * falling. Values outside 0..3 are refused with TDC_ERR_INVALID_ARGUMENT. */
typedef enum tdc_edge {
  TDC_EDGE_NONE = 0,    /**< no edge: the channel is off */
  TDC_EDGE_RISING = 1,  /**< rising edges */
  TDC_EDGE_FALLING = 2, /**< falling edges */
  TDC_EDGE_BOTH = 3     /**< rising and falling edges */
} tdc_edge;

/* What a module handle drives; each group of functions below takes modules of one kind and
 * refuses others with TDC_ERR_WRONG_KIND. */
typedef enum tdc_module_kind {
  TDC_MODULE_OTHER = 0,        /**< a module without functions here (clocks, DACs, updaters...) */
  TDC_MODULE_TDC = 1,          /**< the TDC core: channel count, LSB, virtual delay switch */
  TDC_MODULE_CHANNEL = 2,      /**< one input channel of the TDC (0 is the SYNC channel) */
  TDC_MODULE_COUNTER = 3,      /**< event counters of all channels */
  TDC_MODULE_HISTOGRAMMER = 4, /**< a hardware start-stop histogrammer */
  TDC_MODULE_THRESHOLD = 5,    /**< the programmable input thresholds */
  TDC_MODULE_TTM = 6           /**< time tagging */
} tdc_module_kind;

/* A connection to one instrument and its modules. Created by tdc_backend_create(), owned by
 * the caller, freed by tdc_backend_destroy(). Opaque: only a number, checked on every call. */
typedef struct tdc_backend tdc_backend;
/* One module of an open instrument. Owned by its backend: valid until tdc_backend_close() or
 * tdc_backend_destroy(); never freed by the caller. */
typedef struct tdc_module tdc_module;
/* A virtual instrument installed in this process (tdc_sim_install()); owned by the caller and
 * freed by tdc_sim_destroy(). */
typedef struct tdc_sim tdc_sim;

/* How tdc_firmware_write() reads its file. */
typedef enum tdc_firmware_format {
  TDC_FIRMWARE_AUTO = 0, /**< a bitfile when the file has a bitfile header, else raw data */
  TDC_FIRMWARE_BIN = 1,  /**< raw data, from the file's first byte */
  TDC_FIRMWARE_BIT = 2   /**< a bitfile: its configuration data */
} tdc_firmware_format;

/* ---- library ---- */

/* Text of the last error of the calling thread ("" after a call that succeeded). Owned by the
 * library; valid until the next call of this interface on the same thread. Never null. */
TDC_C_API const char* tdc_last_error(void);
/* Version of the library, "major.minor.patch" (e.g. "1.21.5"). Static text, never null, never
 * freed. */
TDC_C_API const char* tdc_version(void);
/* Sets the library's log level for the whole process: 0 trace, 1 debug, 2 info, 3 warning,
 * 4 error, 5 critical, 6 off; other values give TDC_ERR_INVALID_ARGUMENT. `applied` (may be null)
 * receives the level in force. */
TDC_C_API tdc_status tdc_set_log_level(int level, int* applied);
/* The log level in force (0 trace .. 6 off). */
TDC_C_API tdc_status tdc_get_log_level(int* level);

/* ---- virtual instrument ---- */

/* Installs a virtual instrument for the life of the handle: a preset name ("current", "legacy")
 * or a description file. `time_scale` > 0 replaces the description's time scale (simulated
 * seconds per real second); 0 keeps it, a negative one is refused. Null means "current". A bad
 * preset name or description gives TDC_ERR_INVALID_ARGUMENT; TDC_ERR_STATE when the library was
 * built without the virtual instrument. Open it with tdc_backend_open() and its serial number
 * (tdc_sim_serial()). */
TDC_C_API tdc_status tdc_sim_install(const char* preset_or_file, double time_scale, tdc_sim** sim);
/* Serial number of the virtual instrument, to pass to tdc_backend_open(). `needed` (may be
 * null) receives the size with the terminating zero. */
TDC_C_API tdc_status tdc_sim_serial(const tdc_sim* sim, char* buffer, size_t size, size_t* needed);
/* Removes the virtual instrument: a backend that has it open sees the device go away (calls
 * that reach the instrument then fail). Null or an invalid handle is ignored. */
TDC_C_API void tdc_sim_destroy(tdc_sim* sim);

/* ---- backend ---- */

/* Creates a backend with no instrument open; the caller owns it (tdc_backend_destroy()). */
TDC_C_API tdc_status tdc_backend_create(tdc_backend** backend);
/* Closes the backend if open and frees it. Null is ignored. */
TDC_C_API void tdc_backend_destroy(tdc_backend* backend);
/* Serial numbers of the instruments this library drives, one per line ("" when there is none).
 * `needed` (may be null) receives the size with the terminating zero. */
TDC_C_API tdc_status tdc_backend_list(tdc_backend* backend, char* buffer, size_t size,
                                      size_t* needed);
/* Opens the instrument with this serial number (the first one for null or "") and loads its
 * modules; `timeout_ms` (> 0, or 0 for 1000) bounds each transfer. TDC_ERR_NOT_FOUND for no such
 * instrument, TDC_ERR_DEVICE when it could not be opened, TDC_ERR_STATE when this backend has
 * one open, TDC_ERR_INVALID_ARGUMENT for an address with a scheme ("sim:...": tdc_open). */
TDC_C_API tdc_status tdc_backend_open(tdc_backend* backend, const char* serial, int timeout_ms);
/* Opens the instrument at `address` and loads its modules, in a new backend that the caller
 * owns (tdc_backend_destroy()). Addresses: a serial number ("" or null: the first instrument),
 * "sim:PRESET" or "sim:FILE.json" (a virtual instrument, removed again when the backend closes),
 * "tcp://HOST:PORT" or "tcp://HOST:PORT/SERIAL" (an instrument served by `tdc serve`). `keys`
 * (may be null) is the folder of CURVE client keys for a server that has keys; `timeout_ms`
 * (> 0, or 0 for 1000) bounds each transfer. TDC_ERR_INVALID_ARGUMENT for a malformed address
 * or an unknown preset, TDC_ERR_NOT_FOUND when there is no instrument there, TDC_ERR_STATE for
 * an address this library can't reach (a scheme it lacks), TDC_ERR_DEVICE when it could not be
 * opened. After tdc_backend_close() the backend is like one from tdc_backend_create(). */
TDC_C_API tdc_status tdc_open(const char* address, const char* keys, int timeout_ms,
                              tdc_backend** backend);
/* Serial number of the open instrument; TDC_ERR_STATE when none is open. */
TDC_C_API tdc_status tdc_backend_serial(const tdc_backend* backend, char* buffer, size_t size,
                                        size_t* needed);
/* Waits for module calls in progress, destroys the modules and closes the link; module handles
 * become invalid ("the instrument is closed"). Harmless when closed. */
TDC_C_API tdc_status tdc_backend_close(tdc_backend* backend);
/* The `index`th module (0 first) of this kind, in load order; TDC_ERR_NOT_FOUND (the text
 * says how many there are) past the last one, TDC_ERR_STATE when no instrument is open. A module
 * that failed to load keeps its number: asking for it gives its load error ("TDC Counter module
 * #0 failed to load: ...", TDC_ERR_DEVICE, or TDC_ERR_STATE for a type or version this library
 * does not drive), never the next module of its kind. */
TDC_C_API tdc_status tdc_backend_find_module(tdc_backend* backend, tdc_module_kind kind,
                                             unsigned index, tdc_module** module);
/* Number of modules of this kind on the open instrument (0 when none is open). */
TDC_C_API tdc_status tdc_backend_module_count(tdc_backend* backend, tdc_module_kind kind,
                                              unsigned* count);

/* ---- any module ---- */

/* What the module is (TDC_MODULE_OTHER for the kinds without functions here). */
TDC_C_API tdc_status tdc_module_kind_of(const tdc_module* module, tdc_module_kind* kind);
/* The module's type name as the firmware's module table gives it (e.g. "TDC Channel"). */
TDC_C_API tdc_status tdc_module_name(const tdc_module* module, char* buffer, size_t size,
                                     size_t* needed);
/* The module's base address on the instrument's bus. */
TDC_C_API tdc_status tdc_module_address(const tdc_module* module, uint32_t* address);
/* TDC_ERR_CALLBACK with the text when a callback of this module returned non-zero; TDC_OK
 * otherwise. Reading it clears it. */
TDC_C_API tdc_status tdc_module_callback_error(tdc_module* module);

/* ---- TDC core and channels ---- */

/* Number of input channels of the TDC, the SYNC channel 0 included. */
TDC_C_API tdc_status tdc_tdc_channel_count(tdc_module* tdc, unsigned* count);
/* The TDC's least significant bit in seconds: the unit of raw time stamps, dead times and
 * virtual delays. */
TDC_C_API tdc_status tdc_tdc_lsb(tdc_module* tdc, double* seconds);
/* The channel module of input `channel` (0 is SYNC); TDC_ERR_NOT_FOUND past the last one.
 * The handle belongs to the backend like any module handle. */
TDC_C_API tdc_status tdc_tdc_channel(tdc_module* tdc, unsigned channel, tdc_module** module);
/* Switches the virtual delay of all channels on (non-zero) or off; TDC_ERR_INVALID_ARGUMENT for
 * a TDC without virtual delay. */
TDC_C_API tdc_status tdc_tdc_set_virtual_delay_enable(tdc_module* tdc, int enable);
/* 1 when the virtual delay is on, else 0. */
TDC_C_API tdc_status tdc_tdc_get_virtual_delay_enable(tdc_module* tdc, int* enable);
/* Channel registers by property number (0 edge trigger .. 24, the channel's property table);
 * non-zero `cached` gives the value last read or written without bus traffic when there is one.
 * A number past the table or a write-only property gives TDC_ERR_INVALID_ARGUMENT. */
TDC_C_API tdc_status tdc_channel_get_property(tdc_module* channel, unsigned property, int cached,
                                              uint32_t* value);
/* Writes a channel register by property number (see tdc_channel_get_property()); `applied`
 * (may be null) receives the value read back. A read-only property gives
 * TDC_ERR_INVALID_ARGUMENT. This bypasses the library's own bookkeeping (edge claims, dead
 * times): meant for diagnostics. */
TDC_C_API tdc_status tdc_channel_set_property(tdc_module* channel, unsigned property,
                                              uint32_t value, uint32_t* applied);
/* The channel's input number on its TDC (0 is the SYNC channel). */
TDC_C_API tdc_status tdc_channel_index(tdc_module* channel, unsigned* index);
/* The edges the channel time-stamps now, read from the instrument. */
TDC_C_API tdc_status tdc_channel_get_edge(tdc_module* channel, tdc_edge* edge);
/* Delays the channel's time stamps by `seconds` (may be negative), to the nearest whole LSB;
 * `applied` (may be null) receives the delay set. Beyond the channel's limits:
 * TDC_ERR_INVALID_ARGUMENT, the last error naming them. While the TDC's virtual delay is off
 * nothing is set and `applied` is 0; a TDC without virtual delay gives TDC_ERR_INVALID_ARGUMENT. */
TDC_C_API tdc_status tdc_channel_set_virtual_delay(tdc_module* channel, double seconds,
                                                   double* applied);
/* The channel's virtual delay in seconds. */
TDC_C_API tdc_status tdc_channel_get_virtual_delay(tdc_module* channel, double* seconds);
/* Dead time after an event on `edge` (RISING, FALLING or BOTH) in seconds, truncated to whole
 * LSB; `applied` (may be null) receives the time set. Negative or beyond the 48-bit LSB count:
 * TDC_ERR_INVALID_ARGUMENT. */
TDC_C_API tdc_status tdc_channel_set_dead_time(tdc_module* channel, tdc_edge edge, double seconds,
                                               double* applied);
/* Dead time of one edge (RISING or FALLING) in seconds. */
TDC_C_API tdc_status tdc_channel_get_dead_time(tdc_module* channel, tdc_edge edge, double* seconds);

/* ---- counters ---- */

/* Receives each pushed counter block: the integration time in seconds actually counted and
 * one count of input events per channel (`channels` values). Runs on a library thread; the
 * pointers are valid during the call only. Return 0 to go on, non-zero to unregister. */
typedef int (*tdc_counter_callback)(void* user, double integration_s, const uint32_t* counts,
                                    size_t channels);
/* Number of channels the counter counts (the size of a counts buffer). */
TDC_C_API tdc_status tdc_counter_channel_count(tdc_module* counter, unsigned* channels);
/* Integration time in seconds (> 0), truncated to whole time units of the counter (the TDC
 * period or a belt-bus clock cycle); `applied` (may be null) receives the time in effect. Under
 * 2 time units or over 2^32 - 1: TDC_ERR_INVALID_ARGUMENT. */
TDC_C_API tdc_status tdc_counter_set_integration_time(tdc_module* counter, double seconds,
                                                      double* applied);
/* The integration time in effect, in seconds. */
TDC_C_API tdc_status tdc_counter_get_integration_time(tdc_module* counter, double* seconds);
/* Non-zero: the instrument pushes the counts at the end of every integration (to the callback
 * of tdc_counter_set_callback() and to tdc_counter_read()); 0: each read asks for them. */
TDC_C_API tdc_status tdc_counter_set_auto_push(tdc_module* counter, int enable);
/* The newest counts (read from the instrument unless auto push is on). `channels` receives the
 * number of counts, also on TDC_ERR_BUFFER_TOO_SMALL. TDC_ERR_DEVICE once the instrument is
 * disconnected (the last pushed counts are not current). */
TDC_C_API tdc_status tdc_counter_read(tdc_module* counter, uint32_t* counts, size_t capacity,
                                      size_t* channels, double* integration_s);
/* Called with every pushed block while auto push is on; null clears. */
TDC_C_API tdc_status tdc_counter_set_callback(tdc_module* counter, tdc_counter_callback callback,
                                              void* user);

/* ---- histogrammers ---- */

/* What a histogram callback learns about the window it receives. */
typedef struct tdc_histogram_status {
  uint32_t window; /**< the instrument's number of the window */
  int overflow;    /**< 1 when a bin of the window saturated */
  int running;     /**< 0 in the last call of an acquisition */
  int lost;        /**< 1 when windows were lost before this one (its number skipped) */
} tdc_histogram_status;
/* Receives the bins in use of one window (`count` counts, bin 0 at the window's left edge)
 * and its status. Runs on a library thread; the pointers are valid during the call only.
 * Return 0 to go on, non-zero to unregister. */
typedef int (*tdc_histogram_callback)(void* user, const uint64_t* bins, size_t count,
                                      const tdc_histogram_status* status);
/* Reference and measure channel with their edges, and the window in seconds: left edge, bin
 * width and right edge; a negative bin width or right edge leaves that value to the module.
 * `bins` receives the number of bins in use. */
TDC_C_API tdc_status tdc_histogram_configure(tdc_module* histogrammer, unsigned ref_channel,
                                             tdc_edge ref_edge, unsigned measure_channel,
                                             tdc_edge measure_edge, double left_s,
                                             double bin_width_s, double right_s, size_t* bins);
/* The bin width in effect, in seconds (a whole number of LSB); 0 before any is known. */
TDC_C_API tdc_status tdc_histogram_bin_width(tdc_module* histogrammer, double* seconds);
/* One acquisition of `duration_s`, waited for (at most duration + timeout_ms); the bins in use
 * (those of the configured window) go to `bins`. `count` receives the number of bins, also on
 * TDC_ERR_BUFFER_TOO_SMALL. */
TDC_C_API tdc_status tdc_histogram_acquire(tdc_module* histogrammer, double duration_s,
                                           int timeout_ms, uint64_t* bins, size_t capacity,
                                           size_t* count);
/* Callback with the bins in use of every window of an acquisition started by tdc_histogram_start.
 */
TDC_C_API tdc_status tdc_histogram_set_callback(tdc_module* histogrammer,
                                                tdc_histogram_callback callback, void* user);
/* Starts an acquisition of `windows` windows of `window_s` seconds each and returns at once;
 * each window goes to the callback. The duration is truncated to whole gate units of the
 * instrument; under one unit or 2^32 units and more: TDC_ERR_INVALID_ARGUMENT. When an
 * acquisition runs already: TDC_ERR_STATE, "Histogram already running" (it goes on). */
TDC_C_API tdc_status tdc_histogram_start(tdc_module* histogrammer, double window_s,
                                         uint32_t windows);
/* Stops the acquisition and returns once its last window was delivered. */
TDC_C_API tdc_status tdc_histogram_stop(tdc_module* histogrammer);
/* 1 while an acquisition runs, else 0. */
TDC_C_API tdc_status tdc_histogram_is_running(tdc_module* histogrammer, int* running);

/* ---- thresholds ---- */

/* Outcome of the threshold search of one channel. */
typedef struct tdc_threshold_result {
  uint16_t channel; /**< the threshold channel searched */
  int status;       /**< TDC_OK, or the error of this channel's search */
  double volts;     /**< the threshold found and set */
} tdc_threshold_result;
/* Number of threshold channels (numbered from 0). */
TDC_C_API tdc_status tdc_threshold_channel_count(tdc_module* threshold, unsigned* channels);
/* A threshold outside the channel's range (tdc_threshold_range) is refused with
 * TDC_ERR_INVALID_ARGUMENT, the text naming the range. */
TDC_C_API tdc_status tdc_threshold_set(tdc_module* threshold, uint16_t channel, double volts);
/* The same, but a threshold outside the range is set to the nearest end of it; `used` (may be
 * null) receives the threshold set. */
TDC_C_API tdc_status tdc_threshold_set_clamped(tdc_module* threshold, uint16_t channel,
                                               double volts, double* used);
/* The threshold as set; TDC_ERR_DEVICE once the instrument is disconnected. */
TDC_C_API tdc_status tdc_threshold_get(tdc_module* threshold, uint16_t channel, double* volts);
/* The channel's range of thresholds in volts; `min` and `max` may be null. */
TDC_C_API tdc_status tdc_threshold_range(tdc_module* threshold, uint16_t channel, double* min,
                                         double* max);
/* Searches a threshold for each channel and waits for the results (one per channel, in order;
 * `results` holds `count` entries). A failed channel has TDC_ERR_DEVICE in its status while the
 * call returns TDC_OK, and tdc_last_error() then names each failed channel and why (e.g. "no
 * plateau found: no events at any threshold (the input may carry no signal)"); TDC_ERR_STATE
 * when a search runs already. */
TDC_C_API tdc_status tdc_threshold_search(tdc_module* threshold, const uint16_t* channels,
                                          size_t count, tdc_threshold_result* results);

/* ---- time tagging ---- */

/* One time tag. */
typedef struct tdc_timetag {
  uint8_t channel; /**< input channel (0 is SYNC) */
  uint8_t edge;    /**< tdc_edge: RISING or FALLING */
  uint64_t time;   /**< in the unit given to tdc_ttm_start_*; LSB units for 0 */
} tdc_timetag;
/* Receives a batch of `count` time tags. Runs on a library thread; the pointer is
 * valid during the call only. Return 0 to go on, non-zero to unregister. */
typedef int (*tdc_ttm_callback)(void* user, const tdc_timetag* tags, size_t count);
/* File format of tdc_ttm_start_files(). */
typedef enum tdc_ttm_format {
  TDC_TTM_BINARY = 0, /**< the binary time-tag file (.ttm) */
  TDC_TTM_CSV = 1     /**< text: a comment header, then "channel,R|F,time" per tag */
} tdc_ttm_format;
/* Tags the channels (edges[i] for channels[i]) to a callback, in batches. `unit_fs` is the
 * unit of the delivered times in femtoseconds, 0 for the TDC's LSB. While an acquisition runs
 * (until tdc_ttm_stop) or the previous one is still being delivered, a start of either kind is
 * refused with TDC_ERR_STATE and the running acquisition, its callback and its files go on. */
TDC_C_API tdc_status tdc_ttm_start_callback(tdc_module* ttm, const uint8_t* channels,
                                            const tdc_edge* edges, size_t count, uint64_t unit_fs,
                                            tdc_ttm_callback callback, void* user);
/* Tags to files: `path` is a file name, or a fmt pattern with the file index ("run_{:03d}.ttm")
 * when max_files > 1. max_size in bytes and max_seconds per file, 0 for no limit. No file is
 * created unless every argument was accepted; a file that exists under any name the recording
 * may give its files is never replaced (TDC_ERR_INVALID_ARGUMENT naming it), and neither is a
 * pattern that can't number the files or makes names too long for the file system, nor a name
 * whose extension says another format (.ttm/.bin binary, .csv CSV, .h5/.hdf5 Photon-HDF5). */
TDC_C_API tdc_status tdc_ttm_start_files(tdc_module* ttm, const uint8_t* channels,
                                         const tdc_edge* edges, size_t count, uint64_t unit_fs,
                                         const char* path, tdc_ttm_format format,
                                         uint16_t max_files, uint64_t max_size,
                                         uint32_t max_seconds);
/* Stops, delivers what is queued (waits at most timeout_ms) and closes the files. */
TDC_C_API tdc_status tdc_ttm_stop(tdc_module* ttm, int timeout_ms);
/* Tags delivered and events lost since the last start; either pointer may be null. */
TDC_C_API tdc_status tdc_ttm_counts(tdc_module* ttm, uint64_t* captured, uint64_t* lost);
/* After tdc_ttm_stop of a file recording: files written, records stored and records that could
 * not be stored. */
TDC_C_API tdc_status tdc_ttm_file_stats(tdc_module* ttm, uint32_t* files, uint64_t* records,
                                        uint64_t* unstored);

/* ---- firmware ---- */
/* Writes a bitstream file into the instrument's configuration flash, at the updater's image
 * start, without reading it back; the call is the confirmation. A file that starts like a bitfile
 * but whose header can't be read (truncated, a data length past the end of the file, a bad field)
 * is refused with TDC_ERR_INVALID_ARGUMENT unless the format is TDC_FIRMWARE_BIN, and so is an
 * image that does not fit or runs into the protected region: nothing is erased then.
 * TDC_ERR_DEVICE after the write started, a disconnect included: the flash holds a partial image
 * (the text says so); write the file again (after reconnecting) before the instrument is
 * power-cycled. `bytes` (may be null) receives the number of configuration bytes written. */
TDC_C_API tdc_status tdc_firmware_write(tdc_backend* backend, const char* path,
                                        tdc_firmware_format format, uint64_t* bytes);
/* Progress of a firmware write, on the thread that called tdc_firmware_write_ex: bytes written,
 * bytes in all. Called once with 0 before anything is touched, about ten times a second while
 * the image is written, and with (total, total) after a write that went through. Return 0 to go
 * on, anything else to stop the write. */
typedef int (*tdc_firmware_progress)(void* user, uint64_t done, uint64_t total);
/* tdc_firmware_write with every choice: `confirm` must be non-zero (else TDC_ERR_INVALID_ARGUMENT
 * says what would be written where, and nothing is touched); with `has_address` non-zero the image
 * goes to `address` (version 4 updaters; within 32 bits and the flash), else to the image start;
 * `unprotect` non-zero lifts the chip's protection when the image runs into the protected region
 * (refused otherwise) and puts it back on every way out; `verify` non-zero reads the image back
 * (version 4) and gives TDC_ERR_DEVICE naming the first flash address that differs. `progress`
 * (may be null) sees the write; its stop gives TDC_ERR_CALLBACK, with the text of what the flash
 * holds. `bytes` and `verified` (may be null) receive the configuration bytes written and 1 when
 * the image was read back equal, 0 when it was not read back. */
TDC_C_API tdc_status tdc_firmware_write_ex(tdc_backend* backend, const char* path,
                                           tdc_firmware_format format, int confirm, int has_address,
                                           uint64_t address, int unprotect, int verify,
                                           tdc_firmware_progress progress, void* user,
                                           uint64_t* bytes, int* verified);

#ifdef __cplusplus
}
#endif

#endif /* TDC_C_H */
