"""Python interface to the TDC driver library and its virtual instrument.

    import tdc
    with tdc.open(sim="current") as inst:        # or tdc.open(serial="...") on hardware
        print(inst.counts(time=0.1))              # events per channel, numpy array
        h = inst.histogrammer()
        h.configure(ref=1, meas=2, start=0, stop=20e-9, bin_width=100e-12)
        counts, edges = h.acquire(time=1.0)
        with inst.timetagger().stream(channels=[1, 2], duration=1.0) as tags:
            for batch in tags:                    # numpy structured arrays
                print(batch["channel"], batch["time"])

Times are seconds (floats). Errors raise tdc.Error and its subclasses, which carry the library's
messages; bad arguments raise ValueError or IndexError. Long calls release the GIL; Ctrl-C
interrupts them (KeyboardInterrupt) after stopping the acquisition. Callbacks run on library
threads; an exception raised in one is reported through sys.unraisablehook and does not stop the
acquisition.
"""

import atexit as _atexit
import enum as _enum


class Edge(_enum.IntEnum):
    """The edge a channel triggers on."""

    NONE = 0
    RISING = 1
    FALLING = 2
    BOTH = 3


class RoundingWarning(UserWarning):
    """A request was rounded or clamped to what the instrument or the measurement can do; the
    message names the value used."""


from ._tdc import (  # noqa: E402  (Edge must exist before the native module converts edges)
    AbortedError,
    Channel,
    CommunicationError,
    Counter,
    DisconnectedError,
    EdgeClaim,
    Error,
    FileFormatError,
    Histogram,
    HistogramGroup,
    Histogrammer,
    Instrument,
    Module,
    StateError,
    TagStream,
    TDC,
    Threshold,
    TimeTagFile,
    TimeTagger,
    TimeoutError,
    build_info,
    devices,
    presets,
    version,
)
from ._tdc import open as _open  # noqa: E402

from . import sim  # noqa: E402

__version__ = version()

# Instruments still open when the interpreter ends (also those kept alive by module objects)
# are closed first, while library threads can still take the GIL to finish their callbacks.


@_atexit.register
def _close_all():
    from . import _tdc

    _tdc._close_all()


def open(sim=None, serial=None, timeout=1.0, time_scale=None):  # noqa: A001 - tdc.open is the API
    """Opens an instrument and loads its modules; returns an Instrument.

    sim: a virtual instrument instead of hardware: a preset name ("current", "legacy"), a JSON
         description file, or a description as a dict.
    serial: the serial number of the instrument to open (default: the first one, or the
         virtual instrument's).
    timeout: link time-out in seconds.
    time_scale: for a virtual instrument, simulated seconds per real second.

    Use it as a context manager (``with tdc.open(sim="current") as inst:``) or call close().
    """
    return _open(sim=sim, serial=serial, timeout=timeout, time_scale=time_scale)



#: The dtype of time-tag batches with times in seconds: channel, edge, time (float64).
TAG_DTYPE = None
#: The dtype of time-tag batches with raw times: channel, edge, time (uint64, hardware units).
TAG_DTYPE_RAW = None


def _dtypes():
    import numpy as np

    return tuple(np.dtype([("channel", "u1"), ("edge", "u1"), ("time", t)], align=True)
                 for t in ("f8", "u8"))


TAG_DTYPE, TAG_DTYPE_RAW = _dtypes()


def read_timetags(path, unit="s"):
    """Reads a binary time-tag file into one structured array (channel, edge, time).

    unit: "s" (float64 seconds) or "raw" (the file's integer unit). For files too large for
    memory use iter_timetags().
    """
    with TimeTagFile(path) as f:
        return f.read(-1, unit)


def iter_timetags(path, chunk_size=1 << 20, unit="s"):
    """Yields the tags of a binary time-tag file in structured arrays of at most chunk_size."""
    if chunk_size <= 0:
        raise ValueError("chunk_size must be positive")
    with TimeTagFile(path) as f:
        while True:
            batch = f.read(chunk_size, unit)
            if len(batch) == 0:
                return
            yield batch


def coincidences(a, b, window):
    """Counts the tags of time array `b` within +-window seconds of a tag of time array `a`.

    Both arrays must be sorted (as the instrument delivers them). Returns the number of tags of
    `a` that have at least one partner in `b`.
    """
    import numpy as np

    a = np.asarray(a, dtype=float)
    b = np.asarray(b, dtype=float)
    if len(a) == 0 or len(b) == 0:
        return 0
    lo = np.searchsorted(b, a - window, side="left")
    hi = np.searchsorted(b, a + window, side="right")
    return int(np.count_nonzero(hi > lo))


from .recordings import Recording, iter_recording, read_recording  # noqa: E402

__all__ = [
    "AbortedError", "Channel", "CommunicationError", "Counter", "DisconnectedError", "Edge",
    "EdgeClaim", "Error", "FileFormatError", "Histogram", "HistogramGroup", "Histogrammer",
    "Instrument", "Module", "StateError", "TAG_DTYPE", "TAG_DTYPE_RAW", "TagStream", "TDC",
    "Threshold", "TimeTagFile", "TimeTagger", "TimeoutError", "build_info", "coincidences",
    "devices", "iter_timetags", "open", "presets", "read_timetags", "version",
    "Recording", "iter_recording", "read_recording",
]
