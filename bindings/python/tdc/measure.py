"""Measurements on a stream of time tags, live from the instrument or replayed from a recording,
with the same code either way: count rates, count traces, coincidences, correlations with their
normalised g(2), start-stop (lifetime) histograms, multi-tau correlation (MultiTau), counts
between markers (MarkerCounts), fluorescence-lifetime images (FlimImage), frequency stability
(FrequencyStability), 2-D start-stop histograms (Histogram2D), start-multistop histograms in
sweeps (TimeDifferences), histograms with logarithmic bins (LogStartStop, LogCorrelation), and
virtual channels (delayed, combined, gated, divided).

    import tdc
    from tdc import measure

    with tdc.open(sim="current") as inst:
        stream = measure.TagStream.live(inst, channels=[1, 2])
        corr = measure.Correlation(stream, 1, 2, range=20e-9, bin_width=100e-12)
        rate = measure.CountRate(stream, [1, 2])
        stream.run(time=1.0)                  # or start(), poll .data(), stop()
        counts, edges = corr.data()           # numpy arrays; edges in seconds
        g2, edges = corr.g2()

    stream = measure.TagStream.replay("run_{:03d}.ttm")   # a rotated series read as one
    corr = measure.Correlation(stream, 1, 2, range=20e-9, bin_width=100e-12)
    stream.run()

How the tags travel. The time tagger's worker (live) or a replay thread pushes every batch into
the stream in C++, without the GIL: the stream restores the order of tags that came slightly
out of order (within `reorder_window` seconds), adds the tags of the virtual channels, and hands
every tag to every measurement attached to it. Several measurements run on one stream at once,
on the thread that feeds it; measurements on stream.branch() streams run each branch on a thread
of its own, in parallel.
Python only reads: `data()` copies a measurement's arrays at that moment, from any thread, while
tags flow.

Units. Times are seconds. Bin widths are whole numbers of the stream's time unit (`stream.unit`:
the time tagger's LSB, or the recording's unit): a bin of 6.4 units would hold alternately 6 and
7 units and draw a comb over the histogram. A width that is not a whole number is rounded to the
nearest one (at least one unit) with a tdc.RoundingWarning naming the width used; delays and
windows are rounded to whole units the same way. A width, range or gate window of zero or less
(a gate window under half a unit) and a negative coincidence window are refused with ValueError,
by the same checks the C++ measurements make, before anything is rounded.

Losses. An instrument that can't keep up loses tags (tdc warns) and reports how many: a live
stream takes that count in as it goes, a replay from the recording's header. A measurement leaves
the tag time the lost tags stand for out of its duration, so that its rates and g(2) stay right,
and says what was lost: `losses` (tags, time, exact), and lost_tags, lost_time_s (seconds) and
lost_time_exact in every data(). The time is estimated from the share of lost tags (the
instrument loses every channel at once while it overflows): exact is True only when nothing was
lost.

Measurements accumulate from their creation (``start=False`` to wait for start()); stop() pauses,
start() resumes, clear() forgets. Ctrl-C during stream.run() or stream.wait() stops the source,
delivers what it had sent and raises KeyboardInterrupt: every measurement keeps its data, and the
exception's `partial` attribute lists the data() of the stream's measurements at that moment.
"""

import collections as _collections
import math as _math
import numbers as _numbers
import os as _os
import types as _types
import warnings as _warnings
import weakref as _weakref

from . import RoundingWarning, StateError
from ._tdc import _measure as _native

__all__ = [
    "CountRate", "CountTrace", "Coincidences", "Correlation", "Custom", "Data", "Field",
    "FlimImage", "FrequencyStability", "Histogram2D", "LogCorrelation", "LogStartStop", "Losses", "MarkerCounts",
    "MultiTau", "StartStop", "TagStream", "Tags", "TimeDifferences", "fit_decay",
    "memory_limit", "result_fields", "set_memory_limit",
]


def _integer(value, name):
    """A whole number given as `name`: an int (numpy's too), or a float of integral value. A
    fraction is refused rather than cut (bins=1.9 is not 1 bin), and so is a bool."""
    if isinstance(value, bool) or type(value).__name__ == "bool_":
        raise TypeError(f"{name}: expected a whole number, got {type(value).__name__} {value!r}")
    if hasattr(value, "__index__"):
        return value.__index__()
    if isinstance(value, (float, _numbers.Real)):
        v = float(value)
        if _math.isfinite(v) and v == int(v):
            return int(v)
        raise ValueError(f"{name}: {value!r} is not a whole number")
    raise TypeError(f"{name}: expected a whole number, got {type(value).__name__}")


def _channel(value, name):
    """A channel number given as `name`: an int (numpy's too), not a bool nor a fraction."""
    return _integer(value, name)


def _channels(values, name):
    """A list of channel numbers given as `name`."""
    if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
        raise TypeError(f"{name}: expected a list of channel numbers, got {type(values).__name__}")
    return [_channel(c, name) for c in values]


def memory_limit():
    """Bytes a measurement may allocate from its settings (histograms, images, traces): 1 GiB
    unless set. A measurement that would need more is refused with a ValueError naming the
    memory it would need."""
    return _native._memory_limit()


def set_memory_limit(nbytes):
    """Sets memory_limit() for the measurements made afterwards (at least 1 MiB), in every
    interface of this process."""
    _native._set_memory_limit(int(nbytes))


def fit_decay(counts, edges, components=1, *, start=None, end=None):
    """Fits counts = sum_k amplitude_k exp(-(t - start) / tau_k) + background to a start-stop
    (lifetime) histogram: the bins whose centres lie in [start, end] seconds, each weighted by
    its Poisson variance (the fit of `tdc measure lifetime --fit`). components: 1 to 4. start:
    by default 500 ps past the fullest bin (past the rise of the peak, where the timing
    response no longer shapes the decay); end: by default the last edge.

    Returns Data with tau_s, tau_error_s (seconds), amplitude (counts per bin at from_s), by
    tau, shortest first; background (counts per bin), from_s, to_s, chi2_per_dof (about 1 for a
    good fit) and converged. ValueError with the reason when the histogram can't give a fit
    (no counts in the range, too few bins).

        counts, edges = life.data()
        fit = measure.fit_decay(counts, edges, components=2)
        print(fit.tau_s, fit.tau_error_s)
    """
    import numpy as _np

    counts = _np.asarray(counts)
    edges = _np.asarray(edges, dtype=float)
    if counts.ndim != 1 or edges.ndim != 1 or len(edges) != len(counts) + 1:
        raise ValueError("counts and edges: one more edge than counts")
    if len(counts) and (counts < 0).any():
        raise ValueError("counts must not be negative")
    counts = counts.astype(_np.uint64)
    if start is None:
        start = _native._peak_time(edges, counts) + 500e-12
    if end is None:
        end = float(edges[-1])
    d = _data(_native._fit_decay(edges, counts, _integer(components, "components"), float(start),
                                 float(end)),
              ("tau_s", "tau_error_s"), "decayfit")
    return d


