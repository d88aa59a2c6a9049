/* C interface: recordings read back as one stream of tags, whatever their files (binary
 * time-tag files or Photon-HDF5, one file or a rotated series), whole or cut by time.
 *
 *   const char* files[] = {"run_{:03d}.ttm"};   // names, patterns "run_{:03d}.ttm" or globs
 *   tdc_recording* rec;
 *   if (tdc_recording_open(files, 1, 60.0, 120.0, &rec) == TDC_OK) {
 *     tdc_timetag tags[4096];
 *     size_t got;
 *     while (tdc_recording_read(rec, tags, 4096, &got) == TDC_OK && got != 0) { ... }
 *     tdc_recording_close(rec);
 *   }
 *
 * Errors and handles follow tdc_c.h: a tdc_status, the text in tdc_last_error(). */
#ifndef TDC_C_RECORDING_H
#define TDC_C_RECORDING_H

#include "tdc_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An open recording: opened by tdc_recording_open(), owned by the caller, freed by
 * tdc_recording_close(). One thread at a time may use a recording (different recordings may be
 * read in parallel); it must not be closed while another thread reads it. */
typedef struct tdc_recording tdc_recording;

/* Opens the `count` files or patterns of one recording. A cut keeps the tags from `from_s`
 * (inclusive) to `to_s` (exclusive) seconds after the recording's first tag; a negative value
 * leaves that side open. A bound that is not a time (NaN, infinite) or a cut that can hold no
 * tag (`to_s` not later than `from_s`, or than 0 s) is TDC_ERR_INVALID_ARGUMENT naming it, before
 * any file is read. TDC_ERR_NOT_FOUND when a name matches no file or a file is
 * missing from the middle of a series (the text names it), TDC_ERR_IO when a file is not a
 * recording or can't be read. */
TDC_C_API tdc_status tdc_recording_open(const char* const* files, size_t count, double from_s,
                                        double to_s, tdc_recording** recording);
/* The unit of the tags' times in seconds, and the number of tags of the whole recording. */
TDC_C_API tdc_status tdc_recording_info(const tdc_recording* recording, double* unit_s,
                                        uint64_t* count);
/* The next tags of the recording (of its cut), at most `max`; *got = 0 at the end. */
TDC_C_API tdc_status tdc_recording_read(tdc_recording* recording, tdc_timetag* tags, size_t max,
                                        size_t* got);
/* Closes the files and frees the recording; the handle is invalid afterwards. Null or a closed
 * handle gives TDC_ERR_INVALID_HANDLE. */
TDC_C_API tdc_status tdc_recording_close(tdc_recording* recording);

#ifdef __cplusplus
}
#endif

#endif /* TDC_C_RECORDING_H */
