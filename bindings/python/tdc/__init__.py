"""Python interface to the TDC driver library and its virtual instrument.

    import tdc
    with tdc.open(sim="current") as inst:        # or tdc.open(serial="...") on hardware
        print(inst.counts(time=0.1))              # events per channel, numpy array
        h = inst.histogrammer()
        h.configure(ref=1, meas=2, start=0, stop=20e-9, bin_width=100e-12)
        counts, edges = h.acquire(time=1.0)
        with inst.timetagger().stream(channels=[1, 2], duration=1.0) as tags:
            for batch in tags:                    # numpy structured arrays
                print(batch["channel"], batch["time"], batch.seconds)

Times are seconds (floats), except time tags: their times are int64 counts of the TDC's time
unit (exact however long the run), with the unit in `batch.time_unit` and seconds in
`batch.seconds`. Errors raise tdc.Error and its subclasses, which carry the library's
messages; bad arguments raise ValueError or IndexError. Long calls release the GIL; Ctrl-C
interrupts them (KeyboardInterrupt) after stopping the acquisition. Callbacks run on library
threads; an exception raised in one is reported through sys.unraisablehook and does not stop the
acquisition.
"""

import atexit as _atexit
import enum as _enum
import sys as _sys

try:
    import numpy as _np
except ImportError:
    raise ImportError(
        f"tdc needs numpy, which this interpreter ({_sys.executable}) does not have: use the "
        "system's /usr/bin/python3 or a venv made with --system-site-packages") from None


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
    Group,
    Histogram,
    HistogramGroup,
    Histogrammer,
    Instrument,
    Module,
    OrderChecker,
    StateError,
    TagStream,
    TDC,
    Threshold,
    TimeTagFile,
    TimeTagger,
    TimeoutError,
    XADC,
    build_info,
    devices,
    open_group,
    presets,
    version,
)
from ._tdc import open as _open  # noqa: E402
# The hardware beside the TDC (pulse generator, DACs, monitoring, clocks, EEPROM, firmware).
from ._tdc import (  # noqa: E402
    DAC,
    EEPROM,
    FirmwareUpdater,
    Oscillator,
    PowerController,
    PulseGenerator,
    inspect_firmware,
)

from . import sim  # noqa: E402

__version__ = version()

def open(sim=None, serial=None, timeout=1.0, time_scale=None, remote=None,  # noqa: A001
         keys=None, address=None):
    """Opens an instrument and loads its modules; returns an Instrument.

    sim: a virtual instrument instead of hardware: a preset name ("current", "legacy"), a JSON
         description file, or a description as a dict.
    serial: the serial number of the instrument to open (default: the first one, or the
         virtual instrument's).
    timeout: link time-out in seconds.
    time_scale: for a virtual instrument, simulated seconds per real second.
    remote: an instrument of another computer, served there by `tdc serve`: its endpoint, e.g.
         "tcp://host:5555" (the server's first instrument unless serial= is given).
    keys: the folder of CURVE client keys, for a server off loopback (`tdc serve --keygen`).
    address: where the instrument is, instead of sim=, serial= and remote=: a serial number,
         "sim:PRESET" or "sim:FILE.json", or "tcp://HOST:PORT[/SERIAL]". A first argument with
         such a scheme (``tdc.open("sim:lifetime")``) is taken as the address.

    Use it as a context manager (``with tdc.open(sim="current") as inst:``) or call close().
    """
    return _open(sim=sim, serial=serial, timeout=timeout, time_scale=time_scale, remote=remote,
                 keys=keys, address=address)



#: The dtype of time-tag batches with times as int64 time units (the default): channel, edge,
#: time.
TAG_DTYPE_INT = None
#: The dtype of time-tag batches with times in seconds: channel, edge, time (float64).
TAG_DTYPE = None
#: The dtype of time-tag batches with raw times: channel, edge, time (uint64, hardware units).
TAG_DTYPE_RAW = None


def _dtypes():
    return tuple(_np.dtype([("channel", "u1"), ("edge", "u1"), ("time", t)], align=True)
                 for t in ("i8", "f8", "u8"))


TAG_DTYPE_INT, TAG_DTYPE, TAG_DTYPE_RAW = _dtypes()