def _whole_units(value, unit, what, minimum=None, rule=None):
    """`value` seconds as whole time units: (units, seconds used); warns when it was rounded.

    The rules of the C++ measurements, which also refuse what they can't use before anything is
    rounded: minimum=1 a bin width (more than 0), rule "gate" a gate window (at least one unit
    after rounding), rule "coincidence" a coincidence window (0 or more); otherwise the nearest
    whole number of units (a delay, either sign).
    """
    value = float(value)
    if not _math.isfinite(value):
        raise ValueError(f"{what}: {value} is not a time")
    try:
        if minimum == 1:
            # Bin widths and lengths: the measure layer's own rule, so that every interface
            # (Python, C, the tool) bins alike.
            used, units, _ = _native._round_bin_width(value, unit)
        elif rule == "gate":
            units = _native._gate_window_ticks(value, unit)
            used = units * unit
        elif rule == "coincidence":
            units = _native._coincidence_window_ticks(value, unit)
            used = units * unit
        else:
            units = round(value / unit)
            used = units * unit
    except ValueError as e:
        raise ValueError(f"{what} {value:g} s: {e}") from None
    if abs(used - value) > 1e-9 * max(abs(value), unit):
        _warnings.warn(
            f"{what} {value:g} s rounded to {used:g} s ({units} time units of {unit:g} s)",
            RoundingWarning, stacklevel=3)
    return units, used


class Losses(_collections.namedtuple("Losses", ("tags", "time", "exact"))):
    """What the instrument lost while a measurement ran: the tags, the tag time in seconds they
    stand for (left out of the duration), and whether that time is exact (True only when
    nothing was lost; otherwise estimated from the share of lost tags)."""

    __slots__ = ()


class Data(_types.SimpleNamespace):
    """A measurement's data at one moment: numpy arrays and numbers as attributes (see each
    measurement's data()), named as the tool's --json names them, with the unit as a suffix
    where there is one (duration_s, bin_edges_s). Unpacks as its two main arrays, e.g.
    ``counts, edges = m.data()``. With bin edges, ``times`` are the bins' centres (made when
    first asked for). The names used before (duration, edges, ...) still answer, with a
    DeprecationWarning."""

    _pair = ("counts", "bin_edges_s")
    _aliases = {}

    def __getattr__(self, name):
        # Only attributes not set: a former name, or the bin centres, made on demand so that a
        # result costs no array beyond those the measurement returns.
        new = type(self)._aliases.get(name) if name[:1] != "_" else None
        new = self.__dict__.get("_aliases", {}).get(name, new)
        if new is not None and new in self.__dict__:
            _warnings.warn(f"Data.{name} is deprecated: use Data.{new}", DeprecationWarning,
                           stacklevel=2)
            return self.__dict__[new]
        edges = self.__dict__.get("bin_edges_s")
        if name != "times" or edges is None or not len(edges):
            raise AttributeError(name)
        times = edges[:-1] + edges[1:]
        times *= 0.5
        self.times = times
        return times

    def __iter__(self):
        return iter(tuple(getattr(self, k) for k in self._pair))

    def __repr__(self):
        def short(v):
            return f"<{len(v)} values>" if hasattr(v, "__len__") and len(v) > 6 else repr(v)

        fields = ", ".join(f"{k}={short(v)}" for k, v in vars(self).items() if k[0] != "_")
        return f"Data({fields})"


_FIELDS = None


def result_fields(measurement=None):
    """The result fields declared for each measurement: {measurement: [Field(name, unit,
    description, json, python, csv, optional, formerly)]}, or one measurement's list. The names
    are those of Data's attributes, the tool's --json keys and --csv columns; "common" holds the
    fields of every result (the losses)."""
    global _FIELDS
    if _FIELDS is None:
        _FIELDS = {
            m: [Field(name, unit, text, bool(where & 1), bool(where & 2), bool(where & 4),
                      bool(where & 8), formerly or None)
                for name, unit, text, where, formerly in fields]
            for m, fields in _native._result_fields().items()}
    if measurement is None:
        return dict(_FIELDS)
    return list(_FIELDS[measurement])


class Field(_collections.namedtuple(
        "Field", ("name", "unit", "description", "json", "python", "csv", "optional",
                  "formerly"))):
    """One result field: its name, unit ("s", "Hz" or "" for counts, flags and ratios), what it
    holds, where it appears (the tool's --json, Python's Data, the tool's --csv), whether the
    tool's --json has it only in some runs, and the name Python used before (or None)."""

    __slots__ = ()


def _aliases_of(measurement):
    # Python's former names of the result's fields, and of the common ones for a measurement.
    groups = [measurement] if measurement == "decayfit" else ["common", measurement]
    return {f.formerly: f.name
            for m in groups for f in result_fields(m)
            if f.python and f.formerly}


def _data(raw, pair=("counts", "bin_edges_s"), measurement=None):
    d = Data(**raw)
    d._pair = pair
    if measurement is not None:
        d._aliases = _aliases_of(measurement)
    return d


