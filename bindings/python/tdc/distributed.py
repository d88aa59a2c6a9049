"""Measurements on recordings too large for one machine: the recording is cut into slices of
tag time, each slice is measured by the same C++ measurement in a Dask task, and the parts are
merged into the result one process would have given, exactly.

    import tdc
    from tdc import distributed, measure

    d = distributed.run("night_{:05d}.ttm", measure.Correlation, a=1, b=2,
                        range=20e-9, bin_width=100e-12)
    d.counts, d.g2, d.bin_edges_s          # as measure.Correlation(...).data() on a replay

    # the same on a cluster whose machines all see the files under the same paths
    d = distributed.run("night_*.ttm", measure.CountRate, [1, 2],
                        scheduler="tcp://head:8786", progress=True)

Without a scheduler (or client) the work runs on a local Dask cluster of the machine's cores
(one worker process each). Each task opens the recording's files by their paths: only the
settings and the merged sums travel, never tags, so the files must be readable under the same
paths on every worker (shared storage).

How a slice stays exact. A slice [t0, t1) (in the recording's time unit) is read from t0 less
the measurement's reach (the longest lag of a correlation or start-stop histogram, a
coincidence window) and fed to a stream told to count from t0 (TagStream.countFrom in C++):
the tags before t0 only warm the measurement up, as partners for the slice's own tags. Every
pair is counted when its later tag comes, and so by the one slice that holds that tag: each
pair, also one across a boundary or with both tags on it, is counted once. Counts, starts,
stops and singles of the slices then add up to those of one pass, bit for bit.

Coincidences use each tag once, so which tags wait at t0 depends on all the history before;
their slices start instead at a pause: the first tag at or after the nominal start that comes
more than the window after the tag before it (among the channels of the groups). Nothing
waits across such a pause, and both neighbours find the same one.

Normalisation happens once, on the merged sums, with the formulas of the measurements
themselves: duration = (latest - earliest tag of the recording) x unit; rates = counts /
duration; g(2) = counts / (N_a x N_b x bin width / duration), computed in that order (the
last ulp is that of the one-pass result). A lifetime fit is made on the merged histogram
(`fit` in run()'s options, or measure.fit_decay on the result).

A count trace keeps its newest `bins` bins from the recording's first tag: only the slices
that hold them are read, each starting on a bin edge (its bin 0 at the slice's start), and
their bins are laid side by side. A 2-D histogram waits for the stops of its newest start
however long that takes: each slice is read from the last start before it as well, and its
missed starts are those of its starts not binned (every start lands once, in a bin or among
the missed). Counts between markers are read from the last closing marker before the slice,
so that the window open across its start is counted whole by the slice that closes it.

Measurements that cannot be split exactly are refused (ValueError naming why):

MultiTau: its coarse bins (up to a fraction of the longest lag wide) count their pairs when
they close, and a slice's end would close them early: a bin across a boundary would count
its pairs twice.

TimeDifferences: its rows advance with every sweep since the start, a count only one pass
knows.

MarkerCounts of a fixed length: whether a marker opens a window depends on every window
before it (windows between markers are split exactly).

FlimImage: its mean arrival times are quotients of sums the result does not carry, which
could not be added exactly.

FrequencyStability: the Allan deviation is a function of the whole series of edges, not a
sum over parts.

Tags: it keeps the tags themselves, which is what a cluster is there to avoid.

Virtual channels (delayed, combined...) are not offered here.

Faults. A task whose worker dies is run again by Dask on another worker (Dask's
allowed-failures); as every slice is a pure function of the files and its bounds, the result
stays exact. A file of the series that is
missing, truncated (ending inside a record) or unreadable stops the computation with an error
naming it, and so does a file that changes (size or time stamp) while the tasks run: nothing is
skipped unless skip_missing=True is given (then a warning says which files of the series are
left out, as tdc.Recording does). The recording's index is checked (and rebuilt when stale,
with a warning) once in the calling process before any task starts.

Losses: what the instrument lost while it recorded (the lost count in the final header of a
binary recording's last file) is carried into the merged result as a replay carries it:
lost_tags is that count, lost_time_s the share of the recording's span that the same rate of
tags would have filled (span x lost / (tags + lost), an estimate: lost_time_exact False), and
duration_s, rates and g(2) are taken over the span less that time, with the formulas and in
the order of one pass.
"""