class TagBatch(_np.ndarray):
    """Time tags: a numpy structured array with fields channel, edge (1 rising, 2 falling) and
    time. `time_unit` is the seconds of one unit of `time`: by default times are int64 counts
    of the TDC's time unit, exact however long the run; `seconds` is the derived float64 view
    (which, like any float64, loses the time unit's resolution after some hours).

    Slices keep time_unit; numpy functions that build new arrays (np.concatenate) return plain
    arrays: use tdc.concatenate() to keep it.
    """

    #: Seconds of one unit of the `time` field (None for times already in seconds).
    time_unit = None

    def __array_finalize__(self, obj):
        self.time_unit = getattr(obj, "time_unit", None)

    @property
    def seconds(self):
        """The times in seconds (float64)."""
        if self.time_unit is None:
            raise ValueError("this array does not know its time unit")
        return _np.asarray(self["time"], dtype=_np.float64) * self.time_unit

    def __repr__(self):
        unit = "unknown" if self.time_unit is None else f"{self.time_unit:g} s"
        return f"<tdc.TagBatch {len(self)} tags, {self.dtype['time']} times, unit {unit}>"

    def __reduce__(self):
        state = super().__reduce__()
        return (state[0], state[1], (state[2], self.time_unit))

    def __setstate__(self, state):
        base, self.time_unit = state
        super().__setstate__(base)


def _tag_batch(array, time_unit):
    batch = array.view(TagBatch)
    batch.time_unit = time_unit
    return batch


def concatenate(batches):
    """Joins tag batches of the same time unit into one TagBatch."""
    batches = list(batches)
    units = {b.time_unit for b in batches if isinstance(b, TagBatch)}
    if len(units) > 1:
        raise ValueError(f"batches of different time units: {sorted(units)}")
    if not batches:
        return _tag_batch(_np.zeros(0, dtype=TAG_DTYPE_INT), None)
    return _tag_batch(_np.concatenate(batches), units.pop() if units else None)


def read_timetags(path, unit="int"):
    """Reads a binary time-tag file into one TagBatch (channel, edge, time).

    unit: "int" (int64 in the file's time unit, `time_unit` seconds; a time past 2**63 - 1 units
    raises ValueError), "s" (float64 seconds) or "raw" (uint64, exact). A file that ends inside a
    record gives its whole records with a RuntimeWarning. For files too large for memory use
    iter_timetags().
    """
    with TimeTagFile(path) as f:
        return f.read(-1, unit)


def iter_timetags(path, chunk_size=1 << 20, unit="int"):
    """Yields the tags of a binary time-tag file in TagBatch arrays of at most chunk_size."""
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
    "Instrument", "Module", "OrderChecker", "StateError", "TAG_DTYPE", "TAG_DTYPE_INT",
    "TAG_DTYPE_RAW", "TagBatch", "TagStream", "TDC", "Threshold", "TimeTagFile", "TimeTagger",
    "TimeoutError", "XADC", "build_info", "coincidences", "concatenate", "devices",
    "iter_timetags", "open", "presets", "read_timetags", "version", "Recording",
    "iter_recording", "read_recording", "RoundingWarning",
]
# Several instruments as one: tdc.open_group(["sim:pair2/0", "sim:pair2/1"], ...) gives a Group,
# whose stream() (tdc.measure.TagStream.group) is one time-ordered stream of all their tags.
__all__ += ["Group", "open_group"]
__all__ += ["DAC", "EEPROM", "FirmwareUpdater", "Oscillator", "PowerController", "PulseGenerator",
            "inspect_firmware"]

# Histogram windows of callbacks, asynchronous threshold searches, publish and subscribe, the
# previous generation's histogrammer.
from ._tdc import HistogramWindow, LegacyHistogrammer, ThresholdSearch  # noqa: E402

__all__ += ["HistogramWindow", "LegacyHistogrammer", "ThresholdSearch"]
try:
    from ._tdc import Publisher, PublishedHistogram, Subscriber  # noqa: E402
except ImportError:  # built without the publishing library
    pass
else:
    __all__ += ["Publisher", "PublishedHistogram", "Subscriber"]


# Instruments still open when the interpreter ends (also those kept alive by module objects)
# are closed first, while library threads can still take the GIL to finish their callbacks.
# Registered last, so that a package that failed to import leaves no hook behind.
def _register_close_all(native):
    _atexit.register(native._close_all)


from . import _tdc as _native  # noqa: E402

_register_close_all(_native)
del _native