class TagStream:
    """A stream of time tags that measurements attach to.

    Make one with TagStream.live(...) (the instrument's time tagger), TagStream.replay(...) (a
    recording), or TagStream(unit) and push() tags yourself. Add virtual channels before the
    tags flow. A stream runs once: start() (returns at once), poll the measurements, stop(); or
    run(time) for both. Use it as a context manager to stop it on leaving.

        stream = TagStream.live(inst, channels=[1, 2])
        late = stream.delayed(2, -5e-9)       # channel 2 moved 5 ns earlier
        corr = Correlation(stream, 1, late, range=10e-9, bin_width=50e-12)
        with stream:
            stream.start()
            for _ in range(10):
                stream.wait(0.1)              # Ctrl-C aware
                print(corr.g2()[0].max())
    """

    def __init__(self, unit, reorder_window=0.0, *, _native_stream=None):
        """A stream fed by push(): `unit` is the length of one raw time unit in seconds,
        `reorder_window` how far (seconds) a tag may come after a later one and still be put in
        its place."""
        self._s = _native_stream or _native.TagStream(float(unit), float(reorder_window))
        self._measurements = _weakref.WeakSet()
        self.interrupted = False
        #: The tdc.Group feeding a stream of TagStream.group(), else None.
        self.group_of = None
        self._late_said = 0

    def _say_late(self):
        # Tags dropped for coming too late are said once they are known, as the tool says them.
        late = self._s.out_of_order
        if late > self._late_said:
            _warnings.warn(
                f"{late - self._late_said} tags came later than the reorder window allows and were "
                "left out (TagStream.out_of_order; a larger reorder_window keeps them)",
                RuntimeWarning, stacklevel=3)
            self._late_said = late

    @classmethod
    def live(cls, source, channels=None, reorder_window=1e-6, sync_reconstruct=True, *,
             record=None, max_files=1, max_file_size=0):
        """A stream fed by a time tagger from start() to stop().

        source: an Instrument (its first time tagger) or a TimeTagger.
        channels: the channels to tag (rising edges); None: every channel.
        reorder_window: seconds; tags that come later than this after a later tag are dropped
            and counted (out_of_order).
        record: a path to record the same tags into binary time-tag files while measuring
            (with max_files > 1 a format string such as "run_{:03d}.ttm", rotating after
            max_file_size bytes); after stop(), `recorded` says what was stored. A file that
            exists under any name the recording may give raises FileExistsError at once: a
            recording never replaces an earlier one.

            stream = TagStream.live(inst, channels=[0, 1], record="run.ttm")
        """
        ttm = source.timetagger() if hasattr(source, "timetagger") else source
        return cls(0, _native_stream=_native.TagStream._live(
            ttm, None if channels is None else _channels(channels, "channels"),
            float(reorder_window),
            bool(sync_reconstruct), None if record is None else _os.fspath(record),
            _integer(max_files, "max_files"), _integer(max_file_size, "max_file_size")))

    @classmethod
    def group(cls, group, channels=None, reorder_window=0.0):
        """A stream fed by a group of instruments (tdc.open_group) from start() to stop(): one
        time-ordered stream of every instrument's tags in the group's time base and unit, on
        the group's channels (channel c of instrument i is group.channel("i:c")). It runs like
        a live stream: run(time), or start(), poll the measurements, stop().

        channels: the group channels to tag, as "i:c" texts or numbers (rising edges), or a
            dict of them to edges; None: every channel of every instrument.
        reorder_window: seconds; tags of one instrument that come later than this after a
            later one are dropped and counted (out_of_order).

        Losses: `lost` counts every instrument's; group.status() has them per instrument. An
        instrument that goes away ends the run: what came before stays measured, and stop()
        (or run()) raises tdc.DisconnectedError naming its address.

            with tdc.open_group(["sim:pair2/0", "sim:pair2/1"]) as group:
                stream = TagStream.group(group, channels=["0:1", "1:1"])
                corr = Correlation(stream, group.channel("0:1"), group.channel("1:1"),
                                   range=100e-9, bin_width=100e-12)
                stream.run(time=1.0)
        """
        s = cls(0, _native_stream=_native.TagStream._group(group, channels, float(reorder_window)))
        s.group_of = group
        return s

    @classmethod
    def replay(cls, recording, reorder_window=1e-6, real_time=False, speed=1.0):
        """A stream fed by a recording of binary time-tag files, on a thread of its own.

        recording: one file, a list of files, a pattern of a rotated series ("run_{:03d}.ttm"
            numbers 0, 1, ... while they exist; "run_*.ttm" a glob), or a tdc.Recording. The
            files play as one, in file-index order. Binary time-tag files are read in C++;
            Photon-HDF5 files through tdc.Recording (at full speed only).
        real_time: pace the tags in tag time against the clock (times `speed`); otherwise as
            fast as they can be read.

            stream = TagStream.replay("run_*.ttm")
            rate = CountRate(stream, [1, 2])
            stream.run()
        """
        from .recordings import _HDF5_SIGNATURE, Recording

        # The library names the files and checks that none is missing from the series.
        if not isinstance(recording, Recording):
            recording = Recording(recording)
        files = list(recording.files)
        hdf5 = []
        for f in files:
            with open(f, "rb") as head:
                hdf5.append(head.read(8) == _HDF5_SIGNATURE)
        if any(hdf5):
            if real_time:
                raise ValueError("real_time: Photon-HDF5 recordings replay at full speed only")
            return _Hdf5Replay(recording, float(reorder_window))
        return cls(0, _native_stream=_native.TagStream._replay(
            files, float(reorder_window), bool(real_time), float(speed)))

    @property
    def unit(self):
        """Length of one raw time unit of the tags, seconds."""
        return self._s.unit

    # -- virtual channels ---------------------------------------------------------------------

    def delayed(self, channel, delay):
        """A virtual channel with every tag of `channel` `delay` seconds later (rounded to whole
        time units); returns its channel number (128 and up). A negative delay moves the tags
        earlier, e.g. to make up for a longer cable.

            d = stream.delayed(2, 25e-9)
        """
        units, used = _whole_units(delay, self.unit, "delay")
        return self._s._delayed(_channel(channel, "channel"), used)

    def combined(self, channels):
        """A virtual channel with every tag of any of `channels`; returns its number.

            both = stream.combined([1, 2])
        """
        return self._s._combined(_channels(channels, "channels"))

    def gated(self, channel, gate, window):
        """A virtual channel with the tags of `channel` at most `window` seconds (> 0, whole time
        units) after a tag of `gate`; returns its number.

            gated = stream.gated(1, 0, 50e-9)     # photons within 50 ns of SYNC
        """
        units, used = _whole_units(window, self.unit, "gate window", rule="gate")
        return self._s._gated(_channel(channel, "channel"), _channel(gate, "gate"), used)

    def divided(self, channel, n):
        """A virtual channel with every n-th tag of `channel`; returns its number.

            slow_sync = stream.divided(0, 100)
        """
        return self._s._divided(_channel(channel, "channel"), _integer(n, "n"))

    # -- several measurements in parallel ----------------------------------------------------

    def branch(self):
        """A stream fed with this stream's tags, whose measurements run on a thread of their own:
        the same tags in the same order (virtual channels made so far included), the same
        losses, so that each measurement gives what it gives on this stream, while measurements
        on different branches work at once on different cores. The first branch runs on the
        thread that feeds this stream, every later one on a thread of its own; when a branch
        falls behind by millions of tags this stream waits for it (nothing is dropped). Take
        branches before the tags flow, and run this stream: a branch has no source of its own.
        A branch may add virtual channels of its own, made on its thread.

            stream = TagStream.replay("run.ttm")
            g2 = MultiTau(stream.branch(), 1, 2, max_lag=1.0)
            life = StartStop(stream.branch(), 0, 1, bin_width=15.625e-12, bins=4096)
            stream.run()                      # both complete when run() returns
        """
        b = TagStream(0, _native_stream=self._s._branch())
        b._measurements = self._measurements  # Ctrl-C's partial results name them too
        return b

    # -- running ------------------------------------------------------------------------------

    def start(self):
        """Starts the source (live tagging or the replay) and returns at once."""
        self._s.start()

    def wait(self, timeout=None):
        """Waits until a replay ended or `timeout` seconds passed (a live stream needs a
        timeout); returns True when the stream ended. Ctrl-C: see stop_on_interrupt below."""
        try:
            ended = self._s.wait(timeout)
        except KeyboardInterrupt as e:
            self._interrupted(e)
            raise
        if ended:
            self._settle()
        return ended

    def stop(self):
        """Ends the source; the tags it sent before reach the measurements. Data stays. Tags
        dropped for coming later than the reorder window allows are said (RuntimeWarning)."""
        self._s.stop()
        self._settle()
        self._say_late()

    def run(self, time=None):
        """start(), wait until the replay ended or `time` seconds passed, stop().

        Ctrl-C stops the source and raises KeyboardInterrupt once every tag sent before reached
        the measurements: they keep their data, `stream.interrupted` is True and the
        exception's `partial` attribute lists the data() of the stream's measurements.

            try:
                stream.run(time=60)
            except KeyboardInterrupt as e:
                counts, edges = e.partial[0]
        """
        try:
            self._s.run(time)
        except KeyboardInterrupt as e:
            self._interrupted(e)
            raise
        self._settle()
        self._say_late()

    def _customs(self):
        return sorted((m for m in self._measurements if isinstance(m, Custom)),
                      key=lambda m: m._order)

    def _settle(self, drain=True):
        # Every batch handed to the Custom measurements reached their process(); the first
        # error one of them raised is raised here.
        customs = self._customs()
        if drain:
            for m in customs:
                m._drain()
        for m in customs:
            m._raise_error()

    def _interrupted(self, e):
        self.interrupted = True
        for m in self._customs():
            m._drain()
        e.partial = [m.data() for m in sorted(self._measurements, key=lambda m: m._order)]

    def push(self, tags, times=None, edges=None):
        """Feeds tags of your own (a stream made with TagStream(unit)), the GIL released.

        tags: a structured array with fields channel and time in raw units (unit="raw" of
            tdc.read_recording, TimeTagFile.read, the time tagger), or an array of channels with
            `times` the array of raw times. Tags need not be in order within reorder_window.

            stream = TagStream(rec.unit_s, reorder_window=1e-6)
            for batch in tdc.iter_recording("run.h5", unit="raw"):
                stream.push(batch)
            stream.flush()
        """
        if times is None:
            names = tags.dtype.names or ()
            if "channel" not in names or "time" not in names:
                raise TypeError("push: a structured array with channel and time fields, or "
                                "channels and times")
            channels, times = tags["channel"], tags["time"]
            if edges is None and "edge" in names:
                edges = tags["edge"]
        else:
            channels = tags
        self._s._push(channels, times, edges)
        self._settle(drain=False)

    def add_lost(self, tags):
        """The source of the tags you push lost `tags` more tags (a time tagger's lost count
        grew, a recording's header says so): they count for the measurements running when the
        next tags (or flush()) reach them (see Losses in the module's help)."""
        tags = _integer(tags, "tags")
        if tags < 0:
            raise ValueError(f"add_lost: {tags} is not a number of tags")
        self._s._add_lost(tags)

    def flush(self):
        """The end of the data pushed: delivers every tag still held back. Tags dropped for
        coming later than the reorder window allows are said (RuntimeWarning)."""
        self._s.flush()
        self._settle()
        self._say_late()

    @property
    def running(self):
        """True between start() and stop() or the end of a replay."""
        return self._s.running

    @property
    def out_of_order(self):
        """Tags dropped because they came after later tags beyond the reorder window."""
        return self._s.out_of_order

    @property
    def delivered(self):
        """Tags delivered to the measurements (virtual channels' tags included)."""
        return self._s.delivered

    @property
    def lost(self):
        """Tags the instrument reported lost (see Losses in the module's help)."""
        return self._s.lost

    @property
    def recorded(self):
        """For live(record=...): after stop(), a dict of files, records, unstored and failed."""
        return self._s.recorded

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._s.stop()