import math as _math
import os as _os
import warnings as _warnings

import numpy as _np

from . import measure as _measure
from .recordings import _HDF5_SIGNATURE
from .recordings import Recording as _Recording

__all__ = ["run", "local_client", "slice_bounds"]

_EXACT = {
    "CountRate": ("counts",),
    "Coincidences": ("counts",),
    "Correlation": ("counts", "counts_a", "counts_b"),
    "LogCorrelation": ("counts", "counts_a", "counts_b"),
    "StartStop": ("counts", "starts", "stops"),
    "LogStartStop": ("counts", "starts", "stops"),
    "Histogram2D": ("counts", "starts"),
    "CountTrace": ("counts",),
    "MarkerCounts": ("windows",),
}

_REFUSED = {
    "MultiTau": "its coarse bins (up to a fraction of the longest lag wide) count their pairs "
                "when they close, and a slice's end would close them early: the pairs of a bin "
                "across a boundary would count twice",
    "TimeDifferences": "its rows advance with every sweep since the start, a count only one "
                       "pass knows",
    "FlimImage": "its mean arrival times are quotients of sums the result does not carry, "
                 "which could not be added exactly",
    "FrequencyStability": "the Allan deviation is a function of the whole series of edges, not "
                          "a sum over parts",
    "Tags": "it keeps the tags themselves",
}


def _arg(args, kwargs, name, index, default=None):
    if name in kwargs:
        return kwargs[name]
    return args[index] if len(args) > index else default


def _kind(measurement, args=(), kwargs=None):
    name = getattr(measurement, "__name__", None)
    if name == "MarkerCounts" and _arg(args, kwargs or {}, "length", 99) is not None:
        raise ValueError("MarkerCounts of a fixed length cannot be split by time exactly: "
                         "whether a marker opens a window depends on every window before it "
                         "(windows between markers can)")
    if name in _EXACT and getattr(_measure, name, None) is measurement:
        return name
    if name in _REFUSED:
        raise ValueError(f"{name} cannot be split by time exactly: {_REFUSED[name]}")
    raise TypeError(f"measurement: one of tdc.measure.{', '.join(sorted(_EXACT))}, "
                    f"not {measurement!r}")


def _build(kind, stream, args, kwargs):
    with _warnings.catch_warnings():
        # The caller heard of any rounding when the settings were checked.
        _warnings.simplefilter("ignore", _measure.RoundingWarning)
        return getattr(_measure, kind)(stream, *args, **kwargs)


def _reach_ticks(kind, m, unit):
    """Ticks before a slice's start that can hold partners of its tags."""
    if kind in ("CountRate", "CountTrace", "MarkerCounts"):
        seconds = 0.0
    elif kind == "Histogram2D":
        d = m.data()
        seconds = float(max(d.x_edges_s[-1], d.y_edges_s[-1]))
    elif kind == "Coincidences":
        seconds = m.window
    elif kind in ("Correlation", "StartStop"):
        seconds = m.range + m.bin_width
    else:
        edges = m.data().bin_edges_s
        seconds = float(max(abs(edges[0]), abs(edges[-1])))
    return int(_math.ceil(seconds / unit)) + 2


def _pause_channels(kind, args, kwargs):
    if kind != "Coincidences":
        return None
    groups = kwargs["groups"] if "groups" in kwargs else args[0]
    return sorted({int(c) for g in groups for c in g})


def _seconds(rec, tick, later):
    """A cut bound in seconds that lies a little outside `tick` (the tags are then picked out
    by their exact times)."""
    off = tick - rec.origin
    margin = 2 + off * 2.0 ** -48
    off = off + margin if later else off - margin
    return max(off, 0.0) * rec.unit_s


def _read(rec, lo, hi, chunk=1 << 20):
    """The tags with lo <= time < hi, in batches (raw times)."""
    if hi <= lo:
        return
    for batch in rec.iter(_seconds(rec, lo, False), _seconds(rec, hi, True), chunk, "raw"):
        t = batch["time"]
        keep = (t >= lo) & (t < hi)
        yield batch if keep.all() else batch[keep]


