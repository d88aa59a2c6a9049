"""Recordings read as one: binary time-tag files or Photon-HDF5, one file or a rotated series,
whole or cut by time.

    tags = tdc.read_recording("run_{:03d}.ttm", start=60.0, stop=120.0)
    for batch in tdc.iter_recording(["a.ttm", "b.ttm"], chunk_size=1 << 20):
        ...

Times of `start` and `stop` are seconds after the earliest tag of the recording; the cut is
[start, stop). The files are read by the library, as the tool and the C interface read them: a
cut reads only the files that hold its tags, and within a file only the records it needs,
through an index kept beside the recording (checked against the files before it is used). A
series with a file missing in its middle raises FileNotFoundError naming it, unless
skip_missing=True: then a warning says what is left out. A file that is not a recording, or
whose time unit or datasets make no sense, raises ValueError.
"""

import os as _os
import warnings as _warnings

_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


def _args(pattern_or_list):
    args = [pattern_or_list] if isinstance(pattern_or_list, (str, _os.PathLike)) else list(
        pattern_or_list)
    if not args:
        raise ValueError("pattern_or_list: no file given")
    return [_os.fspath(a) for a in args]


class Recording:
    """The files of one recording, in file-index order (`files`); `files_read` lists those whose
    tags the last read touched. `origin` and `latest` are the times of its earliest and latest
    tag in its time unit (`unit_s` seconds), `count` its tags."""

    def __init__(self, pattern_or_list, skip_missing=False):
        from . import _tdc

        self._series = _tdc._Series(_args(pattern_or_list), skip_missing)
        self.files = list(self._series.names)
        self.unit_s = self._series.unit_s
        self.count = self._series.count
        self.origin = self._series.origin
        self.latest = self._series.latest
        self.files_read = []
        for w in self._series.warnings:
            _warnings.warn(w, RuntimeWarning, stacklevel=3)

    def iter(self, start=None, stop=None, chunk_size=1 << 20, unit="int"):
        """Yields the tags in structured arrays of at most chunk_size (channel, edge, time),
        cut to [start, stop) seconds after the earliest tag when given; unit "int" (int64 time
        units of the files, the default), "s" (float64 seconds) or "raw" (the files' integer
        unit, uint64). Only the files holding such tags are read. A Recording reads one cut at
        a time: a new iter() starts again from its own cut."""
        if chunk_size <= 0:
            raise ValueError("chunk_size must be positive")
        if unit not in ("int", "s", "raw"):
            raise ValueError(f"unit '{unit}' is not 'int', 's' or 'raw'")
        s = self._series
        s.cut(None if start is None else float(start), None if stop is None else float(stop))
        self.files_read = []
        while True:
            batch = s.read(chunk_size, unit)
            self.files_read = list(s.files_read)
            if len(batch) == 0:
                return
            yield batch


def read_recording(pattern_or_list, start=None, stop=None, unit="int", skip_missing=False):
    """The tags of a recording (binary time-tag files or Photon-HDF5; one file, a list, a
    pattern such as "run_{:03d}.ttm" or "run_*.ttm") as one structured array (channel, edge,
    time), cut to [start, stop) seconds after its earliest tag when given (a bound that is no
    time, or a cut that can hold no tag, raises ValueError). unit: "int" (int64 in the
    recording's time unit, `time_unit` seconds; a time past 2**63 - 1 units raises ValueError),
    "s" (float64 seconds) or "raw" (uint64, every time exactly).
    skip_missing: read a series with files missing in its middle (a warning says what is left
    out) instead of raising FileNotFoundError."""
    import numpy as np

    from . import TAG_DTYPE, TAG_DTYPE_INT, TAG_DTYPE_RAW, _tag_batch

    rec = Recording(pattern_or_list, skip_missing)
    parts = list(rec.iter(start, stop, unit=unit))
    time_unit = 1.0 if unit == "s" else rec.unit_s
    if not parts:
        dtype = {"int": TAG_DTYPE_INT, "s": TAG_DTYPE}.get(unit, TAG_DTYPE_RAW)
        return _tag_batch(np.zeros(0, dtype=dtype), time_unit)
    return _tag_batch(np.concatenate(parts), time_unit)


def iter_recording(pattern_or_list, start=None, stop=None, chunk_size=1 << 20, unit="int",
                   skip_missing=False):
    """The tags of a recording in structured arrays of at most chunk_size (memory stays flat)."""
    yield from Recording(pattern_or_list, skip_missing).iter(start, stop, chunk_size, unit)