class _Hdf5Replay(TagStream):
    """A Photon-HDF5 recording (read by tdc.Recording) pushed into the stream by a thread of
    its own; push() releases the GIL, so the measurements work in C++ meanwhile."""

    def __init__(self, recording, reorder_window):
        super().__init__(recording.unit_s, reorder_window)
        self._recording = recording
        self._thread = None
        self._cancel = False
        self._error = None

    def _feed(self):
        try:
            for batch in self._recording.iter(chunk_size=1 << 16, unit="raw"):
                if self._cancel or self._s._failed:
                    break
                self._s._push(batch["channel"], batch["time"], batch["edge"])
        except BaseException as e:  # noqa: B902 - handed to the caller's thread
            self._error = e
        finally:
            self._s.flush()

    def start(self):
        import threading

        if self._thread is not None:
            raise StateError("the stream was started already (one run per stream)")
        self._thread = threading.Thread(target=self._feed, name="tdc.measure replay",
                                        daemon=True)
        self._thread.start()

    def _raise_error(self):
        if self._error is not None:
            e, self._error = self._error, None
            raise e

    def wait(self, timeout=None):
        if self._thread is None:
            raise StateError("the stream was not started")
        try:
            self._thread.join(timeout)
        except KeyboardInterrupt as e:
            self._cancel = True
            self._thread.join()
            self._interrupted(e)
            raise
        self._raise_error()
        ended = not self._thread.is_alive()
        if ended:
            self._settle()
        return ended

    def stop(self):
        if self._thread is not None:
            self._cancel = True
            self._thread.join()
        self._raise_error()
        self._settle()

    def run(self, time=None):
        self.start()
        self.wait(time)
        self.stop()

    @property
    def running(self):
        return self._thread is not None and self._thread.is_alive()


class _Measurement:
    _count = 0

    def __init__(self, stream, native):
        self._m = native
        self.stream = stream
        _Measurement._count += 1
        self._order = _Measurement._count
        stream._measurements.add(self)

    def start(self):
        """Starts (or resumes) accumulating; what was accumulated stays until clear()."""
        self._m.start()

    def stop(self):
        """Stops accumulating; the data stays readable."""
        self._m.stop()

    def clear(self):
        """Forgets everything accumulated; a running measurement goes on running."""
        self._m.clear()

    @property
    def running(self):
        """True while accumulating."""
        return self._m.running

    @property
    def duration(self):
        """Tag time covered while accumulating, seconds, less the time lost (see losses)."""
        return self._m.duration

    @property
    def losses(self):
        """What the instrument lost while accumulating: Losses(tags, time, exact)."""
        return Losses(*self._m._losses())

    _fields = None  # the measurement's name in result_fields()

    def _result(self, raw, pair=("counts", "bin_edges_s")):
        d = _data(raw, pair, self._fields)
        if self._fields is None:
            # The tags themselves: no result of the field table, which gives every other
            # measurement's losses with its data.
            d.lost_tags, d.lost_time_s, d.lost_time_exact = self._m._losses()
        return d