def _pause_at(rec, tick, channels, window_ticks):
    """The first tag of `channels` at or after `tick` that comes more than the window after
    the tag of `channels` before it; the recording's end + 1 when there is none."""
    end = rec.latest + 1
    if tick >= end:
        return end
    prev = None
    lo = max(tick - window_ticks - 1, rec.origin)
    for batch in _read(rec, lo, end, chunk=1 << 16):
        t = batch["time"][_np.isin(batch["channel"], channels)].astype(_np.int64)
        if not len(t):
            continue
        before = _np.empty_like(t)
        before[0] = t[0] - window_ticks - 1 if prev is None else prev
        before[1:] = t[:-1]
        hit = _np.flatnonzero((t >= tick) & (t - before > window_ticks))
        if len(hit):
            return int(t[hit[0]])
        prev = int(t[-1])
    return end


def _lost(files):
    """The instrument's count of lost tags in the final header of a binary recording's last
    file (0 when it has none, and for Photon-HDF5, as a replay reads them)."""
    from . import TimeTagFile

    if not files:
        return 0
    with open(files[-1], "rb") as head:
        if head.read(8) == _HDF5_SIGNATURE:
            return 0
    with TimeTagFile(files[-1]) as f:
        h = f.header
    return int(h["lost_events"] or 0) if h["final"] else 0


def _stats(files):
    out = []
    for f in files:
        st = _os.stat(f)
        out.append((st.st_size, st.st_mtime_ns))
    return out


def _last_before(rec, tick, channel, step):
    """The time of the last tag of `channel` before `tick`, looking back in windows that
    double; the recording's origin when there is none."""
    hi = tick
    step = max(int(step), 1)
    while hi > rec.origin:
        lo = max(hi - step, rec.origin)
        last = None
        for batch in _read(rec, lo, hi, chunk=1 << 16):
            t = batch["time"][batch["channel"] == channel]
            if len(t):
                last = int(t.max())
        if last is not None:
            return last
        hi, step = lo, 2 * step
    return rec.origin


def _trace_bins(m, unit):
    return int(round(m.bin_width / unit))


class _Lazy:
    """The recording opened in a task only when a boundary must be looked for in its tags."""

    def __init__(self, files, skip_missing):
        self.files, self.skip_missing, self.rec = files, skip_missing, None

    def get(self):
        if self.rec is None:
            with _warnings.catch_warnings():
                # The caller heard of missing files and rebuilt indexes already.
                _warnings.simplefilter("ignore", RuntimeWarning)
                self.rec = _Recording(self.files, self.skip_missing)
        return self.rec


def _slice(files, stats, skip_missing, kind, args, kwargs, nominal, reorder_window, timing):
    """One task: the raw sums of the slice [nominal[0], nominal[1]) (ticks; boundaries moved
    to pauses for coincidences). timing: the recording's unit (seconds), earliest and latest
    tag."""
    for f, (size, mtime), now in zip(files, stats, _stats(files)):
        if now != (size, mtime):
            raise _RecordingChanged(
                f"{f} changed while the recording was measured (was {size} bytes, now "
                f"{now[0]}): stopped, as its slices would not add up")
    unit, origin, latest = timing
    rec = _Lazy(files, skip_missing)
    stream = _measure.TagStream(unit, reorder_window)
    m = _build(kind, stream, args, kwargs)
    reach = _reach_ticks(kind, m, unit)
    lo, hi = nominal
    channels = _pause_channels(kind, args, kwargs)
    if channels is not None:
        window = _measure._native._coincidence_window_ticks(m.window, unit)
        lo = _pause_at(rec.get(), lo, channels, window) if lo > origin else lo
        hi = _pause_at(rec.get(), hi, channels, window) if hi <= latest else hi
    out = {}
    start = max(lo - reach, origin)
    if kind == "Histogram2D" and lo > origin:
        # A start waits for its stops however long: the last one before the slice is read.
        channel = kwargs["start_channel"] if "start_channel" in kwargs else args[0]
        start = min(start, _last_before(rec.get(), lo, int(channel), reach))
    if kind == "MarkerCounts" and lo > origin:
        # The window open at the slice's start opened after the last closing marker before it.
        closing = _arg(args, kwargs, "end", 2)
        closing = _arg(args, kwargs, "begin", 1) if closing is None else closing
        start = min(start, _last_before(rec.get(), lo, int(closing), 1 << 20))
    if kind == "CountTrace":
        out["bin0"] = (lo - origin) // _trace_bins(m, unit)
    if hi > lo:
        stream._s._count_from(lo)
    out["first"], out["last"], out["tags"] = _measure._native._push_recording_cut(
        stream._s, files, skip_missing, start, hi if hi > lo else start, lo)
    stream.flush()
    d = m.data()
    for f in _EXACT[kind]:
        out[f] = _np.asarray(getattr(d, f)).copy()
    if kind == "MarkerCounts":
        out["windows_kept"] = (_np.asarray(d.counts).copy(), _np.asarray(d.start_s).copy(),
                               _np.asarray(d.length_s).copy())
    return out