class CountRate(_Measurement):
    """Tags per channel and their rates (per second) over the tag time measured.

        rate = CountRate(stream, [1, 2])
        stream.run(time=1.0)
        d = rate.data()          # d.counts, d.rates (per second), d.duration_s
    """

    _fields = "countrate"

    def __init__(self, stream, channels, *, start=True):
        super().__init__(stream, _native.CountRate(stream._s, _channels(channels, "channels"),
                                                   bool(start)))

    def data(self):
        """Data with channels (uint8), counts (uint64), rates (float64, per second; 0 before
        any time passed) and duration_s (seconds); unpacks as counts, rates."""
        return self._result(self._m._data(), ("counts", "rates"))


class CountTrace(_Measurement):
    """Tags per channel in consecutive bins of tag time, the newest `bins` of them (a rolling
    window); bin 0 starts at the first tag after start or clear(). bin_width: seconds, rounded
    to whole time units.

        trace = CountTrace(stream, [1, 2], bin_width=1e-3, bins=1000)
        counts, edges = trace.data()     # counts[channel index, bin]; edges in seconds
    """

    _fields = "counttrace"

    def __init__(self, stream, channels, bin_width, bins, *, start=True):
        units, width = _whole_units(bin_width, stream.unit, "bin width", minimum=1)
        self.bin_width = width
        super().__init__(stream, _native.CountTrace(stream._s, _channels(channels, "channels"),
                                                    width, _integer(bins, "bins"), bool(start)))

    def data(self):
        """Data with channels, counts (uint64, [channel, bin], oldest bin first), bin_edges_s
        (seconds since the first tag, one more than bins) and times (bin centres)."""
        return self._result(self._m._data())


class Coincidences(_Measurement):
    """N-fold coincidences: a group counts one when every channel of it has a tag within
    `window` seconds (the newest and the oldest at most `window` apart; rounded to whole time
    units). Each tag serves one coincidence of a group. groups: lists of two or more channels.

        coinc = Coincidences(stream, [(1, 2), (1, 2, 3)], window=2e-9)
        d = coinc.data()         # d.counts, d.rates (per second)
    """

    _fields = "coincidences"

    def __init__(self, stream, groups, window, *, start=True):
        units, used = _whole_units(window, stream.unit, "window", rule="coincidence")
        self.window = used
        super().__init__(stream, _native.Coincidences(
            stream._s, [_channels(g, "groups") for g in groups], used, bool(start)))

    def data(self):
        """Data with groups (tuples of channels), counts (uint64), rates (per second) and
        duration_s (seconds); unpacks as counts, rates."""
        return self._result(self._m._data(), ("counts", "rates"))


class Correlation(_Measurement):
    """Cross-correlation of channels a and b: a histogram of t_b - t_a over [-range, +range)
    for every pair of tags, with g(2) normalised by what uncorrelated channels of the same
    rates give (counts * T / (N_a * N_b * bin_width)).

    a, b: channels (0-127 hardware, 128 and up virtual). range, bin_width: seconds; bin_width
    is rounded to whole time units, range to whole bins (0 lies on a bin edge).

        corr = Correlation(stream, 1, 2, range=20e-9, bin_width=100e-12)
        stream.run(time=1.0)
        counts, edges = corr.data()      # edges in seconds from -range
        g2, edges = corr.g2()
    """

    _fields = "correlation"

    def __init__(self, stream, a, b, range, bin_width, *, start=True):  # noqa: A002 - the name
        units, width = _whole_units(bin_width, stream.unit, "bin width", minimum=1)
        try:
            bins = _native._correlation_bins(float(range), width, stream.unit)
        except ValueError as e:
            raise ValueError(f"range {float(range):g} s: {e}") from None
        used = bins * width
        if abs(used - float(range)) > 1e-9 * float(range):
            _warnings.warn(f"range {float(range):g} s rounded to {used:g} s ({bins} bins of "
                           f"{width:g} s)", RoundingWarning, stacklevel=2)
        self.bin_width, self.range = width, used
        super().__init__(stream, _native.Correlation(stream._s, _channel(a, "a"),
                                                     _channel(b, "b"), used, width, bool(start)))

    def data(self):
        """Data with counts (uint64), bin_edges_s (seconds, one more than counts), times (bin
        centres), g2 (float64; NaN while a channel had no tags: g(2) is then undefined, and
        g2_note says why; None otherwise), counts_a, counts_b and duration_s (seconds)."""
        return self._result(self._m._data())

    def g2(self):
        """(g2, edges): the normalised correlation and its bin edges in seconds."""
        d = self._m._data()
        return d["g2"], d["bin_edges_s"]


class StartStop(_Measurement):
    """Start-stop (lifetime) histogram: the time from a start tag to a stop tag from 0 to
    `range` seconds in bins of `bin_width` seconds, as Correlation takes them (`bins` instead of
    `range` gives the number of bins, the older form). mode "multi": every stop against every
    start before it within the range (SYNC as start: each photon against its own SYNC). mode
    "single": a start waits for the first stop after it; a newer start replaces a waiting one.
    bin_width: seconds, rounded to whole time units; range: rounded up to whole bins; 1 to
    2**24 bins.

        life = StartStop(stream, 0, 1, range=50e-9, bin_width=25e-12)
        stream.run(time=1.0)
        counts, edges = life.data()
        fit = life.fit(components=1)     # fit.tau_s, fit.tau_error_s (seconds)
    """

    _fields = "lifetime"

    def __init__(self, stream, start_channel, stop_channel, bin_width, bins=None, mode="multi",
                 *, range=None, start=True):  # noqa: A002 - the name Correlation uses
        units, width = _whole_units(bin_width, stream.unit, "bin width", minimum=1)
        if (bins is None) == (range is None):
            raise TypeError("StartStop: give range (seconds) or bins, one of them")
        if range is not None:
            if not float(range) > 0:
                raise ValueError(f"range must be a positive time, not {range}")
            bins = max(_math.ceil(float(range) / width - 1e-9), 1)
            used = bins * width
            if abs(used - float(range)) > 1e-9 * float(range):
                _warnings.warn(f"range {float(range):g} s rounded to {used:g} s ({bins} bins of "
                               f"{width:g} s)", RoundingWarning, stacklevel=2)
        self.bin_width = width
        bins = _integer(bins, "bins")
        self.range = bins * width
        super().__init__(stream, _native.StartStop(
            stream._s, _channel(start_channel, "start_channel"),
            _channel(stop_channel, "stop_channel"), width, bins, str(mode), bool(start)))

    def data(self):
        """Data with counts (uint64), bin_edges_s (seconds from the start, one more than counts),
        times (bin centres), starts, stops and duration_s (seconds)."""
        return self._result(self._m._data())

    def fit(self, components=1, *, start=None, end=None):
        """The decay fitted to the histogram so far: fit_decay(counts, edges, ...)."""
        counts, edges = self.data()
        return fit_decay(counts, edges, components, start=start, end=end)


class Tags(_Measurement):
    """The tags themselves as the measurements see them: in order, with the virtual channels;
    the first `capacity` of them (later ones are counted in `dropped`). A capacity that would
    need more than memory_limit() (25 bytes a tag, with the copy data() returns) is refused.

        tags = Tags(stream, channels=[1, 130])
        stream.run()
        d = tags.data()          # d.channel, d.edge, d.time (raw units), d.dropped
    """

    def __init__(self, stream, channels=None, capacity=10_000_000, *, start=True):
        super().__init__(stream, _native.Tags(
            stream._s, [] if channels is None else _channels(channels, "channels"),
            _integer(capacity, "capacity"), bool(start)))

    def data(self):
        """Data with channel (uint8), edge (uint8), time (uint64, raw units of stream.unit) and
        dropped; unpacks as channel, time."""
        return self._result(self._m._data(), ("channel", "time"))


class MultiTau(_Measurement):
    """Multi-tau correlation of channels a and b (a == b: autocorrelation) over many decades of
    lag in one pass, with memory that does not grow with max_lag: `fine_bins` linear lags of
    the base width, then `lags_per_octave` lags per level, each level's bins twice as wide as
    the one below. Cross-correlations have negative lags too (b before a).

    base: the base bin width in seconds (None: the stream's time unit), rounded to whole time
    units; max_lag: seconds, the levels go on until one reaches it; fine_bins: 0 for
    2 * lags_per_octave.

        mt = MultiTau(stream, 1, 1, max_lag=1.0)
        stream.run(time=10.0)
        g2, lags = mt.data()                  # lags in seconds, g2 normalised (1: uncorrelated)
    """

    _fields = "multitau"

    def __init__(self, stream, a, b, max_lag, base=None, lags_per_octave=8, fine_bins=0, *,
                 start=True):
        if base is None:
            used = stream.unit
        else:
            _, used = _whole_units(base, stream.unit, "base bin width", minimum=1)
        self.base = used
        super().__init__(stream, _native.MultiTau(
            stream._s, _channel(a, "a"), _channel(b, "b"), float(max_lag), used,
            _integer(lags_per_octave, "lags_per_octave"), _integer(fine_bins, "fine_bins"),
            bool(start)))

    def data(self):
        """Data with lag_s (seconds, from the most negative), bin_width_s (seconds: each lag bin's
        width), counts (uint64), g2 (float64; NaN while a channel had no tags, g2_note says
        why), G (g2 - 1), counts_a, counts_b, duration_s (seconds) and base_width_s (seconds);
        unpacks as g2, lag_s."""
        return self._result(self._m._data(), ("g2", "lag_s"))


class MarkerCounts(_Measurement):
    """Counts on `channels` in windows that marker tags open and close, one value per window:
    a window opens at a `begin` marker and closes at the next `end` marker (end=begin: windows
    back to back), or `length` seconds after its begin marker (rounded to whole time units;
    `end` is then not used). The newest `max_windows` windows are kept.

        mc = MarkerCounts(stream, [1, 2], begin=3, end=4)          # between markers 3 and 4
        fixed = MarkerCounts(stream, [1], begin=3, length=10e-6)   # 10 us after each marker 3
        stream.run(time=1.0)
        d = mc.data()            # d.counts[channel index, window], d.start_s, d.length_s
    """

    _fields = "markers"

    def __init__(self, stream, channels, begin, end=None, *, length=None, max_windows=1_000_000,
                 start=True):
        if (end is None) == (length is None):
            raise ValueError("give either the end marker or the window length")
        used = 0.0
        if length is not None:
            if not float(length) > 0:
                raise ValueError(f"length: {float(length):g} s is not more than 0")
            _, used = _whole_units(length, stream.unit, "window length", minimum=1)
        self.length = used if length is not None else None
        super().__init__(stream, _native.MarkerCounts(
            stream._s, _channels(channels, "channels"), _channel(begin, "begin"),
            _channel(begin if end is None else end, "end"), used,
            _integer(max_windows, "max_windows"), bool(start)))

    def data(self):
        """Data with channels (uint8), counts (uint64, [channel index, window], oldest first),
        start_s (seconds: tag time of each opening marker), length_s (seconds) and windows
        (closed since start or clear; the newest are kept); unpacks as counts, start_s."""
        return self._result(self._m._data(), ("counts", "start_s"))


class FlimImage(_Measurement):
    """Fluorescence-lifetime image from a laser scanner's markers: a `frame` marker starts a
    frame, a `line` marker the next line, a `pixel` marker the next pixel; each photon on
    `photon` lands in its pixel with its arrival time after the latest `sync`. size: (pixels,
    lines). Per-pixel arrival histograms on request: histogram_bins bins of
    histogram_bin_width seconds (rounded to whole time units) from 0.

        flim = FlimImage(stream, pixel=3, line=4, frame=5, photon=1, sync=0, size=(16, 16))
        stream.run(time=1.0)
        counts, mean_arrival = flim.data()    # [line, pixel]; mean arrival in seconds (NaN: none)
    """

    _fields = "flim"

    def __init__(self, stream, pixel, line, frame, photon, sync, size, histogram_bins=0,
                 histogram_bin_width=None, *, start=True):
        pixels, lines = (_integer(v, "size") for v in size)
        used = 0.0
        if _integer(histogram_bins, "histogram_bins") > 0:
            if histogram_bin_width is None:
                raise ValueError("histogram_bins needs histogram_bin_width")
            _, used = _whole_units(histogram_bin_width, stream.unit, "histogram bin width",
                                   minimum=1)
        self.histogram_bin_width = used if _integer(histogram_bins, "histogram_bins") > 0 else None
        super().__init__(stream, _native.FlimImage(
            stream._s, _channel(pixel, "pixel"), _channel(line, "line"), _channel(frame, "frame"),
            _channel(photon, "photon"), _channel(sync, "sync"), pixels, lines,
            used, _integer(histogram_bins, "histogram_bins"), bool(start)))

    def data(self):
        """Data over every ended frame: counts (uint64, [line, pixel]), mean_arrival_s (seconds
        after SYNC, float64; NaN without photons), the same of the last ended frame alone
        (frame_counts, frame_mean_arrival_s), histograms (uint64, [line, pixel, bin]; empty bins
        axis unless asked for) with histogram_edges_s (seconds), frames (ended), photons (in
        ended frames), outside (photons outside the image, before a frame or a SYNC),
        frame_markers (seen) and note (why the image is empty, e.g. no frame marker was seen;
        None otherwise); unpacks as counts, mean_arrival_s."""
        return self._result(self._m._data(), ("counts", "mean_arrival_s"))