class _RecordingChanged(RuntimeError):
    pass


def _open(recording, skip_missing):
    """The recording opened (its index checked and rebuilt when stale) in the calling process,
    its warnings said there; a file that ends inside a record is refused."""
    files = list(recording.files) if isinstance(recording, _Recording) else recording
    with _warnings.catch_warnings(record=True) as said:
        _warnings.simplefilter("always")
        rec = _Recording(files, skip_missing)
    for w in said:
        text = str(w.message)
        if "ends inside a record" in text:
            raise ValueError(f"{text}: a truncated file is not measured in parts")
        _warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
    return rec


def slice_bounds(origin, latest, slices):
    """`slices` bounds [t_k, t_k+1) in ticks that cover origin..latest: k * span // slices."""
    span = latest + 1 - origin
    slices = max(1, min(int(slices), span))
    return [(origin + k * span // slices, origin + (k + 1) * span // slices)
            for k in range(slices)]


def local_client(workers=None):
    """A Dask client of a local cluster: `workers` processes (the machine's cores by default)
    of one thread each. Close it (a context manager) when done."""
    from distributed import Client, LocalCluster

    n = workers or _os.cpu_count() or 1
    cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                           dashboard_address=":0")
    return Client(cluster)


def _trace(m, parts, first_bin, last_bin):
    """The trace's newest bins, from the parts' bins (which start at `bin0` each)."""
    d = m.data()
    counts = _np.zeros((len(d.channels), last_bin + 1 - first_bin), _np.uint64)
    for p in parts:
        c = _np.asarray(p["counts"], _np.uint64).reshape(len(d.channels), -1)
        at = p["bin0"] - first_bin
        n = min(c.shape[1], counts.shape[1] - at)
        if at >= 0 and n > 0:
            counts[:, at:at + n] += c[:, :n]
    d.counts = counts
    d.bin_edges_s = _np.arange(first_bin, last_bin + 2, dtype=_np.uint64).astype(
        _np.float64) * m.bin_width
    d.__dict__.pop("times", None)
    return d


def _losses(parts, unit, lost, whole=None):
    """The recording's span in seconds, and the tag time its lost tags stand for: span x lost /
    (tags + lost), in the order one pass computes it. whole: (span in ticks, tags) of the
    recording, for parts that cover only some of it."""
    if whole is not None:
        span, tags = float(whole[0]) * unit, int(whole[1])
    else:
        firsts = [p["first"] for p in parts if p["first"] is not None]
        lasts = [p["last"] for p in parts if p["last"] is not None]
        span = float(max(lasts) - min(firsts)) * unit if firsts else 0.0
        tags = sum(int(p["tags"]) for p in parts)
    return span, (span * float(lost) / (float(tags) + float(lost)) if lost else 0.0)