class FrequencyStability(_Measurement):
    """Frequency stability of a periodic input of nominal `period` seconds: phase error
    x_k = t_k - t_0 - k * period of every edge (none may be missing), fractional frequency
    error of each period, and the overlapping Allan deviation, modified Allan deviation and
    time deviation at averaging times of 1, 2, 4, ... periods of the edges (their own
    least-squares period: a nominal period a little off drops out), as far as the data spans
    three averaging times. The first `max_edges` phases are kept.

        fs = FrequencyStability(stream, 0, period=1e-6)
        stream.run(time=1.0)
        adev, taus = fs.data()   # taus in seconds; adev, mdev fractional; tdev in seconds
    """

    _fields = "stability"

    def __init__(self, stream, channel, period, max_edges=1 << 24, *, start=True):
        self.period = float(period)
        super().__init__(stream, _native.FrequencyStability(
            stream._s, _channel(channel, "channel"), self.period,
            _integer(max_edges, "max_edges"), bool(start)))

    def data(self):
        """Data with period_s (seconds, nominal), measured_period_s (seconds, the edges' own),
        note (None, or why the two differ by more than 1 %), edges (edges seen), tau_s
        (seconds), adev, mdev (fractional), tdev_s (seconds), terms (second differences in each
        Allan deviation), phase_s (seconds, x_k) and frequency (fractional, y_k); unpacks as adev,
        tau_s."""
        return self._result(self._m._data(), ("adev", "tau_s"))


class Histogram2D(_Measurement):
    """Two-dimensional start-stop histogram: for each start, the delay to the first stop on
    channel x and to the first on channel y. Every start lands once: in a bin, or among the
    missed (a newer start came first, or a delay is beyond its axis). Bin widths: seconds,
    rounded to whole time units; 1 to 4096 bins per axis.

        h = Histogram2D(stream, 0, 1, 2, x_bin_width=50e-12, x_bins=200,
                        y_bin_width=50e-12, y_bins=200)
        stream.run(time=1.0)
        counts, x_edges, y_edges = h.data()   # counts[x, y]; edges in seconds from the start
    """

    _fields = "hist2d"

    def __init__(self, stream, start_channel, x, y, x_bin_width, x_bins, y_bin_width, y_bins,
                 *, start=True):
        _, xw = _whole_units(x_bin_width, stream.unit, "x bin width", minimum=1)
        _, yw = _whole_units(y_bin_width, stream.unit, "y bin width", minimum=1)
        self.x_bin_width, self.y_bin_width = xw, yw
        super().__init__(stream, _native.Histogram2D(
            stream._s, _channel(start_channel, "start_channel"), _channel(x, "x"),
            _channel(y, "y"), xw, _integer(x_bins, "x_bins"), yw, _integer(y_bins, "y_bins"),
            bool(start)))

    def data(self):
        """Data with counts (uint64, [x bin, y bin]), x_edges_s, y_edges_s (seconds from the
        start), starts, missed and duration_s (seconds); unpacks as counts, x_edges_s, y_edges_s."""
        return self._result(self._m._data(), ("counts", "x_edges_s", "y_edges_s"))


class TimeDifferences(_Measurement):
    """Start-multistop histograms in sweeps: every stop against the newest start before it in
    the histogram of the current row; a sweep marker moves to the next row. After the last of
    `rows` rows: wrap to the first (wrap=True) or stop filling. bin_width: seconds, rounded to
    whole time units.

        td = TimeDifferences(stream, 0, 1, 3, bin_width=100e-12, bins=500, rows=16)
        stream.run(time=1.0)
        counts, edges = td.data()     # counts[row, bin]; edges in seconds from the start
    """

    _fields = "timediff"

    def __init__(self, stream, start_channel, stop_channel, sweep_channel, bin_width, bins, rows,
                 wrap=True, *, start=True):
        _, width = _whole_units(bin_width, stream.unit, "bin width", minimum=1)
        self.bin_width = width
        super().__init__(stream, _native.TimeDifferences(
            stream._s, _channel(start_channel, "start_channel"),
            _channel(stop_channel, "stop_channel"), _channel(sweep_channel, "sweep_channel"),
            width, _integer(bins, "bins"), _integer(rows, "rows"), bool(wrap), bool(start)))

    def data(self):
        """Data with counts (uint64, [row, bin]), bin_edges_s (seconds from the start), times (bin
        centres), row_starts (starts while each row was current), sweeps, starts,
        starts_after_last_row (wrap=False) and duration_s (seconds)."""
        return self._result(self._m._data())


class LogStartStop(_Measurement):
    """Start-stop histogram with logarithmic bins, every stop against every start before it:
    [0, first), then `bins` bins spaced evenly in log from `first` to `last` seconds. A delay
    on an edge belongs to the bin above.

        life = LogStartStop(stream, 0, 1, first=10e-12, last=1e-6, bins=100)
        stream.run(time=1.0)
        counts, edges = life.data()   # edges in seconds from 0
    """

    _fields = "loglifetime"

    def __init__(self, stream, start_channel, stop_channel, first, last, bins, *, start=True):
        super().__init__(stream, _native.LogStartStop(
            stream._s, _channel(start_channel, "start_channel"),
            _channel(stop_channel, "stop_channel"), float(first), float(last),
            _integer(bins, "bins"), bool(start)))

    def data(self):
        """Data with counts (uint64), bin_edges_s (seconds from 0, one more than counts), times
        (bin centres), starts, stops and duration_s (seconds)."""
        return self._result(self._m._data())


class LogCorrelation(_Measurement):
    """Correlation of channels a and b with logarithmic bins: a central bin [-first, first),
    then `bins` bins each side spaced evenly in log out to +-last seconds; g(2) as in
    Correlation (counts * T / (N_a * N_b * bin width)).

        corr = LogCorrelation(stream, 1, 2, first=100e-12, last=1e-3, bins=80)
        stream.run(time=1.0)
        g2, edges = corr.g2()         # edges in seconds from -last
    """

    _fields = "logcorrelation"

    def __init__(self, stream, a, b, first, last, bins, *, start=True):
        super().__init__(stream, _native.LogCorrelation(
            stream._s, _channel(a, "a"), _channel(b, "b"), float(first), float(last),
            _integer(bins, "bins"), bool(start)))

    def data(self):
        """Data with counts (uint64), bin_edges_s (seconds from -last), times (bin centres), g2
        (float64; NaN while a channel had no tags, g2_note says why), counts_a, counts_b and
        duration_s (seconds)."""
        return self._result(self._m._data())

    def g2(self):
        """(g2, edges): the normalised correlation and its bin edges in seconds."""
        d = self._m._data()
        return d["g2"], d["bin_edges_s"]


class _CustomType(type):
    """Attaches a Custom measurement to its stream once the subclass's __init__ returned, so
    that no batch reaches process() before the state it needs exists."""

    def __call__(cls, *args, **kwargs):
        self = super().__call__(*args, **kwargs)
        if "stream" not in self.__dict__:
            raise TypeError(f"{cls.__name__}.__init__ must call Custom.__init__(self, stream)")
        self._attach()
        return self


class Custom(_Measurement, metaclass=_CustomType):
    """A measurement written in Python: subclass it, keep your state in the object, and the
    stream calls process() with every batch of tags, live or replayed, beside the built-in
    measurements.

        import numba
        import numpy as np

        @numba.njit(nogil=True, cache=False)
        def fill(counts, channel, time, start, stop, width):
            ...                                     # your kernel over the arrays

        class Lifetime(measure.Custom):
            def __init__(self, stream, start, stop, width, bins):
                super().__init__(stream)            # attaches once __init__ returned
                self.counts = np.zeros(bins, np.uint64)
                ...
            def process(self, channel, edge, time):
                fill(self.counts, channel, time, ...)
            def result(self):
                return self.counts
            def merge(self, other):
                self.counts += other.counts

        stream = TagStream.replay("run.ttm")
        life = Lifetime(stream, 0, 1, width=32, bins=1000)
        stream.run()
        counts = life.result()

    The protocol (override these):

      process(channel, edge, time): one batch of tags, in time order: numpy arrays of equal
        length, channel uint8 (virtual channels from 128), edge uint8 (1 rising, 2 falling)
        and time int64, whole units of stream.unit seconds (exact integers: the instrument's
        time-tag LSB live, the recording's unit replayed). The arrays are read-only views of
        the measurement's batch buffers, filled once per batch; they keep their values if you
        keep them (the next batch then goes into a new buffer), but copy what you keep past
        the call anyway: a kept array costs an allocation per batch.
      lost(tags): the instrument lost `tags` more tags (before the tags of the next batch);
        the default does nothing. `losses` has the running total and the time they stand for.
      result(): what the measurement found; data() returns it with the losses and duration.
      merge(other): adds `other`'s state into this one's: `other` measured the same settings
        on the time right after this one's (a later slice of a recording), so that a
        measurement run on slices in parallel and merged in time order gives what one run gives
        (as far as the measurement does not pair tags across the cut). Custom.combine(parts)
        does it and sums the losses; the Dask layer (tdc.distributed) uses it.
      clear(): call super().clear() and forget your state.

    Threads. process() and lost() run on the measurement's own thread, which takes the GIL for
    one batch at a time; the instrument's or the replay's thread only hands the batch over
    (and waits while 4 M tags are queued: nothing is dropped). Numba kernels compiled with
    nogil=True release the GIL while they run. result() read while tags flow may see a batch
    half added; after run() (or stop(), flush()) every batch reached process().

    Errors. An exception raised in process() (or lost()) ends the measurement and the run: the
    stream stops, and run(), wait(), stop(), push() or flush() raises it with its traceback.
    process() can't wait for its own stream: run(), stop() or flush() called from it raise
    tdc.StateError.

    On a cluster (tdc.distributed): the class must be importable by the workers (defined in a
    module, not in __main__ of a notebook's cell), constructible as
    ``cls(stream, *args, **kwargs)``, and its state picklable; each time slice runs an instance of its own and the
    parts are merged in time order.
    """

    def __init__(self, stream, *, start=True):
        """Call this from your __init__: `stream` the TagStream; start=False to wait for
        start(). The measurement attaches when your __init__ returned."""
        self.stream = stream
        self._start_at_once = bool(start)
        self._error = None
        self._final = None  # (losses, duration) once detached (pickled, combined)

    def _attach(self):
        stream = self.stream
        _Measurement.__init__(self, stream, _native.Custom(stream._s, _weakref.ref(self),
                                                           self._start_at_once))

    # -- the protocol ---------------------------------------------------------------------------

    def process(self, channel, edge, time):
        """One batch of tags (see the class's help). Override it."""
        raise NotImplementedError(f"{type(self).__name__}.process(channel, edge, time)")

    def lost(self, tags):
        """The instrument lost `tags` more tags; the default does nothing."""

    def result(self):
        """What the measurement found; the default returns None."""
        return None

    def merge(self, other):
        """Adds the state of `other` (the time right after this one's) into this one."""
        raise NotImplementedError(f"{type(self).__name__}.merge(other)")

    # -- the machinery --------------------------------------------------------------------------

    def _tdc_batch(self, channel, edge, time):
        # Called by the measurement's thread with the GIL; an error is kept for the caller.
        try:
            self.process(channel, edge, time)
            return True
        except BaseException as e:  # noqa: B902 - handed to the thread that runs the stream
            self._error = e
            return False

    def _tdc_lost(self, tags):
        try:
            self.lost(int(tags))
            return True
        except BaseException as e:  # noqa: B902 - handed to the thread that runs the stream
            self._error = e
            return False

    def _tdc_fail(self, message):
        self._error = OverflowError(message)
        return False

    def _drain(self):
        if "_m" in self.__dict__:
            self._m._drain()

    def _raise_error(self):
        e, self._error = self._error, None
        if e is not None:
            if hasattr(e, "add_note"):
                e.add_note(f"(in {type(self).__name__}, a tdc.measure.Custom measurement; the "
                           "stream stopped)")
            raise e

    @property
    def duration(self):
        """Tag time covered while accumulating, seconds, less the time lost (see losses)."""
        if "_m" not in self.__dict__:
            return self._final[1]
        return self._m.duration

    @property
    def losses(self):
        """What the instrument lost while accumulating: Losses(tags, time, exact)."""
        if "_m" not in self.__dict__:
            return self._final[0]
        return Losses(*self._m._losses())

    def data(self):
        """Data with result (result()), duration_s (seconds), lost_tags, lost_time_s and
        lost_time_exact; unpacks as result."""
        losses = self.losses
        d = Data(result=self.result(), duration_s=self.duration, lost_tags=losses.tags,
                 lost_time_s=losses.time, lost_time_exact=losses.exact)
        d._pair = ("result",)
        return d

    @classmethod
    def combine(cls, parts):
        """The parts (instances run on consecutive time slices, in time order) merged into the
        first with merge(); its losses and duration become the parts' sums. Returns it."""
        parts = list(parts)
        if not parts:
            raise ValueError("combine: no parts")
        first = parts[0]
        tags, time, exact, duration = 0, 0.0, True, 0.0
        for p in parts:
            losses = p.losses
            tags, time, exact = tags + losses.tags, time + losses.time, exact and losses.exact
            duration += p.duration
        for p in parts[1:]:
            first.merge(p)
        first._detach()
        first._final = (Losses(tags, time, exact), duration)
        return first

    def _detach(self):
        # Keeps the losses and duration; the native measurement (and its thread) goes.
        if "_m" in self.__dict__:
            self._m._drain()
            self._final = (self.losses, self.duration)
            self.stream._measurements.discard(self)
            del self._m
        self.__dict__.pop("stream", None)

    def __getstate__(self):
        # The state without the stream and the native measurement (a result sent back from a
        # worker): losses and duration as they were.
        state = dict(self.__dict__)
        if "_m" in state:
            state["_final"] = (self.losses, self.duration)
        for k in ("_m", "stream", "_error"):
            state.pop(k, None)
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._error = None