def _merge(kind, m, parts, unit, args, kwargs, lost=0, whole=None):
    d = m.data()
    span, lost_s = _losses(parts, unit, lost, whole)
    d.lost_tags, d.lost_time_s, d.lost_time_exact = int(lost), lost_s, not lost
    if kind == "CountTrace":
        return d
    if kind == "MarkerCounts":
        # The windows of the slices one after the other, the newest max_windows kept.
        keep = int(_arg(args, kwargs, "max_windows", 99, 1_000_000))
        counts = _np.concatenate([p["windows_kept"][0] for p in parts], axis=1)
        d.counts = counts[:, max(counts.shape[1] - keep, 0):].astype(_np.uint64)
        for i, f in ((1, "start_s"), (2, "length_s")):
            v = _np.concatenate([p["windows_kept"][i] for p in parts])
            setattr(d, f, v[max(len(v) - keep, 0):])
        d.windows = sum(int(p["windows"]) for p in parts)
        return d
    for f in _EXACT[kind]:
        total = parts[0][f]
        for p in parts[1:]:
            total = total + p[f]
        value = total if total.ndim else type(getattr(d, f))(total)
        setattr(d, f, value)
    # The instrument's losses stand for the time the same rate of tags would have filled.
    duration = span - lost_s
    d.duration_s = duration
    if kind == "Histogram2D":
        # Every start lands once, in a bin or among the missed (a start still waiting at a
        # slice's end is decided in the next one).
        d.missed = int(d.starts) - int(_np.asarray(d.counts).sum())
    if kind in ("CountRate", "Coincidences"):
        counts = _np.asarray(d.counts)
        d.rates = counts / duration if duration > 0 else _np.zeros(len(counts))
    elif kind in ("Correlation", "LogCorrelation"):
        a = kwargs["a"] if "a" in kwargs else args[0]
        b = kwargs["b"] if "b" in kwargs else args[1]
        na, nb = int(d.counts_a), int(d.counts_b)
        note = _measure._native._g2_undefined(int(a), na, int(b), nb, duration)
        d.g2_note = note or None
        g2 = _np.full(len(d.counts), _np.nan)
        if not note:
            edges = _np.asarray(d.bin_edges_s)
            if kind == "Correlation":
                expected = float(na) * float(nb) * m.bin_width / duration
                g2 = d.counts.astype(_np.float64) / expected
            else:
                rate = float(na) * float(nb) / duration
                g2 = d.counts.astype(_np.float64) / (rate * (edges[1:] - edges[:-1]))
        d.g2 = g2
    return d


def run(recording, measurement, *args, scheduler=None, client=None, slices=None,
        skip_missing=False, retries=0, reorder_window=1e-6, progress=False, fit=None,
        **kwargs):
    """The measurement `measurement` (a class of tdc.measure, given with its arguments after
    the stream's: `run(files, measure.StartStop, 0, 1, range=50e-9, bin_width=25e-12)`) on the
    recording (a file, a list, a pattern "run_{:03d}.ttm" or glob, a tdc.Recording), split by
    time over Dask workers; returns the Data its data() would give after a replay of the whole
    recording (see the module's help for what is exact and what is refused).

    scheduler: "tcp://HOST:8786" of a running cluster; client: a distributed.Client to use
        (neither: a local cluster of the machine's cores, made and closed here).
    slices: how many slices (by default 4 per worker thread, at least 1).
    retries: how often a slice that raised is run again (a slice whose worker died is run
        again on another anyway, up to Dask's distributed.scheduler.allowed-failures, 3 by
        default).
    progress: show Dask's progress bar (console) while the tasks run.
    fit: for StartStop, the components (1-4) of a decay fitted to the merged histogram:
        the result's `fit` is measure.fit_decay's Data.
    """
    kind = _kind(measurement, args, kwargs)
    rec = _open(recording, skip_missing)
    files = list(rec.files)
    stats = _stats(files)
    # The settings are checked here, once, with the measurement's own rules and warnings.
    template = getattr(_measure, kind)(_measure.TagStream(rec.unit_s, reorder_window), *args,
                                       **kwargs)
    if fit is not None and kind != "StartStop":
        raise ValueError("fit: only a StartStop histogram is fitted")
    own_client = None
    if client is None:
        if scheduler is not None:
            from distributed import Client

            client = own_client = Client(scheduler)
        else:
            client = own_client = local_client()
    try:
        if slices is None:
            threads = sum(client.nthreads().values()) or 1
            slices = 4 * threads
        if kind == "CountTrace" and rec.count:
            # Only the newest bins are kept: the slices cover them, starting on bin edges.
            width = _trace_bins(template, rec.unit_s)
            newest = (rec.latest - rec.origin) // width
            bins = kwargs["bins"] if "bins" in kwargs else args[2]
            first_bin = max(newest + 1 - int(bins), 0)
            bounds = [(rec.origin + a * width, min(rec.origin + b * width, rec.latest + 1))
                      for a, b in slice_bounds(first_bin, newest, slices)]
        else:
            bounds = slice_bounds(rec.origin, rec.latest, slices) if rec.count else [(0, 0)]
        futures = client.map(_slice, [files] * len(bounds), [stats] * len(bounds),
                             [skip_missing] * len(bounds),
                             [kind] * len(bounds), [args] * len(bounds),
                             [kwargs] * len(bounds), bounds,
                             [float(reorder_window)] * len(bounds),
                             [(rec.unit_s, rec.origin, rec.latest)] * len(bounds),
                             retries=int(retries),
                             pure=False)
        if progress:
            from distributed import progress as _progress

            _progress(futures)
        parts = client.gather(futures)
    finally:
        if own_client is not None:
            cluster = own_client.cluster
            own_client.close()
            if cluster is not None:
                cluster.close()
    # A count trace reads only the slices of its newest bins: the losses are the whole
    # recording's.
    whole = (rec.latest - rec.origin, rec.count) if kind == "CountTrace" and rec.count else None
    d = _merge(kind, template, parts, rec.unit_s, args, kwargs, _lost(files), whole)
    if kind == "CountTrace" and rec.count:
        merged = d
        d = _trace(template, parts, first_bin, newest)
        for f in ("lost_tags", "lost_time_s", "lost_time_exact"):
            setattr(d, f, getattr(merged, f))
    d.slices = len(bounds)
    if fit is not None:
        d.fit = _measure.fit_decay(d.counts, d.bin_edges_s, fit)
    return d


def _jsonable(value):
    if isinstance(value, _np.ndarray):
        return value.tolist()
    if isinstance(value, _np.generic):
        return value.item()
    if isinstance(value, (list, tuple)):
        return [_jsonable(v) for v in value]
    if isinstance(value, float) and not _math.isfinite(value):
        return None
    return value


def _main(argv=None):
    """`python3 -m tdc.distributed --request JSON [--scheduler ADDR] FILE...`: the tool's
    `tdc measure ... --from FILES --scheduler ADDR`. The request names the measurement's class
    and its arguments ({"measurement": "Correlation", "args": [], "kwargs": {...}}); the
    result is printed as one JSON object of its data's fields."""
    import argparse
    import json
    import sys

    p = argparse.ArgumentParser(prog="python3 -m tdc.distributed")
    p.add_argument("--request", required=True)
    p.add_argument("--scheduler", default="local")
    p.add_argument("--skip-missing", action="store_true")
    p.add_argument("--reorder-window", type=float, default=1e-6)
    p.add_argument("files", nargs="+")
    o = p.parse_args(argv)
    try:
        request = json.loads(o.request)
        cls = getattr(_measure, str(request["measurement"]), None)
        d = run(o.files, cls, *request.get("args", []),
                scheduler=None if o.scheduler == "local" else o.scheduler,
                skip_missing=o.skip_missing, reorder_window=o.reorder_window,
                **request.get("kwargs", {}))
        fit = int(request.get("fit", 0))
        if fit:
            # The tool's fit: from fit_from past the fullest bin to the end of the range.
            start = _measure._native._peak_time(_np.asarray(d.bin_edges_s, float),
                                                d.counts) + float(request["fit_from"])
            try:
                d.fit = vars(_measure.fit_decay(d.counts, d.bin_edges_s, fit, start=start))
            except ValueError as e:
                d.fit_refused = str(e)
    except KeyboardInterrupt:
        print("tdc: interrupted", file=sys.stderr)
        return 130
    except (OSError, ValueError, TypeError, RuntimeError, KeyError) as e:
        print(f"tdc: error: {e}", file=sys.stderr)
        return 1
    out = {"measurement": request["measurement"], "source": o.files}
    for k, v in vars(d).items():
        if not k.startswith("_") and k != "times":
            out[k] = ({f: _jsonable(x) for f, x in v.items() if not f.startswith("_")}
                      if isinstance(v, dict) else _jsonable(v))
    json.dump(out, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    import sys as _sys

    # The tasks' functions must be those of the package, which the workers import.
    from tdc import distributed as _package

    _sys.exit(_package._main())
